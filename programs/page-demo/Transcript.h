#pragma once

#include <juce_core/juce_core.h>

/** The demo's output: one line per event, stamped with the seconds since the demo started,
    "[  0.412 s] page -> plugin.setup(...) = true". Lines are written to standard output at once.
*/
class Transcript
{
public:
    Transcript();

    void line (const juce::String& text);

    double getElapsedSeconds() const;

private:
    const double startMs;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE (Transcript)
};
