#include "protocol/FramedSocket.h"
#include "protocol/SocketIO.h"

namespace
{
// Frames up to this size are assembled in a buffer kept between sends; larger ones get their own.
constexpr size_t reusedSendBufferLimit = (size_t)MessageFrame::maximumReadPiece + (size_t)MessageFrame::headerSize;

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
    // Each link has a wake-up of its own, so an ended link holds no handle at all.
    auto newWakeUp = std::make_unique<SocketWakeUp>();

    if (! newWakeUp->isValid() || ! prepareForWakeableIO (*connectedSocket))
        return false;

    {
        const std::lock_guard<std::mutex> ll (linkLock);
        socket = std::move (connectedSocket);
        wakeUp = std::move (newWakeUp);
        sending = true;
    }

    headerReceived = 0;
    inPayload = false;
    lossToReport = true;
    reading = true;
    listener.socketConnected();

    if (startThread())
        return true;

    lossToReport = false;
    reading = false;
    stopSending();
    releaseLink();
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

void FramedSocket::stopSending()
{
    const std::lock_guard<std::mutex> ll (linkLock);
    sending = false;

    // Wakes the reading thread and every sender waiting for room, for good (signalling never blocks).
    if (wakeUp != nullptr)
        wakeUp->signal();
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
        stopSending();

        if (shouldReport)
            reportLoss();

        return;
    }

    const juce::ScopedLock cl (controlLock);
    signalThreadShouldExit();
    stopSending();

    // Never killed: a thread stopped by force would leave whatever it held (locks, counts of users)
    // taken for good. The wake-up is signalled, so the thread ends as soon as its listener returns.
    waitForThreadToExit (-1);
    reading = false;
    releaseLink(); // when no reading thread ran

    if (shouldReport)
        reportLoss();
}

bool FramedSocket::isConnected() const
{
    const std::lock_guard<std::mutex> ll (linkLock);
    return reading && sending && socket != nullptr && socket->isConnected();
}

bool FramedSocket::sendFrame (const void* payloadBytes, size_t size)
{
    if (payloadBytes == nullptr || size == 0 || size > (size_t)MessageFrame::maximumPayloadSize)
        return false;

    juce::uint8 frameHeader[MessageFrame::headerSize];
    MessageFrame::writeHeader (frameHeader, (juce::uint32)size);
    return writeBytes (frameHeader, sizeof (frameHeader), payloadBytes, size);
}

bool FramedSocket::sendRaw (const void* bytes, size_t size)
{
    if (bytes == nullptr || size == 0)
        return false;

    return writeBytes (bytes, size, nullptr, 0);
}

bool FramedSocket::writeBytes (const void* first, size_t firstSize, const void* second, size_t secondSize)
{
    juce::StreamingSocket* target = nullptr;
    const SocketWakeUp* targetWakeUp = nullptr;

    {
        const std::lock_guard<std::mutex> ll (linkLock);

        if (socket == nullptr || wakeUp == nullptr || ! sending || ! reading)
            return false;

        target = socket.get();
        targetWakeUp = wakeUp.get();
        ++sendersInside;
    }

    bool written = false;

    {
        const juce::ScopedLock wl (writeLock);

        if (second == nullptr)
        {
            written = writeAllToSocket (*target, first, firstSize, *targetWakeUp);
        }
        else
        {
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
            written = writeAllToSocket (*target, buffer, total, *targetWakeUp);
        }
    }

    {
        const std::lock_guard<std::mutex> ll (linkLock);

        if (--sendersInside == 0)
            lastSenderLeft.notify_all();
    }

    return written;
}

void FramedSocket::run()
{
    // The socket and its wake-up are only replaced after this thread has stopped, so they can be used
    // without the lock. The wake-up is signalled only to end the link.
    auto* source = socket.get();
    auto* linkWakeUp = wakeUp.get();
    juce::HeapBlock<char> received ((size_t)MessageFrame::maximumReadPiece);

    while (source != nullptr && linkWakeUp != nullptr && ! threadShouldExit())
    {
        const auto wait = waitForSocket (*source, false, *linkWakeUp);

        if (wait != SocketWait::ready)
            break;

        const auto n = receiveAvailable (*source, received.get(), MessageFrame::maximumReadPiece);

        if (n == nothingReceivedYet)
            continue;

        // 0: the peer has closed, also in the middle of a frame, whose part is dropped.
        if (n <= 0 || ! cutFrames (received.get(), (size_t)n))
            break;
    }

    reading = false;
    stopSending();

    // After a local disconnect whoever asked for it reports the loss.
    if (! threadShouldExit())
        reportLoss();

    releaseLink();
}

bool FramedSocket::cutFrames (const char* bytes, size_t size)
{
    while (size > 0)
    {
        if (threadShouldExit())
            return false;

        if (! inPayload)
        {
            const auto take = juce::jmin (size, sizeof (header) - headerReceived);
            std::memcpy (header + headerReceived, bytes, take);
            headerReceived += take;
            bytes += take;
            size -= take;

            if (headerReceived < sizeof (header))
                return true;

            headerReceived = 0;
            juce::uint32 length = 0;

            if (MessageFrame::checkHeader (header, length) != MessageFrame::HeaderStatus::valid)
                continue; // dropped; the next 8 bytes are taken as a header

            inPayload = true;
            payloadLength = length;
            payloadReceived = 0;
            payload.reset();
            continue;
        }

        const auto piece = juce::jmin (size, payloadLength - payloadReceived);

        // Grow with what has arrived, never straight to the announced length.
        if (payload.getSize() < payloadReceived + piece)
            payload.setSize (juce::jmin (payloadLength, juce::jmax (payloadReceived + piece, payload.getSize() * 2)),
                             false);

        std::memcpy (static_cast<char*> (payload.getData()) + payloadReceived, bytes, piece);
        payloadReceived += piece;
        bytes += piece;
        size -= piece;

        if (payloadReceived == payloadLength)
        {
            inPayload = false;
            listener.frameReceived (payload);
            payload.reset();
        }
    }

    return ! threadShouldExit();
}

void FramedSocket::releaseLink()
{
    // An ended link holds nothing: its socket is closed and the buffers freed at once, not when the next
    // link or the destructor comes (which may be never for a link that was lost). The senders still
    // inside have been woken and leave without touching the socket again.
    std::unique_ptr<juce::StreamingSocket> closing;
    std::unique_ptr<SocketWakeUp> closingWakeUp;

    {
        std::unique_lock<std::mutex> ll (linkLock);
        lastSenderLeft.wait (ll, [this] { return sendersInside == 0; });
        closing = std::move (socket);
        closingWakeUp = std::move (wakeUp);
    }

    closing.reset();
    closingWakeUp.reset();
    payload.reset();

    const juce::ScopedLock wl (writeLock);
    sendBuffer.free();
    sendBufferSize = 0;
}

void FramedSocket::reportLoss()
{
    if (lossToReport.exchange (false))
        listener.socketLost();
}
