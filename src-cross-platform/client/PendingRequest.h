#pragma once

#include "protocol/AnswerSignal.h"

#include <juce_core/juce_core.h>

/** One outstanding request in the runtime client's table, under its transaction id. A synchronous
    request's answer is written through resultTarget (the waiting caller's string) while the entry is
    in the table, and then its own answered signal is given; the entry is removed before that string
    goes. The waiting caller shares the entry, so the signal outlives its removal from the table.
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
    AnswerSignal answered; // given once, when the answer has been written

    JUCE_DECLARE_NON_COPYABLE (PendingRequest)
};
