#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** The demo's output: one line per event, stamped with the seconds since the demo started,
    "[  0.412 s] page -> plugin.setup(...) = true". Lines are written to standard output at once, and
    to a copy file when one is given.
*/
class Transcript
{
public:
    Transcript();

    void line (const juce::String& text);

    /** Also writes every later line to this file (replacing it). False if it cannot be written. */
    bool copyTo (const juce::File& file);

    double getElapsedSeconds() const;

private:
    const double startMs;
    std::unique_ptr<juce::FileOutputStream> copy;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE (Transcript)
};
