#pragma once

#include <juce_core/juce_core.h>

/** The juce::FileLogger that an open MyFileLogger writes through.

    The constructor is juce::FileLogger's: it creates the file if needed and appends the banner
    (a line break, a row of stars, the welcome message and "Log started: " with the local date and
    time). Every later line is appended followed by CR LF.

    Written through, each line is appended at once by a stream of its own. Buffered, the lines are
    kept in memory and appended together by flush() (and once 64 KiB are waiting); the file is open
    only while a flush writes, as in the written-through case, so other processes may append to it too.

    On Windows each line is also copied to the debugger output (OutputDebugStringW), in every build
    type, so a debugger or DebugView shows the plug-in's log live. Elsewhere that copy would go to
    stderr and flood the output of every program and test that logs, so it is left out there.

    Not thread-safe by itself: its owner serialises the calls.
*/
class LogFileWriter : public juce::FileLogger
{
public:
    LogFileWriter (const juce::File& file, const juce::String& welcomeMessage, bool buffered = false);
    ~LogFileWriter() override;

    void logMessage (const juce::String& line) override;

    /** Appends the buffered lines to the file (nothing to do when written through). */
    void flush();

private:
    const bool buffered;
    juce::MemoryOutputStream waiting;

    JUCE_DECLARE_NON_COPYABLE (LogFileWriter)
};
