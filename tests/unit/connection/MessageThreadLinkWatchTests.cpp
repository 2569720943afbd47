// The message thread reading links itself (MessageThreadLinkWatch): against a real loopback peer, with
// this program's main thread as the message thread, pumped by the tests.

#include "ClientTestSupport.h"
#include "LoopbackSupport.h"
#include "protocol/MessageThreadLinkWatch.h"
#include "support/MessageLoop.h"

#include <thread>

#if ! JUCE_WINDOWS
#include <sys/resource.h>
#endif

namespace
{
#if ! JUCE_WINDOWS
/** The processor time the calling thread has used so far, in milliseconds. */
double threadCpuMs()
{
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}
#endif

class MessageThreadLinkWatchTest : public ConnectedFramedSocketTest
{
protected:
    bool pumpUntilFrames (size_t count)
    {
        return pumpMessagesUntil ([&] { return events.getNumFrames() >= count; }, 10000);
    }

    const juce::Thread::ThreadID messageThread = juce::Thread::getCurrentThreadId();
    std::unique_ptr<MessageThreadLinkWatch> watch = std::make_unique<MessageThreadLinkWatch>();
};

TEST_F (MessageThreadLinkWatchTest, AMovedLinkIsReadOnTheMessageThreadAloneWithFramesWholeAndInOrder)
{
    ASSERT_TRUE (watch->isValid());
    ASSERT_TRUE (client.moveReadingToMessageThread());
    const auto wakeUpsBefore = client.getReadingThreadWakeUps();

    // One frame at a time, one that takes several reads, and two in one write.
    std::vector<juce::MemoryBlock> sent;

    for (auto size : { 12, 236, 200000 })
    {
        sent.push_back (patternBytes ((size_t)size, (int)sent.size()));
        sendFrameFromPeer (sent.back());
        ASSERT_TRUE (pumpUntilFrames (sent.size()));
    }

    juce::MemoryBlock both;

    for (auto size : { 70000, 40 })
    {
        sent.push_back (patternBytes ((size_t)size, (int)sent.size()));
        both.append (frameHeader (MessageFrame::magicNumber, (juce::uint32)size).getData(), 8);
        both.append (sent.back().getData(), sent.back().getSize());
    }

    ASSERT_TRUE (writeAll (*peer, both));
    ASSERT_TRUE (pumpUntilFrames (sent.size()));

    ASSERT_EQ (events.getNumFrames(), sent.size());

    for (size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ (events.getFrame (i), sent[i]) << "frame " << i;
        EXPECT_EQ (events.getFrameThread (i), messageThread) << "frame " << i << " was not read on the message thread";
    }

    EXPECT_EQ (client.getReadingThreadWakeUps(), wakeUpsBefore) << "the reading thread was woken as well";
    EXPECT_EQ (events.getLosses(), 0);
}

TEST_F (MessageThreadLinkWatchTest, ACallerOnAnotherThreadReadsItsOwnAnswerAndTheMessageThreadReadsAfterIt)
{
    ASSERT_TRUE (client.moveReadingToMessageThread());
    juce::WaitableEvent begun, go;
    juce::Thread::ThreadID callerThread = nullptr;
    auto outcome = FramedSocket::WaitOutcome::timedOut;

    // The caller begins its wait before its answer comes, as a request does, and reads only later.
    std::thread caller (
        [&]
        {
            callerThread = juce::Thread::getCurrentThreadId();

            if (! client.beginCallerWait())
                return;

            begun.signal();
            go.wait (10000);
            outcome = client.waitWhileReading ([&] { return events.getNumFrames() >= 1; }, 10000);
        });

    ASSERT_TRUE (begun.wait (10000));
    const auto answer = patternBytes (236, 7);
    sendFrameFromPeer (answer);

    // The socket is out of the watch meanwhile: the message thread, running, leaves the answer alone and
    // sleeps rather than being woken for it again and again.
#if ! JUCE_WINDOWS
    const auto cpuBefore = threadCpuMs();
#endif
    pumpMessagesFor (200);
    EXPECT_EQ (events.getNumFrames(), 0u) << "the message thread took the caller's answer";
#if ! JUCE_WINDOWS
    EXPECT_LT (threadCpuMs() - cpuBefore, 100.0) << "the message thread spun on the caller's answer";
#endif
    go.signal();
    caller.join();

    EXPECT_EQ (outcome, FramedSocket::WaitOutcome::done);
    ASSERT_EQ (events.getNumFrames(), 1u);
    EXPECT_EQ (events.getFrame (0), answer);
    EXPECT_EQ (events.getFrameThread (0), callerThread) << "the answer was not read by its caller";

    const auto later = patternBytes (60, 8);
    sendFrameFromPeer (later);
    ASSERT_TRUE (pumpUntilFrames (2));
    EXPECT_EQ (events.getFrame (1), later);
    EXPECT_EQ (events.getFrameThread (1), messageThread) << "the caller did not put the socket back into the watch";
}

TEST_F (MessageThreadLinkWatchTest, ThePeersCloseEndsTheLinkAndLosesNoFrame)
{
    ASSERT_TRUE (client.moveReadingToMessageThread());
    const auto last = patternBytes (90, 9);
    sendFrameFromPeer (last);
    peer.reset();

#if JUCE_WINDOWS
    // The watch's selection replaces the reading thread's here, so the message thread finds the end.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return events.getLosses() > 0; }, 10000));
    const auto finder = messageThread;
#else
    // Not pumped: the reading thread finds the close, reads what came before it and ends the link.
    ASSERT_TRUE (events.waitForLoss (10000)) << "the loss waited for the message thread";
    ASSERT_EQ (events.getNumFrames(), 1u);
    const auto finder = events.getFrameThread (0);
    EXPECT_NE (finder, messageThread);
#endif

    ASSERT_EQ (events.getNumFrames(), 1u);
    EXPECT_EQ (events.getFrame (0), last);
    EXPECT_EQ (events.getFrameThread (0), finder);
    EXPECT_EQ (events.getLosses(), 1);
    EXPECT_FALSE (client.isConnected());
}

TEST_F (MessageThreadLinkWatchTest, WhenTheWatchGoesTheReadingThreadReadsTheLinkAgain)
{
    ASSERT_TRUE (client.moveReadingToMessageThread());
    sendFrameFromPeer (patternBytes (30, 10));
    ASSERT_TRUE (pumpUntilFrames (1));

    watch.reset();
    const auto later = patternBytes (30, 11);
    sendFrameFromPeer (later);

    ASSERT_TRUE (events.waitForFrames (2, 10000)) << "nobody reads the link";
    EXPECT_EQ (events.getFrame (1), later);
    EXPECT_NE (events.getFrameThread (1), messageThread);
    EXPECT_TRUE (client.isConnected());
}

/** A thread that begins a caller's wait on the link and ends it when told, waiting for one more frame. */
class BegunCaller
{
public:
    BegunCaller (FramedSocket& link, RecordingFrameListener& frames)
        : thread (
              [this, &link, &frames]
              {
                  if (! link.beginCallerWait())
                      return;

                  begun.signal();
                  go.wait (10000);
                  const auto expected = frames.getNumFrames() + 1;
                  link.waitWhileReading ([&] { return frames.getNumFrames() >= expected; }, 2000);
              })
    {
    }

    ~BegunCaller()
    {
        finish();
    }

    bool waitUntilBegun()
    {
        return begun.wait (10000);
    }

    void finish()
    {
        go.signal();

        if (thread.joinable())
            thread.join();
    }

private:
    juce::WaitableEvent begun, go;
    std::thread thread;
};

TEST_F (MessageThreadLinkWatchTest, AnAnswerAndThePeersCloseWhileACallerHasTheSocketStillEndTheLink)
{
    ASSERT_TRUE (client.moveReadingToMessageThread());
    BegunCaller caller (client, events);
    ASSERT_TRUE (caller.waitUntilBegun());

    // Answer and close come while the caller has the socket; it reads the answer and leaves, and the end
    // is then found by whoever watches the socket again.
    sendFrameFromPeer (patternBytes (236, 20));
    peer.reset();
    pumpMessagesFor (50);
    caller.finish();

    ASSERT_TRUE (pumpMessagesUntil ([&] { return events.getLosses() > 0; }, 10000)) << "the link's end was lost";
    EXPECT_EQ (events.getNumFrames(), 1u);
    EXPECT_EQ (events.getLosses(), 1);
    EXPECT_FALSE (client.isConnected());
}

TEST_F (MessageThreadLinkWatchTest, WhenTheWatchGoesWhileACallerHasTheSocketTheCallerHandsItToTheReadingThread)
{
    ASSERT_TRUE (client.moveReadingToMessageThread());
    BegunCaller caller (client, events);
    ASSERT_TRUE (caller.waitUntilBegun());

    watch.reset();
    caller.finish(); // times out: nothing was sent

    const auto later = patternBytes (40, 21);
    sendFrameFromPeer (later);
    ASSERT_TRUE (events.waitForFrames (1, 10000)) << "nobody reads the link";
    EXPECT_EQ (events.getFrame (0), later);
    EXPECT_NE (events.getFrameThread (0), messageThread);
}

TEST_F (MessageThreadLinkWatchTest, AListenerMayDisconnectFromInsideItsCallbackOnTheMessageThread)
{
    ASSERT_TRUE (client.moveReadingToMessageThread());
    events.onFrame = [this] (const juce::MemoryBlock&) { client.disconnect(); };

    // Two frames in one read: none is delivered after the disconnect.
    juce::MemoryBlock both;

    for (int i = 0; i < 2; ++i)
    {
        const auto payload = patternBytes (50, 12 + i);
        both.append (frameHeader (MessageFrame::magicNumber, (juce::uint32)payload.getSize()).getData(), 8);
        both.append (payload.getData(), payload.getSize());
    }

    ASSERT_TRUE (writeAll (*peer, both));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return events.getLosses() > 0; }, 10000));
    pumpMessagesFor (50);

    EXPECT_EQ (events.getNumFrames(), 1u);
    EXPECT_EQ (events.getFrameThread (0), messageThread);
    EXPECT_EQ (events.getLosses(), 1);
    EXPECT_FALSE (client.isConnected());
}

TEST_F (MessageThreadLinkWatchTest, ADisconnectOnAnotherThreadWaitsForTheMessageThreadsReadAndEndsTheLink)
{
    ASSERT_TRUE (client.moveReadingToMessageThread());
    juce::WaitableEvent inside, release;
    events.onFrame = [&] (const juce::MemoryBlock&)
    {
        inside.signal();
        release.wait (10000);
    };

    std::atomic<bool> disconnected { false };
    std::thread disconnecting (
        [&]
        {
            if (! inside.wait (10000))
                return;

            std::thread releasing (
                [&]
                {
                    juce::Thread::sleep (50);
                    release.signal();
                });

            client.disconnect();
            disconnected = true;
            releasing.join();
        });

    sendFrameFromPeer (patternBytes (30, 22));
    sendFrameFromPeer (patternBytes (30, 23));
    EXPECT_TRUE (pumpMessagesUntil ([&] { return disconnected.load(); }, 10000)) << "the disconnect did not end";
    disconnecting.join();

    EXPECT_EQ (events.getNumFrames(), 1u) << "a frame was delivered after the disconnect";
    EXPECT_EQ (events.getFrameThread (0), messageThread);
    EXPECT_EQ (events.getLosses(), 1);
    EXPECT_FALSE (client.isConnected());
}

/** A message that notes its name, and whether a frame's callback was running when it ran. */
class NotingMessage final : public juce::CallbackMessage
{
public:
    NotingMessage (juce::StringArray& notesToUse, const bool& insideCallbackToUse, const juce::String& nameToUse)
        : notes (notesToUse)
        , insideCallback (insideCallbackToUse)
        , name (nameToUse)
    {
    }

    void messageCallback() override
    {
        notes.add (name + (insideCallback ? " (inside the read)" : ""));
    }

private:
    juce::StringArray& notes;
    const bool& insideCallback;
    const juce::String name;
};

TEST_F (MessageThreadLinkWatchTest, WhatAFramesCallbackKeepsRunsWhenTheReadEndsInOrderAndBeforeTheQueue)
{
    ASSERT_TRUE (client.moveReadingToMessageThread());

    juce::StringArray notes; // the message thread's alone
    bool insideCallback = false;
    std::atomic<bool> keptOnAnotherThread { true };
    int frameIndex = 0;

    events.onFrame = [&] (const juce::MemoryBlock&)
    {
        insideCallback = true;
        const auto index = juce::String (frameIndex++);
        (new NotingMessage (notes, insideCallback, "queued " + index))->post();
        EXPECT_TRUE (
            MessageThreadLinkWatch::runAfterThisRead (new NotingMessage (notes, insideCallback, "kept " + index)));
        insideCallback = false;
    };

    // Both frames in one write: one read delivers both.
    juce::MemoryBlock both;

    for (int i = 0; i < 2; ++i)
    {
        const auto payload = patternBytes (40, i);
        both.append (frameHeader (MessageFrame::magicNumber, (juce::uint32)payload.getSize()).getData(), 8);
        both.append (payload.getData(), payload.getSize());
    }

    ASSERT_TRUE (writeAll (*peer, both));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return notes.size() == 4; }, 10000)) << notes.joinIntoString (", ");
    EXPECT_EQ (notes, juce::StringArray ({ "kept 0", "kept 1", "queued 0", "queued 1" }));

    // Outside a read, and on any other thread, nothing is kept.
    EXPECT_FALSE (MessageThreadLinkWatch::runAfterThisRead (new NotingMessage (notes, insideCallback, "outside")));
    std::thread other (
        [&]
        {
            keptOnAnotherThread =
                MessageThreadLinkWatch::runAfterThisRead (new NotingMessage (notes, insideCallback, "other thread"));
        });
    other.join();
    EXPECT_FALSE (keptOnAnotherThread.load());
    pumpMessagesFor (20);
    EXPECT_EQ (notes.size(), 4);
}

/** The client's own link, through the message thread: requests answered on any thread, events, the loss. */
class WatchedClientTest : public ConnectedClientTest
{
protected:
    MessageThreadLinkWatch watch; // before the base class's SetUp connects
};

TEST_F (WatchedClientTest, RequestsOnEveryThreadEventsAndTheLossStillWork)
{
    peer.answer ("IsLoggedIn", "TRUE");
    EXPECT_TRUE (api->IsLoggedIn());

    std::atomic<bool> answered { false }, fromOtherThread { false };
    std::thread other (
        [&]
        {
            fromOtherThread = api->IsLoggedIn();
            answered = true;
        });

    EXPECT_TRUE (pumpMessagesUntil ([&] { return answered.load(); }, 10000));
    other.join();
    EXPECT_TRUE (fromOtherThread.load());

    ASSERT_TRUE (peer.sendEvent ("OnError [string:E42] [string:went wrong]"));
    EXPECT_TRUE (waitForJournal ("OnError E42 went wrong"));

    peer.dropClient();
    EXPECT_TRUE (waitForJournal ("OnClientDisconnected"));
}

TEST_F (WatchedClientTest, EventsKeepTheLinksOrderWhenAListenerRunsTheLoopAfterAnotherThreadReadTheNext)
{
    // Two events in one write, read by the message thread in one turn. The first one's listener has a
    // caller on another thread read a third event with its answer, then runs the loop: the third, which
    // that caller posted, must not overtake the second.
    peer.answer ("IsLoggedIn", "TRUE");
    bool firstSeen = false;

    listener.onCallStatus = [&]
    {
        if (std::exchange (firstSeen, true))
            return;

        ASSERT_TRUE (peer.sendEvent ("OnCallStatusChange [uint:3] [string:c3] [string:d]"));
        std::thread caller ([&] { EXPECT_TRUE (api->IsLoggedIn()); });
        caller.join();
        pumpMessagesFor (50);
    };

    juce::MemoryBlock both;

    for (const auto* text :
         { "OnCallStatusChange [uint:1] [string:c1] [string:d]", "OnCallStatusChange [uint:2] [string:c2] [string:d]" })
    {
        const auto payload = peer.protect (text);
        both.append (frameHeader (MessageFrame::magicNumber, (juce::uint32)payload.getSize()).getData(), 8);
        both.append (payload.getData(), payload.getSize());
    }

    ASSERT_TRUE (peer.sendRaw (both));
    ASSERT_TRUE (waitForJournal ("OnCallStatusChange 3 c3 d"));
    pumpMessagesFor (20);
    EXPECT_EQ (journalSnapshot().joinIntoString (", "),
               juce::String ("OnCallStatusChange 1 c1 d, OnCallStatusChange 2 c2 d, OnCallStatusChange 3 c3 d"));
}

TEST_F (WatchedClientTest, AnEventTheMessageThreadReadsWaitsBehindThoseAnotherThreadReadBeforeIt)
{
    // While the message thread is busy, a caller on another thread reads two events with its answer and
    // posts them; the next event is the message thread's own, and its loop may read it before it turns
    // to the queue (on Windows the socket's report of the first event waits ahead of the posted ones).
    peer.answer ("IsLoggedIn", "TRUE");
    ASSERT_TRUE (peer.sendEvent ("OnCallStatusChange [uint:1] [string:c1] [string:d]"));
    ASSERT_TRUE (peer.sendEvent ("OnCallStatusChange [uint:2] [string:c2] [string:d]"));
    std::thread caller ([&] { EXPECT_TRUE (api->IsLoggedIn()); });
    caller.join();
    ASSERT_TRUE (peer.sendEvent ("OnCallStatusChange [uint:3] [string:c3] [string:d]"));
    juce::Thread::sleep (50); // it has arrived before the loop runs

    ASSERT_TRUE (waitForJournal ("OnCallStatusChange 3 c3 d"));
    pumpMessagesFor (20);
    EXPECT_EQ (journalSnapshot().joinIntoString (", "),
               juce::String ("OnCallStatusChange 1 c1 d, OnCallStatusChange 2 c2 d, OnCallStatusChange 3 c3 d"));
}
} // namespace
