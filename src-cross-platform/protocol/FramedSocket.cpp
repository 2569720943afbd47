#include "protocol/FramedSocket.h"
#include "protocol/MessageFrame.h"
#include "protocol/SocketIO.h"

namespace
{
// Frames up to this size are assembled in a buffer kept between sends; larger ones get their own.
constexpr size_t reusedSendBufferLimit = (size_t)MessageFrame::maximumReadPiece + (size_t)MessageFrame::headerSize;

// How long the reading thread waits for data before it looks at its exit flag again.
constexpr int readPollIntervalMs = 100;

} // namespace

FramedSocket::FramedSocket (Listener& l, const juce::String& threadName)
    : juce::Thread (threadName)
    , listener (l)
{
}

FramedSocket::~FramedSocket()
{
    shutDown (false);
}

bool FramedSocket::connectTo (const juce::String& host, int port, int timeoutMs)
{
    const juce::ScopedLock cl (controlLock);
    shutDown (true);

    auto newSocket = std::make_unique<juce::StreamingSocket>();

    if (! newSocket->connect (host, port, timeoutMs))
        return false;

    return start (std::move (newSocket));
}

bool FramedSocket::adopt (std::unique_ptr<juce::StreamingSocket> connectedSocket)
{
    const juce::ScopedLock cl (controlLock);
    shutDown (true);

    if (connectedSocket == nullptr || ! connectedSocket->isConnected())
        return false;

    return start (std::move (connectedSocket));
}

bool FramedSocket::start (std::unique_ptr<juce::StreamingSocket> connectedSocket)
{
    {
        const juce::ScopedWriteLock sl (socketLock);
        socket = std::move (connectedSocket);
    }

    lossToReport = true;
    reading = true;
    listener.socketConnected();

    if (startThread())
        return true;

    lossToReport = false;
    reading = false;

    const juce::ScopedWriteLock sl (socketLock);
    socket.reset();
    return false;
}

void FramedSocket::disconnect()
{
    shutDown (true);
}

void FramedSocket::disconnectWithoutReport()
{
    shutDown (false);
}

void FramedSocket::shutDown (bool shouldReport)
{
    if (! shouldReport)
        lossToReport = false;

    if (juce::Thread::getCurrentThread() == this)
    {
        // Called from a listener callback on the reading thread: it cannot wait for itself. It stops
        // reading as soon as the callback returns and then closes the socket itself.
        signalThreadShouldExit();
        reading = false;

        {
            const juce::ScopedReadLock sl (socketLock);

            if (socket != nullptr)
                interruptSocket (*socket);
        }

        if (shouldReport)
            reportLoss();

        return;
    }

    const juce::ScopedLock cl (controlLock);
    signalThreadShouldExit();

    {
        const juce::ScopedReadLock sl (socketLock);

        if (socket != nullptr)
            interruptSocket (*socket); // wakes the reader and any blocked sender
    }

    // Never killed: a thread stopped by force would leave whatever it held (locks, counts of users)
    // taken for good. The socket is interrupted, so the thread ends as soon as its listener returns.
    waitForThreadToExit (-1);
    reading = false;

    {
        const juce::ScopedWriteLock sl (socketLock);
        socket.reset();
    }

    if (shouldReport)
        reportLoss();
}

bool FramedSocket::isConnected() const
{
    const juce::ScopedReadLock sl (socketLock);
    return reading && socket != nullptr && socket->isConnected();
}

bool FramedSocket::sendFrame (const void* payload, size_t size)
{
    if (payload == nullptr || size == 0 || size > (size_t)MessageFrame::maximumPayloadSize)
        return false;

    juce::uint8 header[MessageFrame::headerSize];
    MessageFrame::writeHeader (header, (juce::uint32)size);
    return writeBytes (header, sizeof (header), payload, size);
}

bool FramedSocket::sendRaw (const void* bytes, size_t size)
{
    if (bytes == nullptr || size == 0)
        return false;

    return writeBytes (bytes, size, nullptr, 0);
}

bool FramedSocket::writeBytes (const void* first, size_t firstSize, const void* second, size_t secondSize)
{
    const juce::ScopedReadLock sl (socketLock);

    if (socket == nullptr || ! reading)
        return false;

    const juce::ScopedLock wl (writeLock);

    if (second == nullptr)
        return writeAllToSocket (*socket, first, firstSize);

    const auto total = firstSize + secondSize;
    juce::HeapBlock<char> ownBuffer;
    char* buffer = nullptr;

    if (total <= reusedSendBufferLimit)
    {
        if (sendBufferSize < total)
        {
            sendBuffer.realloc (reusedSendBufferLimit);
            sendBufferSize = reusedSendBufferLimit;
        }

        buffer = sendBuffer.get();
    }
    else
    {
        ownBuffer.malloc (total);
        buffer = ownBuffer.get();
    }

    std::memcpy (buffer, first, firstSize);
    std::memcpy (buffer + firstSize, second, secondSize);
    return writeAllToSocket (*socket, buffer, total);
}

void FramedSocket::run()
{
    // The socket is only replaced after this thread has stopped, so it can be used without the lock.
    auto* source = socket.get();

    while (source != nullptr && ! threadShouldExit())
    {
        const auto ready = source->waitUntilReady (true, readPollIntervalMs);

        if (ready == 0)
            continue;

        if (ready < 0 || ! readFrame (*source))
            break;
    }

    reading = false;

    // After a local disconnect whoever asked for it reports the loss.
    if (! threadShouldExit())
    {
        if (source != nullptr)
            interruptSocket (*source);

        reportLoss();
    }

    releaseLink();
}

void FramedSocket::releaseLink()
{
    // An ended link holds nothing: its socket is closed and the send buffer freed at once, not when the
    // next link or the destructor comes (which may be never for a link that was lost).
    {
        const juce::ScopedWriteLock sl (socketLock);
        socket.reset();
    }

    const juce::ScopedLock wl (writeLock);
    sendBuffer.free();
    sendBufferSize = 0;
}

bool FramedSocket::readExactly (juce::StreamingSocket& source, void* destination, int size)
{
    auto* bytes = static_cast<char*> (destination);

    // Never blocked in a read for bytes that have not arrived: a local disconnect shuts the socket down to
    // wake this thread, and not every system (Wine among them) wakes a read already waiting. Waiting for
    // readiness in slices lets the thread see the request to stop in any case.
    while (size > 0)
    {
        if (threadShouldExit())
            return false;

        const auto ready = source.waitUntilReady (true, readPollIntervalMs);

        if (ready < 0)
            return false;

        if (ready == 0)
            continue;

        // Readable with nothing to read is the end of the stream; a one-byte read then says so at once.
        const auto readable = bytesReadableAtOnce (source);

        if (readable < 0)
            return false;

        const auto piece = juce::jlimit (1, size, readable);

        if (source.read (bytes, piece, true) != piece)
            return false;

        bytes += piece;
        size -= piece;
    }

    return true;
}

bool FramedSocket::readFrame (juce::StreamingSocket& source)
{
    juce::uint8 header[MessageFrame::headerSize];

    if (! readExactly (source, header, (int)sizeof (header)))
        return false;

    juce::uint32 length = 0;

    if (MessageFrame::checkHeader (header, length) != MessageFrame::HeaderStatus::valid)
        return true; // dropped; the next 8 bytes are read as a header

    juce::MemoryBlock payload;
    size_t received = 0;

    while (received < length)
    {
        if (threadShouldExit())
            return false;

        const auto piece = juce::jmin ((size_t)MessageFrame::maximumReadPiece, (size_t)length - received);

        // Grow with what has arrived, never straight to the announced length.
        if (payload.getSize() < received + piece)
            payload.setSize (juce::jmin ((size_t)length, juce::jmax (received + piece, payload.getSize() * 2)), false);

        if (! readExactly (source, static_cast<char*> (payload.getData()) + received, (int)piece))
            return false;

        received += piece;
    }

    listener.frameReceived (payload);
    return true;
}

void FramedSocket::reportLoss()
{
    if (lossToReport.exchange (false))
        listener.socketLost();
}
