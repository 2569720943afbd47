#include "protocol/FramedSocket.h"
#include "protocol/LinkReadWait.h"
#include "protocol/SocketIO.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace
{
// Frames up to this size are assembled in a buffer kept between sends; larger ones get their own.
constexpr size_t reusedSendBufferLimit = (size_t)MessageFrame::maximumReadPiece + (size_t)MessageFrame::headerSize;

} // namespace

FramedSocket::FramedSocket (Listener& l, const juce::String& threadName)
    : juce::Thread (threadName)
    , listener (l)
    , answerLookoutUs (answerLookoutHere().count())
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
    // Each link has a wake-up and a wait of its own, so an ended link holds no handle at all.
    auto newWakeUp = std::make_unique<SocketWakeUp>();

    if (! newWakeUp->isValid() || ! prepareForWakeableIO (*connectedSocket))
        return false;

    auto newReadWait = std::make_unique<LinkReadWait> (*connectedSocket, *newWakeUp);

    if (! newReadWait->isValid())
        return false;

    {
        const std::lock_guard<std::mutex> ll (linkLock);
        socket = std::move (connectedSocket);
        wakeUp = std::move (newWakeUp);
        readWait = std::move (newReadWait);
        open = true;
        reader = Reader::nobody;
        callersRead = true;
    }

    received.malloc ((size_t)MessageFrame::maximumReadPiece);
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
    endLink();
}

void FramedSocket::shutDown (bool shouldReport)
{
    if (! shouldReport)
        lossToReport = false;

    if (juce::Thread::getCurrentThread() == this || isReadingOnThisThread())
    {
        // Called from a listener callback on the reading thread, or on a caller's thread that reads
        // while it waits: the reading thread cannot wait for itself, nor for the caller, which is still
        // inside the link. Reading stops as soon as the callback returns; the reading thread then ends
        // and closes the socket once the caller has left.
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
    return reading && open && socket != nullptr && socket->isConnected();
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

        if (socket == nullptr || wakeUp == nullptr || ! open || ! reading)
            return false;

        target = socket.get();
        targetWakeUp = wakeUp.get();
        ++sendersInside;
    }

    bool written = false;
    // A send of this thread that has to wait (for room, or for another sender) first gives up the thread's
    // begun wait: that would leave the link unread meanwhile, and a peer that waits for this side to read
    // before it reads again would never take the rest of the send.
    const auto beforeWaiting = [this] { endCallerWait(); };

    {
        std::unique_lock<std::mutex> wl (writeLock, std::try_to_lock);

        if (! wl.owns_lock())
        {
            endCallerWait();
            wl.lock();
        }

        if (second == nullptr)
        {
            written = writeAllToSocket (*target, first, firstSize, *targetWakeUp, beforeWaiting);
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
            written = writeAllToSocket (*target, buffer, total, *targetWakeUp, beforeWaiting);
        }
    }

    {
        const std::lock_guard<std::mutex> ll (linkLock);

        if (--sendersInside == 0 && callersInside == 0)
            lastUserLeft.notify_all();
    }

    return written;
}

void FramedSocket::run()
{
    // The socket, its wake-up and the wait are only replaced after this thread has stopped, so they can
    // be used without the lock.
    auto* source = socket.get();
    auto* linkWait = readWait.get();

    while (source != nullptr && linkWait != nullptr && ! threadShouldExit())
    {
        // While callers are inside waitWhileReading the socket is out of this wait (unless the system
        // refused): they read, and this thread is not woken for what they read.
        const auto wait = linkWait->wait();
        ++readingThreadWakeUps;

        if (wait != SocketWait::ready)
            break;

        {
            std::unique_lock<std::mutex> ll (linkLock);

            if (reader != Reader::nobody || (callersRead && callersInside > 0))
            {
                // A caller (or the message thread) came in after the bytes woke this wait: they are its. Or
                // the socket, out of the wait, has ended (a hang-up is reported even then): that is for the
                // reader to find, or for this thread once nobody else reads, and waiting again now would
                // wake again at once.
                callerTurn.wait (
                    ll, [this]
                    { return (callersInside == 0 && reader == Reader::nobody) || ! open || threadShouldExit(); });
                continue;
            }

            reader = Reader::thread;
        }

        // A caller may have taken the bytes between the wait and the read: nothingReceivedYet.
        const auto n = receiveAvailable (*source, received.get(), MessageFrame::maximumReadPiece);

        // 0: the peer has closed, also in the middle of a frame, whose part is dropped.
        const auto goOn = n == nothingReceivedYet || (n > 0 && cutFrames (received.get(), (size_t)n));

        {
            const std::lock_guard<std::mutex> ll (linkLock);
            endRead();

            if (callersInside > 0)
                callerTurn.notify_all();

            // Read after its socket went to the message thread's watch (the bytes had woken this thread just
            // before), the watch may have reported bytes meanwhile and found them this thread's. On Windows
            // such a report comes only once until the next select, so the socket is selected again: that
            // reports what is pending now.
            if (watch != nullptr && callersInside == 0 && callersRead && open && ! setHomeWatching (true))
                endLink();
        }

        if (! goOn)
            break;
    }

    reading = false;
    stopSending();

    // After a local disconnect whoever asked for it reports the loss.
    if (! threadShouldExit())
        reportLoss();

    releaseLink();
}

FramedSocket::WaitOutcome FramedSocket::waitWhileReading (const std::function<bool()>& condition, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (juce::jmax (0, timeoutMs));
    const auto limited = timeoutMs >= 0;
    std::unique_lock<std::mutex> ll (linkLock);

    // A begun wait already holds this caller's place (the socket has not been released, whatever the link did).
    if (! takeBegunWait (ll) && ! enterAsCaller (ll))
    {
        ll.unlock();
        return condition() ? WaitOutcome::done : WaitOutcome::linkEnded;
    }

    auto outcome = WaitOutcome::linkEnded;

    // Replaced only once every caller has left (releaseLink waits for them).
    auto* source = socket.get();
    auto* linkWakeUp = wakeUp.get();

    for (;;)
    {
        // Anything read from here on is seen: the count is taken before the condition is asked.
        const auto seen = readsDone;
        ll.unlock();
        const auto holds = condition();
        ll.lock();

        if (holds)
        {
            outcome = WaitOutcome::done;
            break;
        }

        if (! open)
            break;

        if (readsDone != seen)
            continue;

        if (! callersRead || reader != Reader::nobody)
        {
            // Another thread reads; what it delivers may be this caller's answer.
            const auto turn = [&] { return ! open || readsDone != seen || (callersRead && reader == Reader::nobody); };

            if (limited)
            {
                if (! callerTurn.wait_until (ll, deadline, turn))
                {
                    outcome = WaitOutcome::timedOut;
                    break;
                }
            }
            else
            {
                callerTurn.wait (ll, turn);
            }

            continue;
        }

        int remainingMs = -1;

        if (limited)
        {
            const auto left =
                (juce::int64)std::chrono::ceil<std::chrono::milliseconds> (deadline - Clock::now()).count();
            remainingMs = (int)juce::jlimit ((juce::int64)0, (juce::int64)std::numeric_limits<int>::max(), left);
        }

        beginReadOnThisThread();
        ll.unlock();
        const auto step = readOnce (*source, *linkWakeUp, remainingMs);
        ll.lock();
        endRead();

        if (callersInside > 1)
            callerTurn.notify_all();

        if (step == ReadStep::timedOut)
        {
            outcome = WaitOutcome::timedOut;
            break;
        }

        if (step == ReadStep::ended)
            break;
    }

    leaveAsCaller (ll);
    ll.unlock();

    // The answer may have come with the read that ended the wait.
    if (outcome != WaitOutcome::done && condition())
        outcome = WaitOutcome::done;

    return outcome;
}

bool FramedSocket::beginCallerWait()
{
    std::unique_lock<std::mutex> ll (linkLock);
    const auto thread = juce::Thread::getCurrentThreadId();

    if (std::find (begunWaits.begin(), begunWaits.end(), thread) != begunWaits.end())
        return true;

    if (! enterAsCaller (ll))
        return false;

    begunWaits.push_back (thread);
    return true;
}

void FramedSocket::endCallerWait()
{
    std::unique_lock<std::mutex> ll (linkLock);

    if (takeBegunWait (ll))
        leaveAsCaller (ll);
}

bool FramedSocket::takeBegunWait (std::unique_lock<std::mutex>&)
{
    // linkLock is held. True if the calling thread had begun a wait: it is no longer begun, and its place
    // among the callers is the caller's to keep or leave.
    const auto found = std::find (begunWaits.begin(), begunWaits.end(), juce::Thread::getCurrentThreadId());

    if (found == begunWaits.end())
        return false;

    begunWaits.erase (found);
    return true;
}

bool FramedSocket::enterAsCaller (std::unique_lock<std::mutex>&)
{
    // linkLock is held. The first caller in takes the socket out of the reading thread's wait, without
    // waking it; the last one out puts it back (leaveAsCaller). Should the system refuse, callers of this
    // link only wait for what the reading thread reads.
    if (! open || ! reading || socket == nullptr)
        return false;

    if (++callersInside == 1 && callersRead && ! setHomeWatching (false))
    {
        // The message thread would read on, and a caller on it would wait for itself: the link ends.
        if (watch != nullptr)
            endLink();
        else
            callersRead = false;
    }

    return true;
}

void FramedSocket::leaveAsCaller (std::unique_lock<std::mutex>&)
{
    // linkLock is held. The reading goes to the next waiting caller, or back to the reading thread:
    // putting the socket back into its wait wakes it only if bytes are pending.
    --callersInside;

    if (callersInside == 0 && callersRead && open && ! setHomeWatching (true))
        endLink(); // nobody could see the socket again: the link ends, as after a failed read

    // To the next waiting caller, or to the reading thread if it waits for the callers to leave.
    callerTurn.notify_all();

    if (callersInside == 0 && sendersInside == 0)
        lastUserLeft.notify_all();
}

FramedSocket::ReadStep FramedSocket::readOnce (juce::StreamingSocket& source, const SocketWakeUp& linkWakeUp,
                                               int timeoutMs)
{
    // The read state is this caller's until it hands the reading on.
    auto n = receiveBeforeSleeping (source, linkWakeUp, timeoutMs);

    if (n == nothingReceivedYet)
    {
        const auto wait = waitForSocket (source, false, linkWakeUp, timeoutMs);

        if (wait == SocketWait::timedOut)
            return ReadStep::timedOut;

        if (wait != SocketWait::ready)
        {
            if (wait == SocketWait::failed)
                endLinkAfterFailedRead();

            return ReadStep::ended;
        }

        n = receiveAvailable (source, received.get(), MessageFrame::maximumReadPiece);

        if (n == nothingReceivedYet)
            return ReadStep::read;
    }

    if (n <= 0)
    {
        endLinkAfterFailedRead();
        return ReadStep::ended;
    }

    return cutFrames (received.get(), (size_t)n) ? ReadStep::read : ReadStep::ended;
}

std::chrono::microseconds FramedSocket::answerLookoutHere()
{
    return countUsableProcessors() > 1 ? defaultAnswerLookout : std::chrono::microseconds (0);
}

int FramedSocket::receiveBeforeSleeping (juce::StreamingSocket& source, const SocketWakeUp& linkWakeUp, int timeoutMs)
{
    // What receiveAvailable gives once bytes have come within the look, else nothingReceivedYet (also when
    // the wake-up is signalled: the wait after the look sees it first).
    using Clock = std::chrono::steady_clock;
    const auto lookout = getAnswerLookout();

    if (lookout.count() <= 0 || timeoutMs == 0)
        return nothingReceivedYet;

    const auto start = Clock::now();
    auto until = start + lookout;

    if (timeoutMs > 0)
        until = juce::jmin (until, start + std::chrono::milliseconds (timeoutMs));

    do
    {
        if (linkWakeUp.isSignalled())
            break;

        const auto n = receiveAvailable (source, received.get(), MessageFrame::maximumReadPiece);

        if (n != nothingReceivedYet)
            return n;
    } while (Clock::now() < until);

    return nothingReceivedYet;
}

void FramedSocket::beginReadOnThisThread()
{
    // linkLock is held, and nobody reads: this thread (a caller, or the message thread for its watch) does.
    reader = Reader::caller;
    readingCaller = juce::Thread::getCurrentThreadId();
}

void FramedSocket::endRead()
{
    // linkLock is held. Whoever read has finished; a caller waiting for a read sees one done.
    readingCaller = nullptr;
    reader = Reader::nobody;
    ++readsDone;
}

bool FramedSocket::setHomeWatching (bool shouldWatch)
{
    // linkLock is held.
    if (watch != nullptr)
        return watch->setWatching (socket->getRawSocketHandle(), shouldWatch);

    return readWait->setWatching (shouldWatch);
}

void FramedSocket::endLink()
{
    // linkLock is held. Wakes the reading thread, a reading caller and every sender waiting for room, for
    // good (signalling never blocks), and every caller waiting for its turn to read.
    open = false;

    if (wakeUp != nullptr)
        wakeUp->signal();

    callerTurn.notify_all();
}

bool FramedSocket::moveReadingToMessageThread()
{
    const juce::ScopedLock cl (controlLock); // the link stays this one meanwhile
    int handle = -1;

    {
        const std::lock_guard<std::mutex> ll (linkLock);

        if (! open || ! reading || socket == nullptr)
            return false;

        handle = socket->getRawSocketHandle();
    }

    return MessageThreadLinkWatch::watch (handle, *this);
}

bool FramedSocket::watchStarted (MessageThreadLinkWatch& newWatch)
{
    const std::lock_guard<std::mutex> ll (linkLock);

    if (! open || ! reading || socket == nullptr || ! callersRead || watch != nullptr)
        return false;

    // With a caller inside, the socket is out of both waits, and the last caller out puts it into the watch.
    // Out of the reading thread's wait first: on Windows each selection replaces the other. Bytes that come
    // in between are pending when the watch takes the socket, and bytes that woke the reading thread just
    // before are still read by it, in turn.
    if (callersInside == 0)
    {
        if (! readWait->setWatching (false))
            return false;

        if (! newWatch.setWatching (socket->getRawSocketHandle(), true))
        {
            if (! readWait->setWatching (true))
                endLink();

            return false;
        }
    }

    watch = &newWatch;
    return true;
}

MessageThreadLinkWatch::ReadTurn FramedSocket::beginReadForWatch()
{
    using Turn = MessageThreadLinkWatch::ReadTurn;
    const std::lock_guard<std::mutex> ll (linkLock);

    if (watch == nullptr || socket == nullptr)
        return Turn::never;

    // An ending link stays readable (at its end) until it is released: out of the watch at once, so that
    // the message thread is not woken for it again meanwhile.
    if (! open || ! reading)
    {
        watch->setWatching (socket->getRawSocketHandle(), false);
        return Turn::never;
    }

    // Readable while a caller has the socket (it was woken just before that caller came in) or while
    // another thread reads: the bytes are theirs.
    if (reader != Reader::nobody || (callersRead && callersInside > 0))
        return Turn::later;

    beginReadOnThisThread();
    watchReading = true;
    return Turn::read;
}

void FramedSocket::readForWatch()
{
    // The socket stays while the message thread reads (releaseLink waits for it), and in the watch: the
    // message thread does not wait for it meanwhile. Reads without waiting until a read finds less than
    // it could take (what has arrived is read; a short read costs no extra call), for a few pieces at most
    // per turn of the loop: what is left wakes the loop again.
    constexpr int piecesPerTurn = 16;

    for (int piece = 0; piece < piecesPerTurn; ++piece)
    {
        const auto n = receiveAvailable (*socket, received.get(), MessageFrame::maximumReadPiece);

        if (n == 0 || n == -1)
            endLinkAfterFailedRead();

        if (n <= 0 || ! cutFrames (received.get(), (size_t)n) || n < MessageFrame::maximumReadPiece)
            break;
    }

    const std::lock_guard<std::mutex> ll (linkLock);
    endRead();
    watchReading = false;
    callerTurn.notify_all(); // to a waiting caller, or the reading thread at the link's end

    if (callersInside == 0 && sendersInside == 0)
        lastUserLeft.notify_all();
}

void FramedSocket::watchEnding()
{
    const std::lock_guard<std::mutex> ll (linkLock);

    if (watch == nullptr)
        return;

    auto* ending = std::exchange (watch, nullptr);

    // With a caller inside, the socket is out of the watch, and the last one out puts it back into the
    // reading thread's wait.
    if (callersInside == 0 && callersRead && socket != nullptr)
    {
        ending->setWatching (socket->getRawSocketHandle(), false);

        if (open && ! readWait->setWatching (true))
            endLink();
    }
}

void FramedSocket::endLinkAfterFailedRead()
{
    // The link is lost as if the reading thread had seen it: that thread wakes, ends it and reports it.
    stopSending();
}

bool FramedSocket::isReadingOnThisThread() const
{
    const std::lock_guard<std::mutex> ll (linkLock);
    return readingCaller != nullptr && readingCaller == juce::Thread::getCurrentThreadId();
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
    std::unique_ptr<LinkReadWait> closingReadWait;

    // Out of the watch first, so that the message thread does not come in again while this waits for it.
    int watchedSocket = -1;

    {
        const std::lock_guard<std::mutex> ll (linkLock);

        if (watch != nullptr && socket != nullptr)
            watchedSocket = socket->getRawSocketHandle();

        watch = nullptr;
    }

    if (watchedSocket >= 0)
        MessageThreadLinkWatch::forget (watchedSocket, *this);

    {
        std::unique_lock<std::mutex> ll (linkLock);
        lastUserLeft.wait (ll, [this] { return sendersInside == 0 && callersInside == 0 && ! watchReading; });
        closingReadWait = std::move (readWait);
        closing = std::move (socket);
        closingWakeUp = std::move (wakeUp);
    }

    // The wait goes before the socket and the wake-up it watches.
    closingReadWait.reset();
    closing.reset();
    closingWakeUp.reset();
    received.free();
    payload.reset();

    const std::lock_guard<std::mutex> wl (writeLock);
    sendBuffer.free();
    sendBufferSize = 0;
}

void FramedSocket::reportLoss()
{
    if (lossToReport.exchange (false))
        listener.socketLost();
}
