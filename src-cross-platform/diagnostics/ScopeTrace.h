#pragma once

#include <juce_core/juce_core.h>

/** Writes "\t\tEnter: " + identity when constructed and "\t\tLeave: " + identity when destroyed,
    as Scope lines. The identity is the message suffix of the function that opened it. Use it
    through HY_SCOPE_TRACE (Log.h).
*/
class ScopeTrace
{
public:
    ScopeTrace (const juce::String& qualifiedFunction, int line);
    ~ScopeTrace();

private:
    // The identity is only built when a logger takes the line, so a disabled scope costs next to nothing;
    // a logger registered while the scope is open still gets its Leave line.
    const juce::String function;
    const int line;

    JUCE_DECLARE_NON_COPYABLE (ScopeTrace)
};
