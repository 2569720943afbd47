#include "client/TimerService.h"
#include "client/ServiceTimer.h"

namespace
{
std::atomic<TimerService*> serviceInstance { nullptr };
juce::CriticalSection creationLock;

constexpr int clockWaitMs = 2;
constexpr int callbackWaitStepMs = 4;
constexpr juce::uint32 maximumCallbackWaitMs = 2000;
constexpr int shortestSleepMs = 1;
constexpr int longestSleepMs = 50;
constexpr int callbackEndWaitMs = 5; // a stop that waits for a running callback looks again this often
} // namespace

class TimerService::CallbackMessage final : public juce::CallbackMessage
{
public:
    void messageCallback() override
    {
        // The service may have gone at shutdown while this message was queued.
        if (auto* service = getInstanceWithoutCreating())
            service->deliverDueCallbacks();
    }
};

TimerService::TimerService()
    : juce::Thread ("Plug-in timer service")
{
}

TimerService::~TimerService()
{
    signalThreadShouldExit();
    callbacksDelivered.signal();
    notify();
    stopThread (4000);
    serviceInstance = nullptr;
}

TimerService* TimerService::getInstanceWithoutCreating() noexcept
{
    return serviceInstance.load();
}

TimerService& TimerService::getInstance()
{
    if (auto* existing = serviceInstance.load())
        return *existing;

    const juce::ScopedLock sl (creationLock);

    if (serviceInstance.load() == nullptr)
    {
        auto* created = new TimerService(); // owned by DeletedAtShutdown
        serviceInstance = created;
        created->startThread();
    }

    return *serviceInstance.load();
}

TimerService::Counters TimerService::getCounters() noexcept
{
    Counters counters;

    if (auto* service = getInstanceWithoutCreating())
    {
        counters.ticks = service->ticks.load();
        counters.events = service->events.load();
        counters.state = service->state.load();
    }

    return counters;
}

void TimerService::add (ServiceTimer& timer, int intervalMs)
{
    {
        const juce::ScopedLock sl (lock);

        // A stop is waiting for this timer's running callback: the stop wins, so a callback that
        // restarts its own timer cannot outlive it.
        if (timer.waitingStops > 0)
            return;

        timer.intervalMs = juce::jmax (1, intervalMs);
        restartCountdown (timer);
        timer.due = false;
        timers.addIfNotAlreadyThere (&timer);
    }

    notify();
}

void TimerService::remove (ServiceTimer& timer)
{
    const juce::ScopedLock sl (lock);

    timer.intervalMs = 0;
    timer.due = false;
    timers.removeFirstMatchingValue (&timer);

    // A callback of this timer that has been picked or is running on the message thread ends before a
    // stop from another thread returns, so that the timer may be destroyed then. On the delivering
    // thread itself (the callback stopping its own timer) there is nothing to wait for.
    // Meanwhile the timer cannot be started again (add), nor its callback picked once more.
    if (calling == &timer && juce::Thread::getCurrentThreadId() != callingThread)
    {
        ++timer.waitingStops;

        while (calling == &timer)
        {
            const juce::ScopedUnlock su (lock);
            callbackEnded.wait (callbackEndWaitMs);
        }

        --timer.waitingStops;
    }
}

void TimerService::restartCountdown (ServiceTimer& timer)
{
    // The next pass takes off all the time since the last one, also what passed before this restart:
    // that part is added here, so the interval counts from now.
    timer.countdownMs = timer.intervalMs + (int)(juce::Time::getMillisecondCounter() - lastCountTime);
}

int TimerService::countDown (int elapsedMs, bool& anyDue)
{
    auto untilNextDue = longestSleepMs;
    anyDue = false;

    for (auto* timer : timers)
    {
        if (timer->due)
        {
            anyDue = true;
            continue;
        }

        timer->countdownMs -= elapsedMs;

        if (timer->countdownMs <= 0)
        {
            timer->due = true;
            anyDue = true;
        }
        else
        {
            untilNextDue = juce::jmin (untilNextDue, timer->countdownMs);
        }
    }

    return untilNextDue;
}

void TimerService::run()
{
    state = threadStarted;

    while (! threadShouldExit())
    {
        state = aboutToLock;
        bool anyDue = false;
        int untilNextDue = 0;
        juce::uint32 now = 0;
        int elapsed = 0;

        {
            const juce::ScopedLock sl (lock);
            now = juce::Time::getMillisecondCounter();
            elapsed = (int)(now - lastCountTime);

            if (elapsed > 0)
            {
                state = countingDown;
                lastCountTime = now;
                untilNextDue = countDown (elapsed, anyDue);
            }
        }

        if (elapsed <= 0)
        {
            state = waitingForClock;
            wait (clockWaitMs);
            ++ticks;
            continue;
        }

        if (anyDue)
        {
            state = postingCallbacks;
            callbacksDelivered.reset();

            // One message at a time: it delivers every timer that is due when it runs.
            if (! callbackMessagePending.exchange (true))
            {
                if ((new CallbackMessage())->post())
                    ++events;
                else
                    callbackMessagePending = false;
            }

            state = waitingForCallbacks;

            while (juce::Time::getMillisecondCounter() - now < maximumCallbackWaitMs)
            {
                const auto delivered = callbacksDelivered.wait (callbackWaitStepMs);
                ++ticks;

                if (threadShouldExit())
                    return;

                if (delivered)
                    break;
            }

            continue;
        }

        state = sleeping;
        wait (juce::jlimit (shortestSleepMs, longestSleepMs, untilNextDue));
    }

    state = threadFinished;
}

void TimerService::deliverDueCallbacks()
{
    callbackMessagePending = false;

    for (;;)
    {
        ServiceTimer* timer = nullptr;

        {
            // Look again each time: a callback may stop, start or delete any timer.
            const juce::ScopedLock sl (lock);

            for (auto* candidate : timers)
            {
                if (candidate->due && candidate->waitingStops == 0)
                {
                    timer = candidate;
                    timer->due = false;
                    restartCountdown (*timer); // the next interval counts from this call
                    break;
                }
            }

            calling = timer;
            callingThread = juce::Thread::getCurrentThreadId();
        }

        if (timer == nullptr)
            break;

        timer->timerCallback();

        {
            const juce::ScopedLock sl (lock);
            calling = nullptr;
        }

        callbackEnded.signal();
    }

    callbacksDelivered.signal();
}
