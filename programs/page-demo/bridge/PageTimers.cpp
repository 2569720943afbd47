#include "bridge/PageTimers.h"

#include <algorithm>
#include <limits>
#include <vector>

PageTimers::~PageTimers()
{
    stopTimer();
}

int PageTimers::add (const juce::var& function, int delayMs)
{
    auto* object = function.getDynamicObject();

    if (object == nullptr || ! object->hasMethod ("call"))
        return 0;

    const auto timerId = nextId++;
    pending[timerId] = { juce::Time::getMillisecondCounter() + (juce::uint32)juce::jmax (0, delayMs), function };
    scheduleNext();
    return timerId;
}

void PageTimers::cancel (int timerId)
{
    pending.erase (timerId);
    scheduleNext();
}

void PageTimers::cancelAll()
{
    // Moved out first: dropping a page function may run code that schedules again.
    const auto dropped = std::move (pending);
    pending.clear();
    stopTimer();
}

int PageTimers::getNumPending() const noexcept
{
    return (int)pending.size();
}

void PageTimers::timerCallback()
{
    stopTimer();

    // Only what is due now runs in this pass: a function that sets a new timeout of 0 ms runs in a
    // later pass, as in a browser, instead of looping here.
    const auto now = juce::Time::getMillisecondCounter();
    std::vector<std::pair<juce::uint32, int>> due; // how late, id

    for (const auto& entry : pending)
    {
        const auto lateness = (juce::int32) (now - entry.second.dueTime);

        if (lateness >= 0)
            due.emplace_back ((juce::uint32)lateness, entry.first);
    }

    // The longest overdue first; ids break ties, so equal delays run in the order they were set.
    std::sort (due.begin(), due.end(),
               [] (const auto& a, const auto& b)
               { return a.first != b.first ? a.first > b.first : a.second < b.second; });

    for (const auto& entry : due)
    {
        const auto found = pending.find (entry.second);

        if (found == pending.end())
            continue; // cancelled by an earlier function of this pass

        const auto function = found->second.function;
        pending.erase (found);

        const juce::var receiver;

        if (auto* object = function.getDynamicObject())
            object->invokeMethod ("call", juce::var::NativeFunctionArgs (function, &receiver, 1));
    }

    scheduleNext();
}

void PageTimers::scheduleNext()
{
    if (pending.empty())
    {
        stopTimer();
        return;
    }

    const auto now = juce::Time::getMillisecondCounter();
    auto wait = std::numeric_limits<juce::int32>::max();

    for (const auto& entry : pending)
        wait = juce::jmin (wait, (juce::int32) (entry.second.dueTime - now));

    startTimer (juce::jmax (1, (int)wait));
}
