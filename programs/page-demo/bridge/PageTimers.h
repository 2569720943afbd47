#pragma once

#include <juce_events/juce_events.h>

#include <map>

/** The page's setTimeout and clearTimeout, run by the message loop: each due function is called
    on the message thread (with `this` undefined, as a browser does), in the order of its due time.
*/
class PageTimers : private juce::Timer
{
public:
    PageTimers() = default;
    ~PageTimers() override;

    /** Schedules a call of the function (a page function as the bridge hands it over); returns the
        id for cancel(), or 0 if the value is not callable.
    */
    int add (const juce::var& function, int delayMs);

    void cancel (int timerId);
    void cancelAll();

    int getNumPending() const noexcept;

private:
    struct Pending
    {
        juce::uint32 dueTime;
        juce::var function;
    };

    void timerCallback() override;
    void scheduleNext();

    std::map<int, Pending> pending;
    int nextId = 1;

    JUCE_DECLARE_NON_COPYABLE (PageTimers)
};
