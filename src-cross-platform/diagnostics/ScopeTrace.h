#pragma once

#include <juce_core/juce_core.h>

/** Writes "\t\tEnter: " + identity when constructed and "\t\tLeave: " + identity when destroyed,
    as Scope lines. The identity is the message suffix of the function that opened it. Use it
    through HY_SCOPE_TRACE (Log.h).
*/
class ScopeTrace
{
public:
    /** The two lines of one call site, built once, the first time the site runs: a scope then costs
        a reference to them and, while a logger takes the level, the two lines' hand-over.
    */
    struct Site
    {
        Site (const juce::String& qualifiedFunction, int line);

        const juce::String enterLine, leaveLine;

        JUCE_DECLARE_NON_COPYABLE (Site)
    };

    // A logger registered while the scope is open still gets its Leave line.
    explicit ScopeTrace (const Site& siteToUse);
    ~ScopeTrace();

private:
    const Site& site;

    JUCE_DECLARE_NON_COPYABLE (ScopeTrace)
};
