#pragma once

#include "diagnostics/MyLogger.h"

/** Writes the runtime's log lines to stderr, one per line, under a lock so lines of several threads
    never interleave. */
class StderrLogger : public MyLogger
{
public:
    StderrLogger();

    void logMessage (const juce::String& line) override;
    void flush() override;
    void close() override;

private:
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE (StderrLogger)
};
