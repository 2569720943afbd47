// The framed transport against a real loopback peer: a plain juce::StreamingSocket on the other end
// writes and reads the bytes exactly as they go over the wire.

#include "LoopbackSupport.h"

#include <atomic>
#include <thread>

#if JUCE_WINDOWS
#include <winsock2.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

namespace
{
/** Makes closing the socket send a reset instead of an orderly end. */
bool resetOnClose (juce::StreamingSocket& socket)
{
    linger abort {};
    abort.l_onoff = 1;
    abort.l_linger = 0;
#if JUCE_WINDOWS
    return ::setsockopt ((SOCKET)socket.getRawSocketHandle(), SOL_SOCKET, SO_LINGER, (const char*)&abort,
                         (int)sizeof (abort)) == 0;
#else
    return ::setsockopt (socket.getRawSocketHandle(), SOL_SOCKET, SO_LINGER, &abort, sizeof (abort)) == 0;
#endif
}

/** Appends a whole frame (header and payload) to bytes that are written at once. */
void appendFrame (juce::MemoryBlock& bytes, const juce::MemoryBlock& payload)
{
    bytes.append (frameHeader (MessageFrame::magicNumber, (juce::uint32)payload.getSize()).getData(), 8);
    bytes.append (payload.getData(), payload.getSize());
}

class FramedSocketTest : public ConnectedFramedSocketTest
{
};

TEST_F (FramedSocketTest, ReportsTheConnectionBeforeAnyFrame)
{
    EXPECT_EQ (events.getConnects(), 1);
    EXPECT_TRUE (client.isConnected());
}

TEST_F (FramedSocketTest, DeliversAFrameWhole)
{
    const auto payload = patternBytes (428, 1);
    sendFrameFromPeer (payload);

    ASSERT_TRUE (events.waitForFrames (1));
    EXPECT_EQ (events.getFrame (0), payload);
}

struct BadHeaderCase
{
    const char* name;
    juce::uint32 magic, length;
};

class FramedSocketBadHeaderTest : public FramedSocketTest, public ::testing::WithParamInterface<BadHeaderCase>
{
};

TEST_P (FramedSocketBadHeaderTest, DropsTheHeaderAndReadsTheNextFrame)
{
    const auto& c = GetParam();
    const auto next = patternBytes (100, 2);

    ASSERT_TRUE (writeAll (*peer, frameHeader (c.magic, c.length)));
    sendFrameFromPeer (next);

    ASSERT_TRUE (events.waitForFrames (1));
    EXPECT_EQ (events.getFrame (0), next);
    EXPECT_EQ (events.getNumFrames(), 1u);
    EXPECT_EQ (events.getLosses(), 0);
    EXPECT_TRUE (client.isConnected());
}

INSTANTIATE_TEST_SUITE_P (
    Headers, FramedSocketBadHeaderTest,
    ::testing::Values (BadHeaderCase { "MagicNumberOneBitOff", MessageFrame::magicNumber ^ 0x00010000u, 100 },
                       BadHeaderCase { "MagicNumberByteSwapped", 0x2C9EB4F2u, 100 },
                       BadHeaderCase { "LengthZero", MessageFrame::magicNumber, 0 },
                       BadHeaderCase { "LengthTenMebibytes", MessageFrame::magicNumber, 10485760u },
                       BadHeaderCase { "LengthAllOnes", MessageFrame::magicNumber, 0xFFFFFFFFu }),
    [] (const ::testing::TestParamInfo<BadHeaderCase>& info) { return std::string (info.param.name); });

TEST_F (FramedSocketTest, ReadsAFrameOfTheLargestLength)
{
    const auto payload = patternBytes (MessageFrame::maximumPayloadSize, 3);
    std::thread writer ([&] { sendFrameFromPeer (payload); });

    const auto arrived = events.waitForFrames (1, 60000);
    writer.join();

    ASSERT_TRUE (arrived);
    EXPECT_EQ (events.getFrame (0).getSize(), (size_t)10485759);
    EXPECT_EQ (events.getFrame (0), payload);
}

TEST_F (FramedSocketTest, AssemblesAPayloadThatArrivesInManySmallWrites)
{
    const auto payload = patternBytes (3 * 65536 + 5, 4);
    ASSERT_TRUE (writeAll (*peer, frameHeader (MessageFrame::magicNumber, (juce::uint32)payload.getSize())));

    for (size_t offset = 0; offset < payload.getSize(); offset += 1000)
    {
        const auto size = juce::jmin ((size_t)1000, payload.getSize() - offset);
        ASSERT_TRUE (writeAllToSocket (*peer, static_cast<const char*> (payload.getData()) + offset, size));
    }

    ASSERT_TRUE (events.waitForFrames (1));
    EXPECT_EQ (events.getFrame (0), payload);
}

TEST_F (FramedSocketTest, APeerThatClosesIsReportedOnceAndAnEndedLinkIsNotReportedAgain)
{
    peer.reset();

    ASSERT_TRUE (events.waitForLoss());
    EXPECT_FALSE (client.isConnected());

    client.disconnect();
    EXPECT_EQ (events.getLosses(), 1);
}

TEST_F (FramedSocketTest, APeerThatClosesInsideAFrameEndsTheLinkWithoutDeliveringIt)
{
    ASSERT_TRUE (writeAll (*peer, frameHeader (MessageFrame::magicNumber, 1000)));
    ASSERT_TRUE (writeAll (*peer, patternBytes (10, 5)));
    peer.reset();

    ASSERT_TRUE (events.waitForLoss());
    client.disconnect();
    EXPECT_EQ (events.getNumFrames(), 0u);
    EXPECT_EQ (events.getLosses(), 1);
}

TEST_F (FramedSocketTest, APeerThatClosesInsideAHeaderEndsTheLink)
{
    ASSERT_TRUE (writeAll (*peer, patternBytes (5, 6)));
    peer.reset();

    ASSERT_TRUE (events.waitForLoss());
    EXPECT_EQ (events.getLosses(), 1);
}

TEST_F (FramedSocketTest, DisconnectReportsTheLossOnceOnTheCallingThreadEvenWhileAFrameIsHalfRead)
{
    ASSERT_TRUE (writeAll (*peer, frameHeader (MessageFrame::magicNumber, 1000)));
    ASSERT_TRUE (writeAll (*peer, patternBytes (10, 7)));

    // The reading thread is now blocked inside the payload; disconnect must still stop it.
    client.disconnect();
    EXPECT_EQ (events.getLosses(), 1);
    EXPECT_FALSE (client.isConnected());

    peer.reset();
    client.disconnect();
    EXPECT_EQ (events.getLosses(), 1);
    EXPECT_EQ (events.getNumFrames(), 0u);
}

TEST_F (FramedSocketTest, DisconnectWithoutReportTellsNobody)
{
    client.disconnectWithoutReport();
    peer.reset();
    EXPECT_EQ (events.getLosses(), 0);
    EXPECT_FALSE (client.isConnected());
}

TEST_F (FramedSocketTest, SendWritesHeaderAndPayload)
{
    const auto payload = patternBytes (300, 8);
    ASSERT_TRUE (client.sendFrame (payload.getData(), payload.getSize()));

    EXPECT_EQ (readExactly (*peer, 8), frameHeader (MessageFrame::magicNumber, 300));
    EXPECT_EQ (readExactly (*peer, 300), payload);
}

TEST_F (FramedSocketTest, RefusesToSendPayloadsNoFrameCanCarry)
{
    const char byte = 1;
    EXPECT_FALSE (client.sendFrame (&byte, 0));

    juce::HeapBlock<char> tooLarge ((size_t)MessageFrame::maximumPayloadSize + 1, true);
    EXPECT_FALSE (client.sendFrame (tooLarge.get(), (size_t)MessageFrame::maximumPayloadSize + 1));
}

TEST_F (FramedSocketTest, SendRawWritesTheBytesAsTheyAre)
{
    const auto bytes = patternBytes (5, 9);
    ASSERT_TRUE (client.sendRaw (bytes.getData(), bytes.getSize()));
    EXPECT_EQ (readExactly (*peer, 5), bytes);
}

/** Sender and index in the first 8 bytes, then a pattern that follows from them. */
juce::MemoryBlock taggedPayload (int sender, int index)
{
    // Sizes on both sides of the reused send buffer.
    const auto size = (size_t)(8 + (index * 7919 + sender * 104729) % 140000);
    auto payload = patternBytes (size, sender * 1000 + index);
    auto* bytes = static_cast<juce::uint8*> (payload.getData());
    std::memcpy (bytes, &sender, 4);
    std::memcpy (bytes + 4, &index, 4);
    return payload;
}

TEST_F (FramedSocketTest, FramesFromSeveralThreadsNeverInterleave)
{
    constexpr int threads = 4, framesPerThread = 60;
    std::vector<std::thread> senders;
    std::atomic<int> failedSends { 0 };

    for (int t = 0; t < threads; ++t)
        senders.emplace_back (
            [&, t]
            {
                for (int i = 0; i < framesPerThread; ++i)
                {
                    const auto payload = taggedPayload (t, i);

                    if (! client.sendFrame (payload.getData(), payload.getSize()))
                        ++failedSends;
                }
            });

    std::vector<int> nextIndex (threads, 0);

    for (int frame = 0; frame < threads * framesPerThread; ++frame)
    {
        const auto header = readExactly (*peer, 8);
        ASSERT_EQ (header.getSize(), 8u);
        juce::uint32 length = 0;
        ASSERT_EQ (MessageFrame::checkHeader (header.getData(), length), MessageFrame::HeaderStatus::valid);

        const auto payload = readExactly (*peer, length);
        ASSERT_EQ (payload.getSize(), (size_t)length);
        ASSERT_GE (length, 8u);

        int sender = -1, index = -1;
        std::memcpy (&sender, payload.getData(), 4);
        std::memcpy (&index, static_cast<const char*> (payload.getData()) + 4, 4);
        ASSERT_TRUE (sender >= 0 && sender < threads) << "frame " << frame << " is mixed";

        // Whole, and in each sender's order.
        EXPECT_EQ (index, nextIndex[(size_t)sender]++);
        ASSERT_TRUE (payload == taggedPayload (sender, index)) << "frame " << frame << " is mixed";
    }

    for (auto& s : senders)
        s.join();

    EXPECT_EQ (failedSends.load(), 0);
}

/** Sends frames of a mebibyte to a peer that never reads, until a send blocks (or fails). */
class BlockedSender
{
public:
    explicit BlockedSender (FramedSocket& s)
        : socket (s)
        , thread ([this] { run(); })
    {
    }

    ~BlockedSender()
    {
        thread.join();
    }

    /** True once no send has completed for a while: the peer's and this end's buffers are full. */
    bool waitUntilBlocked()
    {
        for (int lastCount = -1, still = 0; still < 5; juce::Thread::sleep (100))
        {
            if (finished)
                return false;

            const auto count = sent.load();
            still = count == lastCount ? still + 1 : 0;
            lastCount = count;
        }

        return true;
    }

    /** True once the sends have ended (a send that fails returns to the loop after the link has let it go). */
    bool waitUntilFinished (int timeoutMs)
    {
        for (const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs; ! finished;
             juce::Thread::sleep (5))
            if (juce::Time::getMillisecondCounter() > end)
                return false;

        return true;
    }

    bool lastSendFailed() const noexcept
    {
        return failed;
    }

private:
    void run()
    {
        const auto frame = patternBytes (1 << 20, 15);

        while (socket.sendFrame (frame.getData(), frame.getSize()))
            ++sent;

        failed = true;
        finished = true;
    }

    FramedSocket& socket;
    std::atomic<int> sent { 0 };
    std::atomic<bool> failed { false }, finished { false };
    std::thread thread;
};

TEST_F (FramedSocketTest, DisconnectEndsASendBlockedAgainstAPeerThatDoesNotRead)
{
    {
        BlockedSender sender (client);
        ASSERT_TRUE (sender.waitUntilBlocked()) << "the sends never filled the buffers";

        juce::WaitableEvent disconnected;
        std::thread closer (
            [&]
            {
                client.disconnect();
                disconnected.signal();
            });

        const auto returned = disconnected.wait (10000);
        EXPECT_TRUE (returned) << "disconnect() hangs while a send is blocked";

        if (! returned)
            peer.reset(); // frees the stuck threads, so the failure is reported instead of a hang

        closer.join();
        EXPECT_TRUE (sender.waitUntilFinished (10000)) << "the blocked send outlives the disconnect";
        EXPECT_TRUE (sender.lastSendFailed());
    }

    EXPECT_EQ (events.getLosses(), 1);
    EXPECT_FALSE (client.isConnected());

    const char byte = 1;
    EXPECT_FALSE (client.sendFrame (&byte, 1));
}

TEST_F (FramedSocketTest, APeerThatClosesWhileASendIsBlockedEndsTheLinkAndTheSend)
{
    {
        BlockedSender sender (client);
        ASSERT_TRUE (sender.waitUntilBlocked()) << "the sends never filled the buffers";
        peer.reset();

        ASSERT_TRUE (events.waitForLoss());
    }

    EXPECT_EQ (events.getLosses(), 1);
    EXPECT_FALSE (client.isConnected());
}

TEST_F (FramedSocketTest, CutsFramesThatArriveTogetherAndFramesSplitAcrossWrites)
{
    // Three frames and a bad header in one write, then a fourth frame split in the middle of its header
    // and of its payload.
    const juce::MemoryBlock payloads[] = { patternBytes (1, 16), patternBytes (200, 17), patternBytes (70000, 18),
                                           patternBytes (300, 19) };
    juce::MemoryBlock together;

    for (int i = 0; i < 3; ++i)
    {
        together.append (frameHeader (MessageFrame::magicNumber, (juce::uint32)payloads[i].getSize()).getData(), 8);
        together.append (payloads[i].getData(), payloads[i].getSize());

        if (i == 1)
            together.append (frameHeader (MessageFrame::magicNumber, 0).getData(), 8);
    }

    ASSERT_TRUE (writeAll (*peer, together));

    const auto header = frameHeader (MessageFrame::magicNumber, 300);
    const auto* last = static_cast<const char*> (payloads[3].getData());
    ASSERT_TRUE (writeAllToSocket (*peer, header.getData(), 3));
    juce::Thread::sleep (20);
    ASSERT_TRUE (writeAllToSocket (*peer, static_cast<const char*> (header.getData()) + 3, 5));
    ASSERT_TRUE (writeAllToSocket (*peer, last, 100));
    juce::Thread::sleep (20);
    ASSERT_TRUE (writeAllToSocket (*peer, last + 100, 200));

    ASSERT_TRUE (events.waitForFrames (4));
    EXPECT_EQ (events.getNumFrames(), 4u);

    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ (events.getFrame (i), payloads[i]) << "frame " << i;

    EXPECT_EQ (events.getLosses(), 0);
}

TEST_F (FramedSocketTest, AListenerMayDisconnectFromInsideItsCallback)
{
    events.onFrame = [this] (const juce::MemoryBlock&) { client.disconnect(); };

    // Both frames in one write, so the second has arrived when the first's callback ends the link (a write
    // after that would meet a closed socket).
    juce::MemoryBlock twoFrames;

    for (const auto& payload : { patternBytes (10, 10), patternBytes (10, 11) })
    {
        twoFrames.append (frameHeader (MessageFrame::magicNumber, (juce::uint32)payload.getSize()).getData(),
                          MessageFrame::headerSize);
        twoFrames.append (payload.getData(), payload.getSize());
    }

    ASSERT_TRUE (writeAll (*peer, twoFrames));

    ASSERT_TRUE (events.waitForLoss());
    client.disconnect(); // joins the reading thread
    EXPECT_EQ (events.getNumFrames(), 1u);
    EXPECT_EQ (events.getLosses(), 1);
}

TEST_F (FramedSocketTest, ConnectsAgainAfterALoss)
{
    peer.reset();
    ASSERT_TRUE (events.waitForLoss());

    ASSERT_TRUE (client.connectTo ("127.0.0.1", server.getPort(), 2000));
    peer = server.accept();
    ASSERT_NE (peer, nullptr);

    const auto payload = patternBytes (64, 12);
    sendFrameFromPeer (payload);
    ASSERT_TRUE (events.waitForFrames (1));
    EXPECT_EQ (events.getFrame (0), payload);
    EXPECT_EQ (events.getConnects(), 2);
}

/** A caller that waits while reading. The reading thread is first held inside the delivery of a frame
    from the peer, and a caller starts waiting meanwhile: the reading thread reads again only once no
    caller waits, so once it is let go the caller is the one that reads what comes next. */
class FramedSocketWaitTest : public FramedSocketTest
{
protected:
    void TearDown() override
    {
        release.signal();

        if (caller.joinable())
            caller.join();
    }

    void holdTheReadingThread()
    {
        events.onFrame = [this] (const juce::MemoryBlock&)
        {
            if (readingThread == nullptr)
            {
                readingThread = juce::Thread::getCurrentThreadId();
                held.signal();
                release.wait (20000);
                return;
            }

            if (onLaterFrame)
                onLaterFrame();
        };

        sendFrameFromPeer (patternBytes (16, 40));
        ASSERT_TRUE (held.wait (20000));
    }

    /** Starts a caller that waits until the listener has the given number of frames; returns once the
        caller is inside its wait. */
    void startCaller (size_t frames, int timeoutMs)
    {
        caller = std::thread (
            [this, frames, timeoutMs]
            {
                callerThread = juce::Thread::getCurrentThreadId();
                outcome = client.waitWhileReading (
                    [this, frames]
                    {
                        inside.signal();
                        return events.getNumFrames() >= frames;
                    },
                    timeoutMs);
                returned.signal();
            });

        ASSERT_TRUE (inside.wait (20000));
    }

    /** Waits for the caller to return (false if it hangs: the link is then torn down so the test ends). */
    bool callerReturns()
    {
        const auto hasReturned = returned.wait (10000);

        if (! hasReturned)
            peer.reset();

        caller.join();
        return hasReturned;
    }

    std::atomic<juce::Thread::ThreadID> readingThread { nullptr }, callerThread { nullptr };
    std::atomic<FramedSocket::WaitOutcome> outcome { FramedSocket::WaitOutcome::done };
    std::function<void()> onLaterFrame;
    juce::WaitableEvent held, release, inside, returned;
    std::thread caller;
};

TEST_F (FramedSocketWaitTest, AWaitingCallerReadsItsAnswerItselfAndThenTheReadingThreadReadsAgain)
{
    holdTheReadingThread();
    startCaller (2, 20000);
    const auto answer = patternBytes (236, 41);
    sendFrameFromPeer (answer);
    release.signal();

    ASSERT_TRUE (callerReturns());
    EXPECT_EQ (outcome.load(), FramedSocket::WaitOutcome::done);
    ASSERT_EQ (events.getNumFrames(), 2u);
    EXPECT_EQ (events.getFrame (1), answer);
    EXPECT_EQ (events.getFrameThread (1), callerThread.load()) << "the answer was read by the reading thread";

    const auto later = patternBytes (50, 42);
    sendFrameFromPeer (later);
    ASSERT_TRUE (events.waitForFrames (3));
    EXPECT_EQ (events.getFrame (2), later);
    EXPECT_EQ (events.getFrameThread (2), readingThread.load());
    EXPECT_EQ (events.getLosses(), 0);
}

TEST_F (FramedSocketWaitTest, ACallerWhoseTimeRunsOutHandsTheReadingBackAndLaterFramesAreStillDelivered)
{
    holdTheReadingThread();
    startCaller (2, 100);
    release.signal();

    ASSERT_TRUE (callerReturns());
    EXPECT_EQ (outcome.load(), FramedSocket::WaitOutcome::timedOut);

    const auto later = patternBytes (50, 43);
    sendFrameFromPeer (later);
    ASSERT_TRUE (events.waitForFrames (2));
    EXPECT_EQ (events.getFrame (1), later);
    EXPECT_EQ (events.getFrameThread (1), readingThread.load());
    EXPECT_TRUE (client.isConnected());
}

TEST_F (FramedSocketTest, ACallerReadsItsAnswerAndTheFramesBeforeItWithoutWakingTheReadingThread)
{
    constexpr int rounds = 10;
    const auto wakeUpsBefore = client.getReadingThreadWakeUps();
    const auto callerThread = juce::Thread::getCurrentThreadId();
    std::vector<juce::MemoryBlock> sent;

    for (int round = 0; round < rounds; ++round)
    {
        // An event, then the answer: in one write every other round, else in two.
        const auto event = patternBytes (60, 2 * round);
        const auto answer = patternBytes (236, 2 * round + 1);
        sent.push_back (event);
        sent.push_back (answer);
        bool answerSent = false;

        const auto outcome = client.waitWhileReading (
            [&]
            {
                // Sent once the caller is inside its wait, as a request's answer comes.
                if (! answerSent)
                {
                    answerSent = true;
                    juce::MemoryBlock first, second;
                    appendFrame (first, event);
                    appendFrame (round % 2 == 0 ? first : second, answer);
                    EXPECT_TRUE (writeAll (*peer, first));

                    if (! second.isEmpty())
                    {
                        EXPECT_TRUE (writeAll (*peer, second));
                    }

                    // Left pending for a while, so that a reading thread still watching the socket wakes.
                    juce::Thread::sleep (10);
                }

                return events.hasFrame (answer);
            },
            20000);

        ASSERT_EQ (outcome, FramedSocket::WaitOutcome::done) << "round " << round;
    }

    ASSERT_EQ (events.getNumFrames(), sent.size());

    for (size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ (events.getFrame (i), sent[i]) << "frame " << i;
        EXPECT_EQ (events.getFrameThread (i), callerThread) << "frame " << i;
    }

    EXPECT_EQ (client.getReadingThreadWakeUps(), wakeUpsBefore) << "the reading thread was woken for a caller's bytes";

    // With no caller waiting, the reading thread reads again.
    const auto later = patternBytes (50, 99);
    sendFrameFromPeer (later);
    ASSERT_TRUE (events.waitForFrames (sent.size() + 1));
    EXPECT_EQ (events.getFrame (sent.size()), later);
    EXPECT_NE (events.getFrameThread (sent.size()), callerThread);
    EXPECT_GT (client.getReadingThreadWakeUps(), wakeUpsBefore);
    EXPECT_EQ (events.getLosses(), 0);
}

#if JUCE_LINUX
/** The times the calling thread has slept (given up its processor of its own accord). */
long timesThisThreadSlept()
{
    rusage usage {};
    return ::getrusage (RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : -1;
}

TEST_F (FramedSocketTest, ACallerLooksForItsAnswerWithoutSleepingForAsLongAsItsLookLasts)
{
    client.setAnswerLookout (std::chrono::seconds (20));
    const auto answer = patternBytes (236, 7);
    std::thread answering (
        [&]
        {
            juce::Thread::sleep (50);
            sendFrameFromPeer (answer);
        });

    const auto sleptBefore = timesThisThreadSlept();
    const auto outcome = client.waitWhileReading ([&] { return events.hasFrame (answer); }, 20000);
    const auto sleptAfter = timesThisThreadSlept();
    answering.join();

    ASSERT_EQ (outcome, FramedSocket::WaitOutcome::done);
    EXPECT_EQ (events.getFrameThread (0), juce::Thread::getCurrentThreadId());
    ASSERT_GE (sleptBefore, 0);
    EXPECT_EQ (sleptAfter, sleptBefore) << "the caller slept while its answer was on the way";

    // A wait with no look sleeps until the bytes come.
    client.setAnswerLookout (std::chrono::microseconds (0));
    const auto later = patternBytes (236, 8);
    answering = std::thread (
        [&]
        {
            juce::Thread::sleep (50);
            sendFrameFromPeer (later);
        });

    ASSERT_EQ (client.waitWhileReading ([&] { return events.hasFrame (later); }, 20000),
               FramedSocket::WaitOutcome::done);
    EXPECT_GT (timesThisThreadSlept(), sleptAfter);
    answering.join();
}

TEST (FramedSocketLookout, NoneWhereTheThreadMayRunOnOneProcessorOnly)
{
    cpu_set_t allowed;
    ASSERT_EQ (::sched_getaffinity (0, sizeof (allowed), &allowed), 0);

    cpu_set_t one;
    CPU_ZERO (&one);

    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    {
        if (CPU_ISSET (cpu, &allowed))
        {
            CPU_SET (cpu, &one);
            break;
        }
    }

    RecordingFrameListener events;
    ASSERT_EQ (::sched_setaffinity (0, sizeof (one), &one), 0);
    const auto onOne = std::make_unique<FramedSocket> (events, "pinned");
    ASSERT_EQ (::sched_setaffinity (0, sizeof (allowed), &allowed), 0);
    EXPECT_EQ (onOne->getAnswerLookout().count(), 0);

    if (CPU_COUNT (&allowed) > 1)
    {
        EXPECT_EQ (FramedSocket (events, "free").getAnswerLookout(), FramedSocket::defaultAnswerLookout);
    }
}
#endif

TEST_F (FramedSocketTest, AnAnswerThatComesBeforeTheCallerWaitsIsLeftForTheCallerThatBeganItsWait)
{
    const auto callerThread = juce::Thread::getCurrentThreadId();
    const auto early = patternBytes (236, 1), answer = patternBytes (236, 2), later = patternBytes (50, 3);

    // Without a begun wait, an answer quicker than the caller's wait wakes the reading thread.
    auto wakeUpsBefore = client.getReadingThreadWakeUps();
    sendFrameFromPeer (early);
    ASSERT_TRUE (events.waitForFrames (1));
    EXPECT_GT (client.getReadingThreadWakeUps(), wakeUpsBefore);
    EXPECT_NE (events.getFrameThread (0), callerThread);

    // Begun before the request goes out, the wait keeps the answer for the caller, however quick.
    wakeUpsBefore = client.getReadingThreadWakeUps();
    ASSERT_TRUE (client.beginCallerWait());
    sendFrameFromPeer (answer);
    juce::Thread::sleep (20);
    EXPECT_EQ (events.getNumFrames(), 1u);

    const auto outcome = client.waitWhileReading ([&] { return events.hasFrame (answer); }, 20000);
    ASSERT_EQ (outcome, FramedSocket::WaitOutcome::done);
    EXPECT_EQ (events.getFrameThread (1), callerThread);
    EXPECT_EQ (client.getReadingThreadWakeUps(), wakeUpsBefore) << "the reading thread was woken for the answer";

    // The wait ended what was begun: the reading thread reads again.
    sendFrameFromPeer (later);
    ASSERT_TRUE (events.waitForFrames (3));
    EXPECT_EQ (events.getFrame (2), later);
    EXPECT_NE (events.getFrameThread (2), callerThread);
}

TEST_F (FramedSocketTest, ABegunWaitEndsWithoutAWaitAndLetsADisconnectFinish)
{
    // Ended without waiting (the request was never sent): the reading thread has the socket back.
    ASSERT_TRUE (client.beginCallerWait());
    client.endCallerWait();
    const auto first = patternBytes (40, 1);
    sendFrameFromPeer (first);
    ASSERT_TRUE (events.waitForFrames (1));
    EXPECT_NE (events.getFrameThread (0), juce::Thread::getCurrentThreadId());

    // A second begin on the same thread begins nothing more: one end (here the wait's) ends it.
    ASSERT_TRUE (client.beginCallerWait());
    ASSERT_TRUE (client.beginCallerWait());

    // A disconnect from another thread between the begin and the wait waits for the caller, whose wait then
    // finds the link ended at once and lets the disconnect finish.
    juce::WaitableEvent disconnected;
    std::thread closer (
        [&]
        {
            client.disconnect();
            disconnected.signal();
        });

    juce::Thread::sleep (50);
    const auto started = juce::Time::getMillisecondCounter();
    EXPECT_EQ (client.waitWhileReading ([] { return false; }, 20000), FramedSocket::WaitOutcome::linkEnded);
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);

    const auto finished = disconnected.wait (10000);
    EXPECT_TRUE (finished) << "the disconnect still waits for a caller";

    if (! finished)
        client.endCallerWait(); // one place too many: frees the disconnect, so the failure is reported

    closer.join();
    EXPECT_FALSE (client.isConnected());
    EXPECT_FALSE (client.beginCallerWait());
    client.endCallerWait(); // nothing begun: nothing to end
}

TEST_F (FramedSocketTest, APeerResetWhileACallerHoldsTheSocketLeavesTheReadingThreadAsleepUntilTheCallerLeaves)
{
    // The caller has taken the socket out of the reading thread's wait and is not reading yet (its request
    // still going out). A reset then is the caller's to find, or the reading thread's once the caller has
    // left; meanwhile the reading thread must not keep waking for it.
    ASSERT_TRUE (client.beginCallerWait());
    const auto wakeUpsBefore = client.getReadingThreadWakeUps();
    ASSERT_TRUE (resetOnClose (*peer));
    peer.reset();
    juce::Thread::sleep (200);
    EXPECT_LE (client.getReadingThreadWakeUps() - wakeUpsBefore, 1u) << "the reading thread spins on the reset";
    EXPECT_EQ (events.getLosses(), 0);

    client.endCallerWait();
    ASSERT_TRUE (events.waitForLoss());
    EXPECT_FALSE (client.isConnected());
    EXPECT_EQ (events.getLosses(), 1);
}

TEST_F (FramedSocketTest, ABegunWaitIsGivenUpWhileItsSendWaitsSoThatThePeerIsStillRead)
{
    // The peer writes a large frame and reads only once that is written (as a runtime answers on the thread
    // that reads); the caller has begun its wait and sends a large frame too. A begun wait kept while the send
    // waits for room would leave the link unread: the peer's write would never end, nor would it read, and
    // both sends would wait for good.
    constexpr size_t size = 8 * 1024 * 1024;
    const auto toClient = patternBytes (size, 1), toPeer = patternBytes (size, 2);
    juce::MemoryBlock receivedByPeer;

    std::thread peerSide (
        [&]
        {
            juce::MemoryBlock frame;
            appendFrame (frame, toClient);

            if (! writeAll (*peer, frame))
                return;

            const auto header = readExactly (*peer, 8);
            juce::uint32 length = 0;

            if (header.getSize() == 8 &&
                MessageFrame::checkHeader (header.getData(), length) == MessageFrame::HeaderStatus::valid)
                receivedByPeer = readExactly (*peer, length);
        });

    juce::WaitableEvent sendEnded;
    std::atomic<bool> sent { false };
    std::thread caller (
        [&]
        {
            if (client.beginCallerWait())
                sent = client.sendFrame (toPeer.getData(), toPeer.getSize());

            client.endCallerWait();
            sendEnded.signal();
        });

    const auto finished = sendEnded.wait (60000);
    EXPECT_TRUE (finished) << "the send and the peer wait for each other";

    if (! finished)
        client.disconnect(); // wakes the send; the closed link ends the peer's write

    caller.join();
    peerSide.join();

    EXPECT_TRUE (sent);
    EXPECT_TRUE (receivedByPeer == toPeer);
    ASSERT_TRUE (events.waitForFrames (1));
    EXPECT_TRUE (events.getFrame (0) == toClient);
}

TEST_F (FramedSocketTest, AFrameThatArrivesWhileTheLastCallerLeavesIsReadByTheReadingThread)
{
    const auto answer = patternBytes (40, 1), late = patternBytes (40, 2);
    int calls = 0;

    const auto outcome = client.waitWhileReading (
        [&]
        {
            juce::MemoryBlock frame;

            if (++calls == 1)
            {
                appendFrame (frame, answer);
                EXPECT_TRUE (writeAll (*peer, frame));
                return false;
            }

            if (! events.hasFrame (answer))
                return false;

            // The caller has its answer and stops reading; the next frame is on its way meanwhile.
            appendFrame (frame, late);
            EXPECT_TRUE (writeAll (*peer, frame));
            juce::Thread::sleep (50);
            return true;
        },
        20000);

    ASSERT_EQ (outcome, FramedSocket::WaitOutcome::done);
    ASSERT_TRUE (events.waitForFrames (2)) << "a frame pending as the caller left was never read";
    EXPECT_EQ (events.getFrame (1), late);
    EXPECT_NE (events.getFrameThread (1), juce::Thread::getCurrentThreadId());
}

enum class LinkEnd
{
    disconnectOnAnotherThread,
    disconnectInsideACallbackOnTheCallersThread,
    peerCloses,
    peerResets // the caller's read fails
};

struct LinkEndCase
{
    const char* name;
    LinkEnd end;
    std::chrono::microseconds lookout; // how long the caller looks for bytes before it sleeps
};

constexpr std::chrono::microseconds noLook { 0 }, longLook = std::chrono::seconds (60);

class FramedSocketEndWhileACallerReadsTest : public FramedSocketWaitTest,
                                             public ::testing::WithParamInterface<LinkEndCase>
{
};

TEST_P (FramedSocketEndWhileACallerReadsTest, EndsTheWaitAndTheLinkAndTheLossIsReportedOnce)
{
    client.setAnswerLookout (GetParam().lookout);
    holdTheReadingThread();
    startCaller (4, 20000); // never: at most three frames come
    release.signal();
    juce::Thread::sleep (50); // the caller reads by then: looking, or asleep in its wait
    const auto linkEnds = juce::Time::getMillisecondCounter();

    switch (GetParam().end)
    {
        case LinkEnd::disconnectOnAnotherThread:
            client.disconnect();
            break;

        case LinkEnd::disconnectInsideACallbackOnTheCallersThread:
        {
            onLaterFrame = [this] { client.disconnect(); };
            juce::MemoryBlock two;
            appendFrame (two, patternBytes (30, 44));
            appendFrame (two, patternBytes (30, 45));
            ASSERT_TRUE (writeAll (*peer, two));
            break;
        }

        case LinkEnd::peerCloses:
            peer.reset();
            break;

        case LinkEnd::peerResets:
            ASSERT_TRUE (resetOnClose (*peer));
            peer.reset();
            break;
    }

    ASSERT_TRUE (callerReturns()) << "the caller's wait outlives the link";
    EXPECT_LT (juce::Time::getMillisecondCounter() - linkEnds, 5000u) << "the caller's wait outlived the link";
    EXPECT_EQ (outcome.load(), FramedSocket::WaitOutcome::linkEnded);
    ASSERT_TRUE (events.waitForLoss());

    client.disconnect(); // joins the reading thread; the loss is not reported again
    EXPECT_EQ (events.getLosses(), 1);
    EXPECT_FALSE (client.isConnected());

    if (GetParam().end == LinkEnd::disconnectInsideACallbackOnTheCallersThread)
    {
        ASSERT_EQ (events.getNumFrames(), 2u) << "a frame was delivered after the disconnect";
        EXPECT_EQ (events.getFrameThread (1), callerThread.load());
    }
}

INSTANTIATE_TEST_SUITE_P (
    Ends, FramedSocketEndWhileACallerReadsTest,
    ::testing::Values (LinkEndCase { "DisconnectOnAnotherThread", LinkEnd::disconnectOnAnotherThread, noLook },
                       LinkEndCase { "DisconnectInsideACallbackOnTheCallersThread",
                                     LinkEnd::disconnectInsideACallbackOnTheCallersThread, noLook },
                       LinkEndCase { "PeerCloses", LinkEnd::peerCloses, noLook },
                       LinkEndCase { "PeerResets", LinkEnd::peerResets, noLook },
                       // The caller is still looking (far longer than the test waits) when the link ends.
                       LinkEndCase { "DisconnectOnAnotherThreadWhileLooking", LinkEnd::disconnectOnAnotherThread,
                                     longLook },
                       LinkEndCase { "DisconnectInsideACallbackWhileLooking",
                                     LinkEnd::disconnectInsideACallbackOnTheCallersThread, longLook },
                       LinkEndCase { "PeerClosesWhileLooking", LinkEnd::peerCloses, longLook },
                       LinkEndCase { "PeerResetsWhileLooking", LinkEnd::peerResets, longLook }),
    [] (const ::testing::TestParamInfo<LinkEndCase>& info) { return std::string (info.param.name); });

TEST_F (FramedSocketTest, SeveralWaitingCallersEachGetTheirOwnFrameAndFramesStayInOrder)
{
    constexpr int rounds = 40, callers = 3;
    std::vector<juce::MemoryBlock> sent;

    for (int round = 0; round < rounds; ++round)
    {
        std::atomic<int> entered { 0 };
        juce::WaitableEvent allInside;
        std::vector<std::thread> threads;
        std::atomic<int> done { 0 };

        for (int i = 0; i < callers; ++i)
        {
            threads.emplace_back (
                [&, i]
                {
                    const auto mine = patternBytes (40, round * callers + i);
                    bool first = true;

                    const auto outcome = client.waitWhileReading (
                        [&]
                        {
                            if (first && ++entered == callers)
                                allInside.signal();

                            first = false;
                            return events.hasFrame (mine);
                        },
                        20000);

                    if (outcome == FramedSocket::WaitOutcome::done)
                        ++done;
                });
        }

        ASSERT_TRUE (allInside.wait (20000));

        // Answered in the reverse order, every other round in one write.
        juce::MemoryBlock together;

        for (int i = callers; --i >= 0;)
        {
            const auto payload = patternBytes (40, round * callers + i);
            sent.push_back (payload);

            if (round % 2 == 0)
            {
                sendFrameFromPeer (payload);
                continue;
            }

            appendFrame (together, payload);
        }

        if (! together.isEmpty())
        {
            ASSERT_TRUE (writeAll (*peer, together));
        }

        for (auto& t : threads)
            t.join();

        ASSERT_EQ (done.load(), callers) << "round " << round;
    }

    ASSERT_EQ (events.getNumFrames(), sent.size());

    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ (events.getFrame (i), sent[i]) << "frame " << i;

    EXPECT_EQ (events.getLosses(), 0);
}

TEST (FramedSocketConnect, FailsWhenNobodyListens)
{
    int port = 0;

    {
        LoopbackListener closedSoon;
        port = closedSoon.getPort();
    }

    RecordingFrameListener events;
    FramedSocket client (events, "test reader");
    EXPECT_FALSE (client.connectTo ("127.0.0.1", port, 1000));
    EXPECT_FALSE (client.isConnected());
    EXPECT_EQ (events.getConnects(), 0);
    EXPECT_EQ (events.getLosses(), 0);
}

TEST (FramedSocketAdopt, CarriesFramesBothWaysBetweenTwoFramedSockets)
{
    LoopbackListener server;
    RecordingFrameListener clientEvents, serverEvents;
    FramedSocket client (clientEvents, "client"), serverSide (serverEvents, "server");

    ASSERT_TRUE (client.connectTo ("127.0.0.1", server.getPort(), 2000));
    ASSERT_TRUE (serverSide.adopt (server.accept()));

    const auto request = patternBytes (70000, 13), answer = patternBytes (20, 14);
    ASSERT_TRUE (client.sendFrame (request.getData(), request.getSize()));
    ASSERT_TRUE (serverEvents.waitForFrames (1));
    EXPECT_EQ (serverEvents.getFrame (0), request);

    ASSERT_TRUE (serverSide.sendFrame (answer.getData(), answer.getSize()));
    ASSERT_TRUE (clientEvents.waitForFrames (1));
    EXPECT_EQ (clientEvents.getFrame (0), answer);

    serverSide.disconnect();
    ASSERT_TRUE (clientEvents.waitForLoss());
    EXPECT_EQ (serverEvents.getLosses(), 1);
}

TEST (FramedSocketAdopt, RefusesASocketThatIsNotConnected)
{
    RecordingFrameListener events;
    FramedSocket socket (events, "server");
    EXPECT_FALSE (socket.adopt (std::make_unique<juce::StreamingSocket>()));
    EXPECT_FALSE (socket.adopt (nullptr));
    EXPECT_EQ (events.getConnects(), 0);
}
} // namespace
