#pragma once

#include "protocol/MessageFrame.h"
#include "protocol/MessageThreadLinkWatch.h"
#include "protocol/SocketWakeUp.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class LinkReadWait;

/** A TCP link that carries whole frames (MessageFrame: magic number, length, payload) and reads them
    on its own thread. Both ends of the runtime link use it: the plug-in's DirectConnection connects
    out, and the runtime adopts each socket it accepts.

    Reading rules: the reading thread waits until bytes arrive, reads all that have arrived (at most
    65,536 at a time) into a buffer of the link's and cuts frames from it, so a frame may span reads and
    one read may carry several frames. 8 header bytes are taken; a header whose magic number differs, or
    whose length is 0 or at least 10,485,760, is dropped and the next 8 bytes are taken as a header. A
    payload is assembled in a buffer that grows with what has arrived, so a header cannot make this end
    reserve more memory than the peer has really sent (at most twice that). A failed read, a peer that
    closes (also in the middle of a frame) or a local disconnect() ends the link, and the listener hears
    of it exactly once per link. An ended link's socket is closed and its buffers freed by the reading
    thread as it ends.

    Reading while waiting: a thread that waits for an answer (waitWhileReading) reads the link itself
    meanwhile, so that the answer wakes it directly rather than the reading thread, which would then
    have to wake it in turn. While any caller is inside that wait, the socket is taken out of the
    reading thread's wait (LinkReadWait), which wakes nobody, so the reading thread sleeps on through
    the request; the last caller to leave puts the socket back, which wakes the reading thread only if
    bytes are pending then. One thread reads at a time: a waiting caller reads when nobody else does,
    and otherwise waits, without spinning, until the current reader has delivered what it read or
    stops reading. Whoever reads delivers every frame it reads, in order, with the same rules as
    above; a read failure or a peer that closes seen by a caller ends the link, whose loss the reading
    thread reports. Should the system refuse to take the socket out of the wait, the callers of that
    link do not read: they wait until the reading thread has delivered. A caller may begin its wait
    before it sends the request (beginCallerWait), so that an answer quicker than the wait is its too; a
    send of that thread which has to wait first gives the begun wait up, so the link is never left
    unread while a send waits.

    Looking before sleeping: an answer often comes sooner than a sleeping thread can be woken for it
    (waking a core that has gone idle can cost more than the peer's whole answer, on virtual machines
    above all). So a caller that is to read first looks for bytes without sleeping, for at most
    getAnswerLookout() (answerLookoutHere(): none where the thread may run on one processor only, as
    looking would then only keep the peer from answering), and sleeps in the wait only after that. The
    wake-up ends the look at once; the look reads exactly as the wait would.

    Reading on the message thread: a link moved to the process's MessageThreadLinkWatch
    (moveReadingToMessageThread) is read by the message thread instead of the reading thread whenever no
    caller reads it, so that what arrives wakes the thread that runs the listeners and no other. Its socket
    then waits in the watch where it waited in the reading thread's wait (callers take it out of the watch,
    as before), and the reading thread sleeps on until the link is ended, or, on POSIX, until the peer
    closes or the link breaks (LinkReadWait reports those even for a socket that is out), which it handles
    as before; on Windows the message thread finds those. When the watch goes, the link goes back to its
    reading thread.

    A local disconnect signals a wake-up handle that the reading thread, a reading caller and any sender
    waiting for room wait on together with the socket, so it takes effect at once on every system, with
    no polling. No lock is held across a blocking call: the socket is closed only after the reading
    thread has ended and the last sender and waiting caller have left it.

    Sending writes header and payload as one buffer under a lock, so frames from several threads
    never interleave. Sends may come from any thread; a send against a peer that takes no more bytes
    waits until it does or until the link is ended.

    Threading: frameReceived is called on the reading thread, on a caller's thread inside
    waitWhileReading or on the message thread of a watch, never on two threads at once; socketLost on the
    reading thread, except for a loss that disconnect() reports (on the thread that calls it);
    socketConnected on the thread that connects or adopts, before reading starts. A listener may call
    disconnect() from inside its callbacks, also on a waiting caller's or the message thread; no frame is
    delivered after that, even one that has already arrived.
*/
class FramedSocket : private juce::Thread, private MessageThreadLinkWatch::Link
{
public:
    struct Listener
    {
        virtual ~Listener() = default;

        /** One whole payload, on whichever thread reads (see the class comment). */
        virtual void frameReceived (const juce::MemoryBlock& payload) = 0;

        /** The link has ended; called once per link. */
        virtual void socketLost() = 0;

        /** The link is up; called before the first frame can arrive. */
        virtual void socketConnected() {}
    };

    FramedSocket (Listener& listener, const juce::String& threadName);

    /** Ends the link without telling the listener. */
    ~FramedSocket() override;

    /** Ends any current link, connects and starts reading. False if the connection cannot be made. */
    bool connectTo (const juce::String& host, int port, int timeoutMs);

    /** Ends any current link and takes an already connected socket (server side), then starts reading. */
    bool adopt (std::unique_ptr<juce::StreamingSocket> connectedSocket);

    /** What waitWhileReading ended with. */
    enum class WaitOutcome
    {
        done,     // the condition held
        timedOut, // the time passed first
        linkEnded // the link is not up (any more); nothing more arrives through it
    };

    /** Waits until the condition holds, the time has passed (a negative time: no limit) or the link
        ends, and reads the link on the calling thread meanwhile whenever no other thread reads it, so
        that frames may be delivered to the listener on this thread. The condition is asked again after
        every read (by whichever thread), never with a lock held; it must not block. The caller must hold
        nothing that a listener callback waits for.
    */
    WaitOutcome waitWhileReading (const std::function<bool()>& condition, int timeoutMs);

    /** Begins, on the calling thread, the wait for the answer to a request that this thread is about to
        send: from then on the socket stays out of the reading thread's wait, so an answer that comes before
        this thread waits is left for it rather than waking that thread. The thread's next waitWhileReading
        takes the begun wait over; endCallerWait ends it if the thread does not come to wait. Should one of
        this thread's sends have to wait (for room, or for another sender), the begun wait is given up first,
        so that the link is read meanwhile. False (and nothing begun) if the link is not up. Meanwhile the
        thread must not disconnect, which waits for every caller to leave.
    */
    bool beginCallerWait();
    void endCallerWait();

    /** From now on the current link is read by the message thread whenever no caller reads it (see the
        class comment). False, and the reading thread reads on, if there is no current MessageThreadLinkWatch
        or the link is not up. Not from inside a listener callback. */
    bool moveReadingToMessageThread();

    /** How long a reading caller looks for bytes before it sleeps (see the class comment). */
    static constexpr std::chrono::microseconds defaultAnswerLookout { 100 };

    /** The look a FramedSocket made on the calling thread starts with: defaultAnswerLookout, or none
        where the thread may run on one processor only. */
    static std::chrono::microseconds answerLookoutHere();

    /** Sets the look for every later read of a caller: 0 sleeps at once. Any thread, at any time. */
    void setAnswerLookout (std::chrono::microseconds lookout) noexcept
    {
        answerLookoutUs = lookout.count();
    }

    std::chrono::microseconds getAnswerLookout() const noexcept
    {
        return std::chrono::microseconds (answerLookoutUs.load());
    }

    /** Sends one frame: the header for the payload's size, then the payload, in one write. False if the
        size is 0 or above MessageFrame::maximumPayloadSize, or the link is down. */
    bool sendFrame (const void* payload, size_t size);

    /** Sends bytes as they are (for fault injection: broken frames, partial headers). */
    bool sendRaw (const void* bytes, size_t size);

    /** Closes the link, waits for the reading thread to end and, if the loss of this link was not
        reported yet, reports it on the calling thread. The thread is never stopped by force: it ends
        as soon as a listener callback it is in returns, so the caller must not hold anything that
        callback waits for. */
    void disconnect();

    /** Like disconnect(), but the listener is not told. */
    void disconnectWithoutReport();

    /** True while the socket is connected and the reading thread runs. */
    bool isConnected() const;

    /** How often the reading thread's wait has ended, over every link of this object (a diagnostic:
        bytes read by a waiting caller do not end it). */
    juce::uint64 getReadingThreadWakeUps() const noexcept
    {
        return readingThreadWakeUps;
    }

private:
    enum class Reader
    {
        nobody,
        thread,
        caller
    };

    enum class ReadStep
    {
        read,
        timedOut,
        ended
    };

    void run() override;
    bool watchStarted (MessageThreadLinkWatch& watch) override;
    MessageThreadLinkWatch::ReadTurn beginReadForWatch() override;
    void readForWatch() override;
    void watchEnding() override;
    void beginReadOnThisThread();
    void endRead();
    bool setHomeWatching (bool shouldWatch);
    void endLink();
    ReadStep readOnce (juce::StreamingSocket& source, const SocketWakeUp& linkWakeUp, int timeoutMs);
    int receiveBeforeSleeping (juce::StreamingSocket& source, const SocketWakeUp& linkWakeUp, int timeoutMs);
    void endLinkAfterFailedRead();
    bool isReadingOnThisThread() const;
    bool enterAsCaller (std::unique_lock<std::mutex>& lock);
    void leaveAsCaller (std::unique_lock<std::mutex>& lock);
    bool takeBegunWait (std::unique_lock<std::mutex>& lock);
    bool start (std::unique_ptr<juce::StreamingSocket> connectedSocket);
    void shutDown (bool reportLoss);
    void stopSending();
    bool cutFrames (const char* bytes, size_t size);
    bool writeBytes (const void* first, size_t firstSize, const void* second, size_t secondSize);
    void reportLoss();
    void releaseLink();

    Listener& listener;

    // linkLock guards socket, wakeUp, readWait, open, the counts and the reading state below; it is
    // never held across a system call that can block. The socket, its wake-up (which ends the link: it
    // wakes everyone waiting, for good) and the reading thread's wait on both are made for each link
    // while no reading thread runs, and released (closed) only once the reading thread has ended and no
    // sender or waiting caller is inside them.
    std::unique_ptr<juce::StreamingSocket> socket;
    std::unique_ptr<SocketWakeUp> wakeUp;
    std::unique_ptr<LinkReadWait> readWait;
    mutable std::mutex linkLock;
    std::condition_variable lastUserLeft, callerTurn;
    bool open = false; // until the link is to end
    int sendersInside = 0, callersInside = 0;

    // Where the socket waits while no caller reads it: in the message thread's watch while set (and the
    // message thread is counted in while it reads), else in the reading thread's wait.
    MessageThreadLinkWatch* watch = nullptr;
    bool watchReading = false;

    // Who reads. callersRead: waiting callers read themselves; false once the system has refused to take
    // the socket out of the reading thread's wait, and then they only wait for what that thread reads.
    Reader reader = Reader::nobody;
    bool callersRead = false;
    juce::Thread::ThreadID readingCaller = nullptr;
    std::vector<juce::Thread::ThreadID> begunWaits; // threads with a begun wait, each counted once in callersInside
    juce::uint64 readsDone = 0; // counts finished reads, so that waiting callers ask their condition again

    // Serialises writers, so each frame goes out in one piece; guards sendBuffer.
    std::mutex writeLock;
    juce::HeapBlock<char> sendBuffer;
    size_t sendBufferSize = 0;

    // Serialises connectTo, adopt and disconnect among themselves.
    juce::CriticalSection controlLock;

    std::atomic<bool> reading { false };
    std::atomic<juce::uint64> readingThreadWakeUps { 0 };
    std::atomic<std::chrono::microseconds::rep> answerLookoutUs;
    std::atomic<bool> lossToReport { false };

    // Whoever reads owns these: the bytes of one read and the frame being assembled.
    juce::HeapBlock<char> received;
    juce::uint8 header[MessageFrame::headerSize] {};
    size_t headerReceived = 0;
    bool inPayload = false;
    juce::MemoryBlock payload;
    size_t payloadLength = 0, payloadReceived = 0;

    JUCE_DECLARE_NON_COPYABLE (FramedSocket)
};
