#pragma once

#include <juce_core/juce_core.h>

/** The access-mode bits of a file as the C runtime's stat reports them. */
struct FileModeBits
{
    /** True, with the mode bits, when the file's status can be read. */
    static bool read (const juce::String& path, int& mode);
};
