#pragma once

#include "diagnostics/LogRecord.h"

#include <juce_core/juce_core.h>

#include <vector>

/** The juce::FileLogger that an open MyFileLogger writes through.

    The constructor is juce::FileLogger's: it creates the file if needed and appends the banner
    (a line break, a row of stars, the welcome message and "Log started: " with the local date and
    time). Every later line is appended followed by CR LF.

    Written through, each line is appended at once by a stream of its own. Buffered, the lines are
    kept in memory (a record's parts, unformatted) and formatted and appended together by flush(); the
    file is open only while a flush writes, as in the written-through case, so other processes may
    append to it too. Lines keep coming in while a flush formats and writes the ones before them.

    On Windows each line is also copied to the debugger output (OutputDebugStringW), in every build
    type, so a debugger or DebugView shows the plug-in's log live (a buffered line as it is flushed). Elsewhere that
   copy would go to stderr and flood the output of every program and test that logs, so it is left out there.

    Threading: the owner serialises the lines; flush() may run on another thread while they come in.
*/
class LogFileWriter : public juce::FileLogger
{
public:
    LogFileWriter (const juce::File& file, const juce::String& welcomeMessage, bool buffered = false);
    ~LogFileWriter() override;

    void logMessage (const juce::String& line) override;

    enum class Waiting
    {
        some,
        enoughForAFlush, // a flush should come soon, before the timer's
        full             // so much waits that the caller should flush now
    };

    /** Buffered: keeps the record's parts; written through: logMessage (record.formatted()). */
    Waiting logRecord (const LogRecord& record);

    /** Appends the buffered lines to the file (nothing to do when written through). */
    void flush();

private:
    /** A line waiting for the flush: already formatted (text), or a record's parts to format then. */
    struct WaitingLine
    {
        juce::String text;
        size_t textBytes = 0;
        juce::int64 time = 0;
        juce::uint32 processId = 0, threadId = 0;
        char levelName[8] {};
        bool isRecord = false;
    };

    Waiting keep (WaitingLine&& line, size_t overhead);
    void append (const std::vector<WaitingLine>& lines, size_t bytes);

    const bool buffered;

    // waitingLock guards the lines waiting (held for a push or a swap only, so it spins); fileLock keeps
    // the flushes in order and guards emptiedLines.
    juce::SpinLock waitingLock;
    juce::CriticalSection fileLock;
    std::vector<WaitingLine> waiting, emptiedLines;
    size_t waitingBytes = 0;

    JUCE_DECLARE_NON_COPYABLE (LogFileWriter)
};
