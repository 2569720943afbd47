#pragma once

#include "diagnostics/MyLogger.h"

#include <deque>
#include <memory>

class LogFileWriter;

/** Keeps lines in memory until a log file is opened for it, then writes them, and every later
    line, to that file. buffering -> open -> closed, with no way back.
*/
class MyFileLogger : public MyLogger
{
public:
    enum class State
    {
        buffering = 0,
        open = 1,
        closed = 2
    };

    /** While buffering, the oldest lines are dropped beyond this many bytes of text (the newest line
        is always kept): a logger whose file is never opened must not grow for the life of the browser.
    */
    static constexpr size_t defaultMaximumPendingBytes = 1024 * 1024;

    explicit MyFileLogger (const juce::String& loggerName, size_t maximumPendingBytes = defaultMaximumPendingBytes);
    ~MyFileLogger() override;

    void logMessage (const juce::String& line) override;
    void flush() override;
    void close() override;

    /** Buffering only (otherwise nothing happens): trims the file to its last maximumFileSize bytes
        from the first line break, appends the banner, then the pending lines, oldest first. A file that
        cannot be written is opened under the same name in the user's own log folder instead
        (LogFolder::chooseFile).
    */
    virtual void open (const juce::File& file, const juce::String& welcomeMessage, juce::int64 maximumFileSize);

    State getState() const;
    int getNumPendingLines() const;

    /** The file the logger opened (see open), or no file before that. */
    juce::File getFile() const;

private:
    static void trimFile (const juce::File& file, juce::int64 maximumFileSize);

    State state = State::buffering;
    std::deque<juce::String> pending;
    size_t pendingBytes = 0;
    const size_t maximumPendingBytes;
    juce::File openedFile;
    std::unique_ptr<LogFileWriter> fileLogger;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE (MyFileLogger)
};
