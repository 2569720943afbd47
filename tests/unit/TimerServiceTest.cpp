// The library's timer thread: callbacks on the message thread, one per interval, stop and
// restart from inside a callback, and the counters that page diagnostics log.

#include <gtest/gtest.h>
#include "client/ServiceTimer.h"
#include "client/TimerService.h"
#include "support/MessageLoop.h"

#include <atomic>
#include <limits>
#include <thread>

namespace
{
struct TestTimer final : ServiceTimer
{
    std::function<void (TestTimer&)> onTick;
    int ticks = 0;
    bool alwaysOnMessageThread = true;
    juce::Array<double> tickTimes; // milliseconds

    // Stopped here, while the whole object still exists: a stop waits for a running callback.
    ~TestTimer() override
    {
        stopTimer();
    }

    void startTimer (int intervalMilliseconds)
    {
        startTime = juce::Time::getMillisecondCounterHiRes();
        ServiceTimer::startTimer (intervalMilliseconds);
    }

    /** Milliseconds from the (latest) start to the first callback. */
    double firstDelay() const
    {
        return tickTimes.isEmpty() ? -1.0 : tickTimes[0] - startTime;
    }

    double startTime = 0;

    void timerCallback() override
    {
        alwaysOnMessageThread = alwaysOnMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
        ++ticks;
        tickTimes.add (juce::Time::getMillisecondCounterHiRes());
        if (onTick)
            onTick (*this);
    }

    /** The shortest time between two callbacks so far. */
    double shortestGap() const
    {
        auto shortest = std::numeric_limits<double>::max();
        for (int i = 1; i < tickTimes.size(); ++i)
            shortest = juce::jmin (shortest, tickTimes[i] - tickTimes[i - 1]);
        return shortest;
    }
};

// The millisecond counter may stand a little behind the high-resolution clock the gaps are taken with.
constexpr double clockSlackMs = 1.5;
} // namespace

TEST (TimerService, CallbacksRunOnTheMessageThreadAndStopWhenAsked)
{
    TestTimer timer;
    timer.onTick = [] (TestTimer& t)
    {
        if (t.ticks == 3)
            t.stopTimer();
    };
    timer.startTimer (10);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! timer.isTimerRunning(); }, 5000));
    pumpMessagesFor (50);
    EXPECT_EQ (timer.ticks, 3);
    EXPECT_TRUE (timer.alwaysOnMessageThread);
    EXPECT_GE (timer.firstDelay(), 10 - clockSlackMs) << "the first callback came before its interval had passed";
    EXPECT_GE (timer.shortestGap(), 10 - clockSlackMs) << "a callback came before its interval had passed";
}

TEST (TimerService, RestartFromTheCallbackSchedulesExactlyOneNextTick)
{
    TestTimer timer;
    juce::Array<int> intervals;
    timer.onTick = [&] (TestTimer& t)
    {
        t.stopTimer();
        if (t.ticks < 3)
            t.startTimer (t.ticks == 1 ? 1 : 30);
        intervals.add (t.getTimerInterval());
    };
    timer.startTimer (1);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return timer.ticks == 3; }, 5000));
    pumpMessagesFor (80);
    EXPECT_EQ (timer.ticks, 3);
    EXPECT_EQ (intervals, juce::Array<int> ({ 1, 30, 0 }));
    ASSERT_EQ (timer.tickTimes.size(), 3);
    EXPECT_GE (timer.tickTimes[2] - timer.tickTimes[1], 30 - clockSlackMs) << "the restart's interval was not kept";
}

TEST (TimerService, AShortIntervalTicksManyTimesWhileALongOneTicksOnce)
{
    TestTimer fast, slow;
    int fastTicksWhenSlowTicked = -1;
    slow.onTick = [&] (TestTimer& t)
    {
        fastTicksWhenSlowTicked = fast.ticks;
        t.stopTimer();
    };

    slow.startTimer (300);
    fast.startTimer (10);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return fastTicksWhenSlowTicked >= 0; }, 10000));
    fast.stopTimer();

    // About 30; a service that ignored the intervals would give both the same count.
    EXPECT_GE (fastTicksWhenSlowTicked, 5);
    EXPECT_LE (fastTicksWhenSlowTicked, 30);
    EXPECT_GE (slow.firstDelay(), 300 - clockSlackMs) << "the long interval was cut short";
    EXPECT_GE (fast.firstDelay(), 10 - clockSlackMs);
}

TEST (TimerService, ATimerDeletedByAnotherCallbackIsNotCalled)
{
    // Two timers due in the same pass, each deleting the other from its callback: whichever is called
    // first, the other must not be called after it has gone. The calls are counted outside the timers.
    std::unique_ptr<TestTimer> timers[2] { std::make_unique<TestTimer>(), std::make_unique<TestTimer>() };
    int calls[2] = { 0, 0 };

    for (int i = 0; i < 2; ++i)
    {
        timers[i]->onTick = [&timers, &calls, i] (TestTimer& t)
        {
            ++calls[i];
            timers[1 - i].reset();
            t.stopTimer();
        };
    }

    timers[0]->startTimer (5);
    timers[1]->startTimer (5);
    juce::Thread::sleep (40); // both fall due while the message thread is busy here

    ASSERT_TRUE (pumpMessagesUntil ([&] { return timers[0] == nullptr || timers[1] == nullptr; }, 5000));
    pumpMessagesFor (30);
    EXPECT_EQ (calls[0] + calls[1], 1) << "a deleted timer was called";
    EXPECT_TRUE (timers[0] == nullptr ? calls[1] == 1 : calls[0] == 1) << "the deleting timer was not the one called";
}

//==============================================================================
// A timer's callback runs on the message thread while another thread stops or destroys the timer.

TEST (TimerServiceThreadTests, ADestroyOnAnotherThreadWaitsForTheRunningCallback)
{
    auto timer = std::make_unique<TestTimer>();
    juce::WaitableEvent entered;
    std::atomic<bool> callbackEnded { false }, endedBeforeDestroyReturned { false }, destroyed { false };

    timer->onTick = [&] (TestTimer& t)
    {
        t.stopTimer(); // once is enough
        entered.signal();
        juce::Thread::sleep (100);
        t.ticks += 100; // still its own object: the destroying thread waits
        callbackEnded = true;
    };

    timer->startTimer (1);
    std::thread other (
        [&]
        {
            if (! entered.wait (10000))
                return;

            timer.reset();
            endedBeforeDestroyReturned = callbackEnded.load();
            destroyed = true;
        });

    EXPECT_TRUE (pumpMessagesUntil ([&] { return destroyed.load(); }, 10000));
    other.join();
    EXPECT_TRUE (endedBeforeDestroyReturned) << "the timer was destroyed while its callback ran";
}

TEST (TimerService, CountersAdvanceWhileTimersRun)
{
    TestTimer timer;
    timer.startTimer (5);
    pumpMessagesUntil ([&] { return timer.ticks >= 1; }, 5000);
    const auto before = TimerService::getCounters();

    pumpMessagesUntil ([&] { return timer.ticks >= 6; }, 5000);
    const auto after = TimerService::getCounters();
    timer.stopTimer();

    EXPECT_GE (after.events - before.events, 4u); // one message per due pass, at least one per tick here
    EXPECT_GT (after.ticks, before.ticks);
    EXPECT_GE (after.state, (int)TimerService::threadStarted);
    EXPECT_LE (after.state, (int)TimerService::sleeping);
}

TEST (TimerService, AStopFromAnotherThreadAlsoCancelsTheRestartOfTheCallbackItWaitedFor)
{
    // The callback restarts its own timer at its end, as the connection timer's ticks do.
    TestTimer timer;
    std::atomic<bool> entered { false };
    timer.onTick = [&entered] (TestTimer& t)
    {
        entered = true;
        juce::Thread::sleep (100);
        t.ServiceTimer::startTimer (1);
    };
    timer.startTimer (1);

    std::atomic<bool> stopped { false }, runningAfterStop { true };
    std::atomic<int> ticksAtStop { -1 };

    std::thread stopper (
        [&]
        {
            while (! entered)
                juce::Thread::sleep (1);

            timer.stopTimer(); // waits for the running callback
            runningAfterStop = timer.isTimerRunning();
            ticksAtStop = timer.ticks;
            stopped = true;
        });

    const auto stopReturned = pumpMessagesUntil ([&] { return stopped.load(); }, 5000);
    stopper.join();
    ASSERT_TRUE (stopReturned);

    pumpMessagesFor (200);
    EXPECT_FALSE (runningAfterStop) << "the restart made by the callback survived the stop";
    EXPECT_FALSE (timer.isTimerRunning());
    EXPECT_EQ (timer.ticks, ticksAtStop.load()) << "callbacks came after the stop had returned";

    // A later start works as before.
    timer.onTick = [] (TestTimer& t) { t.stopTimer(); };
    const auto before = timer.ticks;
    timer.startTimer (1);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return timer.ticks == before + 1; }, 5000));
}
