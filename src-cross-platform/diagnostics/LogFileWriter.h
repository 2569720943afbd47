#pragma once

#include <juce_core/juce_core.h>

/** The juce::FileLogger that an open MyFileLogger writes through.

    The constructor is juce::FileLogger's: it creates the file if needed and appends the banner
    (a line break, a row of stars, the welcome message and "Log started: " with the local date and
    time). Every later line is appended followed by CR LF.

    On Windows each line is also copied to the debugger output (OutputDebugStringW), in every build
    type, so a debugger or DebugView shows the plug-in's log live. Elsewhere that copy would go to
    stderr and flood the output of every program and test that logs, so it is left out there.

    Not thread-safe by itself: its owner serialises the calls.
*/
class LogFileWriter : public juce::FileLogger
{
public:
    LogFileWriter (const juce::File& file, const juce::String& welcomeMessage);
    ~LogFileWriter() override;

    void logMessage (const juce::String& line) override;

private:
    JUCE_DECLARE_NON_COPYABLE (LogFileWriter)
};
