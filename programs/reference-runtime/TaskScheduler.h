#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>

/** One thread that runs tasks at their due times, one after another. Tasks due at the same time run
    in the order they were scheduled, so a simulation written as "do this, then that" keeps its order.
*/
class TaskScheduler : private juce::Thread
{
public:
    explicit TaskScheduler (const juce::String& threadName);
    ~TaskScheduler() override;

    void start();

    /** Stops the thread; tasks not yet run are dropped. Must not be called from a task. */
    void stop();

    /** Runs the task on the scheduler's thread after the delay (0: as soon as possible). */
    void schedule (int delayMs, std::function<void()> task);

    bool isCurrentThread() const noexcept;

private:
    void run() override;

    struct Key
    {
        double due;
        juce::uint64 sequence;

        bool operator<(const Key& other) const noexcept
        {
            return due < other.due || (due == other.due && sequence < other.sequence);
        }
    };

    juce::CriticalSection lock;
    std::map<Key, std::function<void()>> tasks;
    juce::uint64 nextSequence = 0;
    juce::WaitableEvent wakeUp;

    JUCE_DECLARE_NON_COPYABLE (TaskScheduler)
};
