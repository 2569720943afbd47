/*
 * Connects one client's socket to the owner: incoming payloads are decrypted and passed on as
 * text, outgoing texts are protected and framed. The lost flag is atomic because the socket's
 * callbacks and the senders may be on different threads. Once set it is never cleared, so a
 * session serves one connection only.
 */
#include "RuntimeClientSession.h"
#include "diagnostics/Log.h"

RuntimeClientSession::RuntimeClientSession (int sessionId, const CryptUtils& runtimeCrypt, Owner& o)
    : id (sessionId)
    , owner (o)
    , codec (runtimeCrypt)
    , socket (*this, "Runtime client " + juce::String (sessionId))
{
}

RuntimeClientSession::~RuntimeClientSession()
{
    socket.disconnectWithoutReport();
}

bool RuntimeClientSession::start (std::unique_ptr<juce::StreamingSocket> acceptedSocket)
{
    if (! socket.adopt (std::move (acceptedSocket)))
    {
        // Marks the session as lost, so that an owner still holding it sees it as dead and
        // sendText() refuses.
        lost = true;
        return false;
    }

    HY_LOG_DEBUG ("Runtime: client " + juce::String (id) + " connected");
    return true;
}

bool RuntimeClientSession::sendText (const juce::String& text)
{
    if (lost)
        return false;

    // Taken only after the check above, so a lost client doesn't use up the pending corruption. It
    // is spent even if building or sending the broken frame then fails.
    const auto corruption = owner.takePendingCorruption();

    if (corruption != FrameCorruption::Mode::none)
    {
        const auto frame = owner.getFrameCorruption().makeCorruptedFrame (text, corruption);
        HY_LOG_TRACE ("Runtime: sending a frame with a broken " + FrameCorruption::modeName (corruption) +
                      " to client " + juce::String (id));
        // The broken frame already has its header, so it goes out raw; sendFrame() below is given
        // the bare payload.
        return ! frame.isEmpty() && socket.sendRaw (frame.getData(), frame.getSize());
    }

    const auto payload = codec.protect (text);

    if (payload.isEmpty())
    {
        HY_LOG_ERROR ("Runtime: cannot protect a message for client " + juce::String (id));
        return false;
    }

    return socket.sendFrame (payload.getData(), payload.getSize());
}

void RuntimeClientSession::disconnect()
{
    // Set before the socket closes, so that sendText() calls from then on return at once.
    lost = true;
    socket.disconnect();
}

void RuntimeClientSession::frameReceived (const juce::MemoryBlock& payload)
{
    juce::String text;
    auto why = CryptUtils::Refusal::none;

    if (! codec.unprotect (payload.getData(), payload.getSize(), text, &why))
    {
        HY_LOG_ERROR ("Runtime: refused a frame of " + juce::String ((juce::int64)payload.getSize()) +
                      " bytes from client " + juce::String (id) + ": " + CryptUtils::describeRefusal (why));
        return;
    }

    owner.requestReceived (id, text);
}

void RuntimeClientSession::socketLost()
{
    lost = true;
    HY_LOG_DEBUG ("Runtime: client " + juce::String (id) + " disconnected");
}
