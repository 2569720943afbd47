#pragma once

#include <juce_core/juce_core.h>

/** One unit of work that a DynamicObjectContext runs on its thread: performed once, then destroyed
    by whoever owns it (the context, or the context window that received it).
*/
class DynamicObjectContextDelegate
{
public:
    virtual ~DynamicObjectContextDelegate() = default;

    virtual juce::var perform() = 0;
};
