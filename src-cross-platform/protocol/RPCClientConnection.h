#pragma once

#include "protocol/ClientConnection.h"
#include "protocol/ClientConnectionCallback.h"
#include "protocol/CryptUtils.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <vector>

/** The plug-in's end of the link to the calling runtime: a transport plus the CryptUtils of the
    current link. Outgoing request texts are turned into their byte form, protected and sent; incoming
    messages are verified, decrypted and decoded, and each event is posted to the process-wide
    QuarnClientAPI (a call completion is handed to it directly, on the receiving thread, so that a
    synchronous request waiting on any thread is released).

    A connection starts active with a direct transport. It becomes inactive for good when its link is
    lost, when the runtime sends "Deactivate" (which also ends its direct link at once), or when the
    client API goes; it is never reused. It makes
    at most one link per transport: once a link has been made, the connection is not connected again
    (isConnectable), so a connect never waits for a reading thread of an earlier link. The client API
    does not delete connections: every one still alive is deleted at library shutdown, and the links of
    retired ones are closed when the client API goes (closeRetiredLinks).

    Sends and connects come under the client API's connection lock; messages and losses arrive on the
    transport's reporting thread, or on the thread of a synchronous request that waits for its answer
    (waitForAnswer), never on two threads at once.
*/
class RPCClientConnection : public juce::DeletedAtShutdown, public ClientConnectionCallback
{
public:
    /** A connection of the client of that generation (QuarnClientAPI::getGeneration; 0: of whichever
        client is current), which alone gets its events and answers. */
    explicit RPCClientConnection (juce::uint32 clientGeneration = 0);
    ~RPCClientConnection() override;

    /** A new connection, owned by the library's shutdown list. */
    static RPCClientConnection* create (juce::uint32 clientGeneration = 0);

    /** Ends the links of every connection that is no longer active and waits for their reading threads.
        The objects stay (a reading thread that is still reporting may use them). Call it holding no
        client API lock. */
    static void closeRetiredLinks();

    /** True while the connection is active and its transport has not made a link yet. */
    bool isConnectable() const noexcept
    {
        return active && ! linkMade;
    }

    /** Connects the transport and installs a CryptUtils made from the key text (hexadecimal digits;
        other characters are skipped). A failed first connect switches to the proxy transport where
        the platform has one. */
    bool connectToSocket (const juce::String& host, int port, const juce::String& keyText, int timeoutMs);

    /** Sends one request text; failures only show as a missing answer. */
    void SendText (const juce::String& text);

    /** Protects and sends plain bytes. */
    bool sendMessage (const juce::MemoryBlock& plainBytes);

    /** Waits for a synchronous request's answer through the transport (ClientConnection::con_waitForAnswer):
        the direct transport reads its link on the waiting thread meanwhile, so messages and a loss may
        then arrive on that thread. Call it holding no lock. */
    bool waitForAnswer (const AnswerSignal& answered, int timeoutMs);

    /** Begins a synchronous request's wait for its answer before the request is sent, so that an answer
        quicker than the wait is kept for the waiting thread (ClientConnection::con_beginWaitingForAnswer);
        waitForAnswer on the same thread takes it over, and the destructor ends what it has not. Begun under
        the client API's connection lock.
    */
    class ScopedAnswerWait
    {
    public:
        explicit ScopedAnswerWait (RPCClientConnection& connectionToUse);
        ~ScopedAnswerWait();

    private:
        ClientConnection* const transport;
        const bool begun;

        JUCE_DECLARE_NON_COPYABLE (ScopedAnswerWait)
    };

    /** Retires the connection and detaches it from the client API. The transport is left as it is. */
    void deactivate();

    void connectionMade() override;
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock& message) override;

    bool isActive() const noexcept
    {
        return active;
    }

    bool isUsingProxy() const noexcept
    {
        return usingProxy;
    }

    /** True when there is a transport and it reports its link up. */
    bool isTransportConnected() const;

    bool hasTransport() const noexcept
    {
        return transport != nullptr;
    }

private:
    void dispatchEvent (const juce::String& text);
    void closeLink();
    void post (int kind, int value = 0, const juce::String& text1 = {}, const juce::String& text2 = {});

    const juce::uint32 clientGeneration;

    std::atomic<bool> active { true };
    std::atomic<bool> linkMade { false };
    juce::CriticalSection lossLock; // makes the loss report exactly once, see connectionLost
    bool usingProxy = false;

    // The current CryptUtils. The receiving thread may still be using one that a connect replaces,
    // so every CryptUtils stays alive (in cryptUtilsKept) until the connection itself goes. A
    // candidate whose connect failed is freed again when no receiving thread can be holding it.
    std::atomic<CryptUtils*> cryptUtils { nullptr };
    juce::OwnedArray<CryptUtils> cryptUtilsKept;
    std::atomic<int> decryptsInProgress { 0 };

    std::unique_ptr<ClientConnection> transport;
    std::vector<std::unique_ptr<ClientConnection>> retiredTransports; // replaced by the proxy switch

    JUCE_DECLARE_NON_COPYABLE (RPCClientConnection)
};
