#pragma once

#include <juce_core/juce_core.h>

/** One outstanding request in the runtime client's table, under its transaction id. A synchronous
    request's answer is written through resultTarget (the waiting caller's string) while the entry is
    in the table; the entry is removed before that string goes.
*/
struct PendingRequest
{
    PendingRequest (bool sync, juce::String* target) noexcept
        : isSync (sync)
        , resultTarget (target)
    {
    }

    const bool isSync;
    juce::String* const resultTarget;

    JUCE_DECLARE_NON_COPYABLE (PendingRequest)
};
