#pragma once

#include "FrameCorruption.h"
#include "protocol/FramedSocket.h"

#include <atomic>

/** The runtime's end of one accepted client connection: a FramedSocket whose frames are unprotected
    with the runtime-side key and handed on as request texts, and the way back for answers and events.

    Frames that fail verification are refused and logged, never acted on; the connection stays open,
    as the plug-in's own end behaves.
*/
class RuntimeClientSession : private FramedSocket::Listener
{
public:
    struct Owner
    {
        virtual ~Owner() = default;

        /** On the session's reading thread, for every frame that decrypts. */
        virtual void requestReceived (int sessionId, const juce::String& text) = 0;

        /** The corruption to apply to the frame about to be sent (taking it clears it). */
        virtual FrameCorruption::Mode takePendingCorruption() = 0;

        virtual const FrameCorruption& getFrameCorruption() const = 0;
    };

    RuntimeClientSession (int sessionId, const CryptUtils& runtimeCrypt, Owner& owner);
    ~RuntimeClientSession() override;

    /** Takes the accepted socket and starts reading from it. */
    bool start (std::unique_ptr<juce::StreamingSocket> acceptedSocket);

    /** Protects and sends one message text (or a broken frame of it, when a corruption is pending). */
    bool sendText (const juce::String& text);

    void disconnect();

    /** True once the client has gone or the socket was closed. */
    bool isLost() const noexcept
    {
        return lost;
    }

    int getId() const noexcept
    {
        return id;
    }

private:
    void frameReceived (const juce::MemoryBlock& payload) override;
    void socketLost() override;

    const int id;
    Owner& owner;
    const MessageCodec codec;
    std::atomic<bool> lost { false };

    // Last, so that its reading thread stops before the members it uses go.
    FramedSocket socket;

    JUCE_DECLARE_NON_COPYABLE (RuntimeClientSession)
};
