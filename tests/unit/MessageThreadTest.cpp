// The runtime every other part stands on: the test's main thread is the message thread, and
// timers and posted messages reach it while the loop runs.

#include <gtest/gtest.h>
#include "support/MessageLoop.h"

namespace
{
struct CountingTimer final : juce::Timer
{
    void timerCallback() override
    {
        onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
        if (++ticks == 3)
            stopTimer();
    }

    int ticks = 0;
    bool onMessageThread = true;
};

struct Receiver final : juce::MessageListener
{
    void handleMessage (const juce::Message&) override
    {
        received = juce::MessageManager::getInstance()->isThisTheMessageThread();
    }

    std::atomic<bool> received { false };
};
} // namespace

TEST (MessageThread, TimerTicksOnTheMessageThread)
{
    CountingTimer timer;
    timer.startTimer (5);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return timer.ticks == 3; }, 5000));
    EXPECT_TRUE (timer.onMessageThread);
}

TEST (MessageThread, MessagePostedFromAnotherThreadArrivesOnTheMessageThread)
{
    Receiver receiver;
    std::thread poster ([&] { receiver.postMessage (new juce::Message()); });
    poster.join();
    EXPECT_TRUE (pumpMessagesUntil ([&] { return receiver.received.load(); }, 5000));
}
