#include "diagnostics/MyFileLogger.h"

#include "diagnostics/Log.h"
#include "diagnostics/LogFileWriter.h"
#include "diagnostics/LogFolder.h"

#include <algorithm>
#include <limits>

/** Flushes its logger at every interval until stopped. */
class MyFileLogger::Flusher final : public juce::Thread
{
public:
    Flusher (MyFileLogger& o, int interval)
        : juce::Thread ("Log flush")
        , owner (o)
        , intervalMs (interval)
    {
    }

    ~Flusher() override
    {
        signalThreadShouldExit();
        notify();
        stopThread (2000);
    }

private:
    void run() override
    {
        while (! threadShouldExit())
        {
            wait (intervalMs);
            owner.flush();
        }
    }

    MyFileLogger& owner;
    const int intervalMs;
};

MyFileLogger::MyFileLogger (const juce::String& loggerName, size_t maximumPending, int flushInterval)
    : MyLogger (loggerName)
    , maximumPendingBytes (maximumPending)
    , flushIntervalMs (juce::jmax (0, flushInterval))
{
}

MyFileLogger::~MyFileLogger()
{
    stopFlusher();
    const juce::ScopedLock fl (flushLock);
    const juce::ScopedLock sl (lock);
    stopKeepingRecords();
    fileLogger.reset(); // writes what is still buffered
}

void MyFileLogger::stopFlusher()
{
    std::unique_ptr<Flusher> stopping;

    {
        const juce::SpinLock::ScopedLockType rl (recordLock);
        stopping = std::move (flusher);
    }

    stopping.reset();
}

void MyFileLogger::stopKeepingRecords()
{
    // Once no line is inside, none reaches the writer any more and it may go.
    const juce::SpinLock::ScopedLockType rl (recordLock);
    keepingRecords = false;
}

void MyFileLogger::logRecord (const LogRecord& record)
{
    bool kept = false, full = false;

    {
        // A spin lock held for a push only: lines from several threads never sleep waiting for each
        // other, and the writer stays while they are inside.
        const juce::SpinLock::ScopedLockType rl (recordLock);

        if (keepingRecords)
        {
            kept = true;
            const auto waiting = fileLogger->logRecord (record);
            full = waiting == LogFileWriter::Waiting::full;

            if (flusher != nullptr && waiting == LogFileWriter::Waiting::enoughForAFlush)
                flusher->notify();
        }
    }

    if (! kept)
        logMessage (record.formatted());

    // An error may come just before the process dies: it reaches the file at once.
    if (full || (record.levelBit & (juce::uint32)LogLevel::error) != 0)
        flush();
}

void MyFileLogger::logMessage (const juce::String& line)
{
    const juce::ScopedLock sl (lock);

    switch (state)
    {
        case State::buffering:
        {
            pending.push_back (line);
            pendingBytes += line.getNumBytesAsUTF8();

            while (pendingBytes > maximumPendingBytes && pending.size() > 1)
            {
                pendingBytes -= pending.front().getNumBytesAsUTF8();
                pending.pop_front();
            }

            break;
        }

        case State::open:
            fileLogger->logMessage (line);
            break;

        case State::closed:
            break;
    }
}

void MyFileLogger::open (const juce::File& file, const juce::String& welcomeMessage, juce::int64 maximumFileSize)
{
    const juce::ScopedLock fl (flushLock);
    const juce::ScopedLock sl (lock);

    if (state != State::buffering)
        return;

    // Where the library's folder takes no files (a per-machine install), the user's own log folder does.
    openedFile = LogFolder::chooseFile (file);
    trimFile (openedFile, maximumFileSize);
    fileLogger = std::make_unique<LogFileWriter> (openedFile, welcomeMessage, flushIntervalMs > 0);
    state = State::open;

    for (const auto& line : pending)
        fileLogger->logMessage (line);

    // What was kept while buffering is on the file when open() returns.
    fileLogger->flush();
    pending.clear();
    pendingBytes = 0;

    if (flushIntervalMs > 0)
    {
        auto newFlusher = std::make_unique<Flusher> (*this, flushIntervalMs);
        newFlusher->startThread();
        const juce::SpinLock::ScopedLockType rl (recordLock);
        flusher = std::move (newFlusher);
        keepingRecords = true;
    }
}

void MyFileLogger::flush()
{
    // Without the lock: lines go on coming in while the file is written (flushLock keeps the writer).
    // Written through, the bytes already rest with the OS and nothing is left to flush.
    const juce::ScopedLock fl (flushLock);

    if (fileLogger != nullptr)
        fileLogger->flush();
}

void MyFileLogger::close()
{
    stopFlusher();
    const juce::ScopedLock fl (flushLock);
    const juce::ScopedLock sl (lock);

    if (state != State::open)
        return;

    stopKeepingRecords();
    fileLogger.reset(); // writes what is still buffered
    state = State::closed;
}

MyFileLogger::State MyFileLogger::getState() const
{
    const juce::ScopedLock sl (lock);
    return state;
}

int MyFileLogger::getNumPendingLines() const
{
    const juce::ScopedLock sl (lock);
    return (int)pending.size();
}

juce::File MyFileLogger::getFile() const
{
    const juce::ScopedLock sl (lock);
    return openedFile;
}

void MyFileLogger::trimFile (const juce::File& file, juce::int64 maximumFileSize)
{
    const auto fileSize = file.getSize();

    if (maximumFileSize < 0 || fileSize <= maximumFileSize || maximumFileSize > std::numeric_limits<int>::max() - 4)
        return;

    const auto tailSize = (size_t)maximumFileSize;
    juce::HeapBlock<char> tail (tailSize + 4, true);

    {
        juce::FileInputStream in (file);

        if (! in.openedOk() || ! in.setPosition (fileSize - maximumFileSize))
            return;

        in.read (tail.get(), (int)tailSize);
    }

    // Zero bytes (a tail of a file that was preallocated or written over) are no text: drop them.
    auto* const begin = tail.get();
    auto* const end = std::remove (begin, begin + tailSize, '\0');

    // The first line is probably cut: keep from the first line break on.
    auto* const keptStart = std::find_if (begin, end, [] (char c) { return c == '\r' || c == '\n'; });

    file.deleteFile();

    juce::FileOutputStream out (file);

    // If the old file could not be deleted (another process holds it), write over it, never after it.
    if (out.openedOk() && out.setPosition (0) && out.truncate().wasOk())
        out.write (keptStart, (size_t)(end - keptStart));
}
