#pragma once

#include "diagnostics/MyLogger.h"

#include <deque>
#include <memory>

class LogFileWriter;

/** Keeps lines in memory until a log file is opened for it, then writes them, and every later
    line, to that file. buffering -> open -> closed, with no way back.

    With a flush interval, an open logger keeps the lines it is given in memory too (unformatted: the
    flush formats them) and appends them to the file together: every flushIntervalMs on a thread of its own, at once for
   an ERROR line, at flush(), close() and destruction, and early when 64 KiB are waiting. A line then costs keeping its
   parts instead of formatting it and opening, writing and closing the file; a process that dies loses at most the lines
    of the last interval. Without one (0), each line is appended at once.

    Thread-safe: lines may come from any thread; flush() and close() too.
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

    /** The interval at which the plug-in's own log is flushed. */
    static constexpr int pluginFlushIntervalMs = 100;

    explicit MyFileLogger (const juce::String& loggerName, size_t maximumPendingBytes = defaultMaximumPendingBytes,
                           int flushIntervalMs = 0);
    ~MyFileLogger() override;

    void logMessage (const juce::String& line) override;
    void logRecord (const LogRecord& record) override;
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
    class Flusher;

    void stopFlusher();
    void stopKeepingRecords();
    static void trimFile (const juce::File& file, juce::int64 maximumFileSize);

    State state = State::buffering;
    std::deque<juce::String> pending;
    size_t pendingBytes = 0;
    const size_t maximumPendingBytes;
    const int flushIntervalMs;
    juce::File openedFile;
    std::unique_ptr<LogFileWriter> fileLogger;

    // Taken in this order. flushLock is held across a flush (which writes the file) and around replacing
    // the writer; lock guards the state and the pending lines, and serialises the lines written through;
    // recordLock guards keepingRecords and the flusher, and is held while a record goes to the writer.
    juce::CriticalSection flushLock, lock;
    juce::SpinLock recordLock;
    bool keepingRecords = false; // open and buffered: records go straight to the writer

    // Started by open(), stopped by close() and the destructor, outside the lock (it takes the lock).
    std::unique_ptr<Flusher> flusher;

    JUCE_DECLARE_NON_COPYABLE (MyFileLogger)
};
