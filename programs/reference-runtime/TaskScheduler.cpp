/*
 * Keeps delayed tasks in a map sorted by due time, then by sequence number, and one thread empties
 * it from the front. schedule() adds an entry under the lock and signals wakeUp; run() takes out
 * the first entry if it is due, or else sleeps until it is. Nothing runs before start().
 */
#include "TaskScheduler.h"

TaskScheduler::TaskScheduler (const juce::String& threadName)
    : juce::Thread (threadName)
{
}

TaskScheduler::~TaskScheduler()
{
    stop();
}

void TaskScheduler::start()
{
    startThread();
}

void TaskScheduler::stop()
{
    signalThreadShouldExit();
    wakeUp.signal();
    stopThread (4000);

    const juce::ScopedLock sl (lock);
    tasks.clear();
}

void TaskScheduler::schedule (int delayMs, std::function<void()> task)
{
    {
        const juce::ScopedLock sl (lock);
        const Key key { juce::Time::getMillisecondCounterHiRes() + juce::jmax (0, delayMs), nextSequence++ };
        tasks.emplace (key, std::move (task));
    }

    wakeUp.signal();
}

bool TaskScheduler::isCurrentThread() const noexcept
{
    return getThreadId() == juce::Thread::getCurrentThreadId();
}

void TaskScheduler::run()
{
    while (! threadShouldExit())
    {
        std::function<void()> task;
        int waitMs = -1;

        {
            const juce::ScopedLock sl (lock);

            if (! tasks.empty())
            {
                const auto first = tasks.begin();
                const auto now = juce::Time::getMillisecondCounterHiRes();

                if (first->first.due <= now)
                {
                    // Moved out under the lock but called after its release, so a long task does
                    // not block other threads in schedule().
                    task = std::move (first->second);
                    tasks.erase (first);
                }
                else
                {
                    // Rounded up, so 0.3 ms becomes 1; a wait of 0 would make the loop spin.
                    waitMs = juce::jmax (1, (int)std::ceil (first->first.due - now));
                }
            }
        }

        if (task)
            task();
        else
            wakeUp.wait (waitMs < 0 ? 1000 : waitMs);
    }
}
