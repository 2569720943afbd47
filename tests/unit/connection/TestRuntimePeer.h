#pragma once

#include "LoopbackSupport.h"
#include "protocol/CryptUtils.h"
#include "protocol/MessageCodec.h"

#include <map>

/** A small stand-in for the calling runtime inside a test: it listens on 127.0.0.1, takes the client's
    connections with its own FramedSocket, reads requests with the runtime's end of the key, answers
    synchronous methods when told to and sends events, raw bytes or nothing, as a test needs.
*/
class TestRuntimePeer : private juce::Thread
{
public:
    TestRuntimePeer();
    ~TestRuntimePeer() override;

    int getPort() const noexcept
    {
        return listener.getPort();
    }

    /** The key as the runtime publishes it: 72 two-digit hexadecimal values separated by spaces. */
    const juce::String& getKeyText() const noexcept
    {
        return keyText;
    }

    /** Answers requests for the method with one result string, from the given receipt of the same
        text on (1 = at once; 3 = during the client's third wait). */
    void answer (const juce::String& method, const juce::String& result, int fromReceipt = 1);

    /** Answers requests for the method with a list of results (any number). */
    void answerWithList (const juce::String& method, const juce::StringArray& results);

    /** Closes each new client connection as soon as it is taken. */
    void setCloseOnAccept (bool shouldClose);

    /** An event text sent the moment a client connection is taken, before any request. */
    void setGreeting (const juce::String& eventText);

    bool waitForClients (int count, int timeoutMs = 10000);
    int getNumClients() const;

    /** Protects and sends one event text to the latest client. */
    bool sendEvent (const juce::String& text);

    /** The protected payload of a text, for tests that break it before sending. */
    juce::MemoryBlock protect (const juce::String& text) const;

    bool sendRaw (const juce::MemoryBlock& bytes);

    /** Closes the latest client's connection. */
    void dropClient();

    /** Links that the client side ended (not by dropClient). */
    int getNumClosedByClients() const;
    bool waitForClosedByClients (int count, int timeoutMs = 10000);

    juce::StringArray getRequests() const;
    bool waitForRequests (int count, int timeoutMs = 10000);

    /** The frame size (header included) of each request, in arrival order. */
    juce::Array<int> getFrameSizes() const;

private:
    class Session;

    void run() override;
    void requestReceived (Session& session, const juce::String& text, size_t payloadSize);
    void clientClosed();

    LoopbackListener listener;
    juce::String keyText;
    std::unique_ptr<CryptUtils> runtimeCrypt;
    std::unique_ptr<MessageCodec> codec;

    mutable juce::CriticalSection lock;
    juce::OwnedArray<Session> sessions;
    juce::StringArray requests;
    juce::Array<int> frameSizes;
    std::map<juce::String, int> receipts;
    struct Answer
    {
        juce::StringArray results;
        int fromReceipt = 1;
    };
    std::map<juce::String, Answer> answers;
    int closedByClients = 0;
    bool closeOnAccept = false;
    juce::String greeting;
    juce::WaitableEvent changed;

    JUCE_DECLARE_NON_COPYABLE (TestRuntimePeer)
};
