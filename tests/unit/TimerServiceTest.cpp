// The library's timer thread: callbacks on the message thread, one per interval, stop and
// restart from inside a callback, and the counters that page diagnostics log.

#include <gtest/gtest.h>
#include "client/ServiceTimer.h"
#include "client/TimerService.h"
#include "support/MessageLoop.h"

namespace
{
struct TestTimer final : ServiceTimer
{
    std::function<void (TestTimer&)> onTick;
    int ticks = 0;
    bool alwaysOnMessageThread = true;

    void timerCallback() override
    {
        alwaysOnMessageThread = alwaysOnMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
        ++ticks;
        if (onTick)
            onTick (*this);
    }
};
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
}

TEST (TimerService, ATimerDeletedByAnotherCallbackIsNotCalled)
{
    auto victim = std::make_unique<TestTimer>();
    TestTimer killer;
    killer.onTick = [&] (TestTimer& t)
    {
        victim.reset();
        t.stopTimer();
    };

    killer.startTimer (5);
    victim->startTimer (5);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return victim == nullptr; }, 5000));
    pumpMessagesFor (30); // a crash or a sanitizer report here means the deleted timer was called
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
