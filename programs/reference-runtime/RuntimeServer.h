#pragma once

#include "RuntimeClientSession.h"

/** The runtime's listening socket on 127.0.0.1, its accept thread and its client sessions.

    Every accepted connection becomes a RuntimeClientSession speaking with the runtime-side key.
    Sessions whose client has gone are removed by the accept thread (never by their own reading
    thread, which could not wait for itself). Sends take the session lock, so a session is not
    destroyed while a message is being written to it.
*/
class RuntimeServer : private juce::Thread, private RuntimeClientSession::Owner
{
public:
    struct RequestSink
    {
        virtual ~RequestSink() = default;

        /** On a session's reading thread, for every request text that arrives. */
        virtual void requestReceived (int sessionId, const juce::String& text) = 0;
    };

    /** runtimeSideKey: the 72-byte key as CryptUtils::keyForRuntimeSide gives it. */
    RuntimeServer (const juce::MemoryBlock& runtimeSideKey, RequestSink& sink);
    ~RuntimeServer() override;

    /** Binds the listening socket to 127.0.0.1 and the port (0: one the system picks). */
    bool listen (int port);
    int getPort() const noexcept;

    void start();

    /** Stops accepting and closes every session. */
    void stop();

    /** Sends a text to one session; false if it has gone. */
    bool sendTo (int sessionId, const juce::String& text);

    /** Sends a text to every connected session; returns how many it was sent to. */
    int broadcast (const juce::String& text);

    /** Closes every client connection; returns how many were closed. */
    int dropAll();

    int countClients() const;

    void setCloseOnAccept (bool shouldClose) noexcept;

    /** While refusing, nothing listens on the port (a connect to it fails at once); afterwards the
        same port listens again. False if the port cannot be taken again. */
    bool setRefusingConnections (bool shouldRefuse);
    void corruptNextFrame (FrameCorruption::Mode mode) noexcept;

private:
    void run() override;
    void accept (std::unique_ptr<juce::StreamingSocket> socket);
    void removeLostSessions();

    void requestReceived (int sessionId, const juce::String& text) override;
    FrameCorruption::Mode takePendingCorruption() override;
    const FrameCorruption& getFrameCorruption() const override;

    RequestSink& sink;
    const CryptUtils crypt;
    const FrameCorruption corruption;
    // Closed and opened again by setRefusingConnections while the accept thread may be waiting on it.
    juce::CriticalSection listenerLock;
    juce::StreamingSocket listener;
    int boundPort = 0;
    bool refusing = false;

    juce::CriticalSection sessionLock;
    juce::OwnedArray<RuntimeClientSession> sessions;
    int nextSessionId = 1;

    std::atomic<bool> closeOnAccept { false };
    std::atomic<int> pendingCorruption { (int)FrameCorruption::Mode::none };

    JUCE_DECLARE_NON_COPYABLE (RuntimeServer)
};
