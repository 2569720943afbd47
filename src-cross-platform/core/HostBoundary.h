#pragma once

#include <juce_core/juce_core.h>

/** The core's side of "nothing throws into a browser": every operation a host calls (the entry
    operations, the script methods, creating and releasing plug-ins) runs through guard(), which stops
    any exception (in practice a failed allocation) there, logs it, and gives the host the answer its
    ABI expects for a failure.

    Any thread; never throws.
*/
class HostBoundary
{
public:
    /** Runs call and returns its result; if it throws, logs the entry and returns fallback. */
    template <typename Result, typename Call>
    static Result guard (const char* entry, Result fallback, Call&& call) noexcept
    {
        try
        {
            return call();
        }
        catch (...)
        {
            logStoppedException (entry);
        }

        return fallback;
    }

    /** Runs call; if it throws, logs the entry. */
    template <typename Call>
    static void guard (const char* entry, Call&& call) noexcept
    {
        try
        {
            call();
        }
        catch (...)
        {
            logStoppedException (entry);
        }
    }

    /** Logs entry + " failed: an exception was caught at the host boundary" (ERROR); a line that cannot
        be written either is given up.
    */
    static void logStoppedException (const char* entry) noexcept;

private:
    HostBoundary() = delete;
};
