#pragma once

#include <juce_events/juce_events.h>

class ServiceTimer;

/** The thread that drives every ServiceTimer of the library and posts their callbacks to the
    message thread. It counts what it does, so that a page's setup can log how the timers fare:

    - ticks: one after each short wait (2 ms while the millisecond counter stands still, and each
      4 ms wait for the message thread to run the callbacks);
    - events: one for each callback message posted to the message thread;
    - state: the phase of its loop (the Phase values).

    Before the thread has started all three read 0.

    Timers may be started and stopped on any thread. A stop from another thread than the one delivering
    the callbacks waits while that timer's callback is picked or running, so a timer may be destroyed
    on any thread once its stop has returned (the callback must not wait for the stopping thread). Such
    a stop also cancels any restart the callback makes: a start of the timer while the stop waits is
    ignored, so the timer is stopped when the stop returns, self-restarting callbacks included.
*/
class TimerService final : private juce::Thread, private juce::DeletedAtShutdown
{
public:
    enum Phase
    {
        threadStarted = 0,
        waitingForClock = 1,
        aboutToLock = 2,
        countingDown = 3,
        postingCallbacks = 4,
        waitingForCallbacks = 5,
        sleeping = 6,
        threadFinished = 7
    };

    struct Counters
    {
        juce::uint32 ticks = 0;
        juce::uint32 events = 0;
        int state = 0;
    };

    /** The process's service, if it has been created (by the first started timer). */
    static TimerService* getInstanceWithoutCreating() noexcept;

    /** The counters of the process's service, all 0 when it has not been started. */
    static Counters getCounters() noexcept;

    ~TimerService() override;

private:
    friend class ServiceTimer;
    class CallbackMessage;

    TimerService();

    static TimerService& getInstance();

    void run() override;
    void add (ServiceTimer&, int intervalMs);
    void remove (ServiceTimer&);
    void deliverDueCallbacks();
    int countDown (int elapsedMs, bool& anyDue);
    void restartCountdown (ServiceTimer&);

    juce::CriticalSection lock;
    juce::Array<ServiceTimer*> timers;
    juce::uint32 lastCountTime = juce::Time::getMillisecondCounter(); // of the last countdown pass; under lock

    // The timer whose callback has been picked or runs now, and the thread that runs it; under lock.
    ServiceTimer* calling = nullptr;
    juce::Thread::ThreadID callingThread = nullptr;
    juce::WaitableEvent callbackEnded; // a waiting stop also looks again every few milliseconds
    juce::WaitableEvent callbacksDelivered;
    std::atomic<bool> callbackMessagePending { false };

    std::atomic<juce::uint32> ticks { 0 }, events { 0 };
    std::atomic<int> state { threadStarted };

    JUCE_DECLARE_NON_COPYABLE (TimerService)
};
