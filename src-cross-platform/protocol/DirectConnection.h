#pragma once

#include "protocol/ClientConnection.h"
#include "protocol/ClientConnectionCallback.h"
#include "protocol/FramedSocket.h"

#include <atomic>

/** The direct transport: a framed TCP connection to the runtime on the loopback interface. Frames
    are reported to the callback on the connection's reading thread, or on the thread of a caller that
    waits for an answer (con_waitForAnswer reads the link itself while it waits, see FramedSocket) or on the
    message thread (see below), one
    thread at a time; the loss of the link on the reading thread, or on the thread that disconnects; the
    made connection on the connecting thread, inside con_connectToSocket, once the connect has succeeded.

    In a process with a MessageThreadLinkWatch, a link that has settled is read by the message thread
    instead of the reading thread whenever no caller reads it.

    A runtime that closes the link within 50 ms of the connect makes the connect fail; such a link
    never counted, so neither its making nor its loss is reported to the callback.
*/
class DirectConnection : public ClientConnection, private FramedSocket::Listener
{
public:
    /** How long a new link must stay up for the connect to count. */
    static constexpr int settleTimeMs = 50;

    explicit DirectConnection (ClientConnectionCallback& callback);
    ~DirectConnection() override;

    bool con_connectToSocket (const juce::String& host, int port, int timeoutMs) override;
    bool con_sendMessage (const juce::MemoryBlock& message) override;
    bool con_waitForAnswer (const AnswerSignal& answered, int timeoutMs) override;
    bool con_beginWaitingForAnswer() override;
    void con_endWaitingForAnswer() override;
    void con_disconnect() override;
    bool con_isConnected() override;

private:
    void socketConnected() override;
    void frameReceived (const juce::MemoryBlock& payload) override;
    void socketLost() override;

    bool connectAndSettle (const juce::String& host, int port, int timeoutMs);
    void connectionMade();
    void connectionLost();
    void messageReceived (const juce::MemoryBlock& message);

    ClientConnectionCallback& callback;
    juce::WaitableEvent disconnectSignal; // auto-reset
    std::atomic<bool> connecting { false };
    std::atomic<bool> linkCounts { false }; // the current link's connect succeeded
    juce::WaitableEvent settled { true };   // manual reset: the connect has decided about its link

    // Last, so that its reading thread has stopped before the members above go.
    FramedSocket socket;

    JUCE_DECLARE_NON_COPYABLE (DirectConnection)
};
