#pragma once

#include <juce_events/juce_events.h>

/** A timer driven by the library's own TimerService: like juce::Timer, its callback runs on the
    message thread, but the thread that drives it keeps counters that page diagnostics can read.

    It may be started, stopped and destroyed on any thread: a stop (and so the destructor) on another
    thread waits while its callback runs on the message thread, so the callback must never wait for a
    thread that stops or destroys its timer. A stopped timer stays stopped: a start made while such a
    stop waits (the callback restarting its own timer, typically) is ignored. A derived class whose callback uses its
   own members stops the timer in its own destructor: by the time this base destructor stops it, they are gone.
*/
class ServiceTimer
{
public:
    ServiceTimer() = default;
    virtual ~ServiceTimer();

    /** Called on the message thread when the interval has passed. */
    virtual void timerCallback() = 0;

    /** (Re)starts the timer: the next callback comes after the given interval, and then one per interval. */
    void startTimer (int intervalMilliseconds);

    void stopTimer();
    bool isTimerRunning() const;
    int getTimerInterval() const;

private:
    friend class TimerService;

    int intervalMs = 0;   // 0 while stopped; guarded by TimerService's lock
    int countdownMs = 0;  // time left until the next callback; guarded by TimerService's lock
    bool due = false;     // counted down to zero, waiting for the message thread; guarded likewise
    int waitingStops = 0; // stops on other threads waiting for its running callback; guarded likewise

    JUCE_DECLARE_NON_COPYABLE (ServiceTimer)
};
