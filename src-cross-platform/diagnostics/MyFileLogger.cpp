#include "diagnostics/MyFileLogger.h"

#include "diagnostics/LogFileWriter.h"
#include "diagnostics/LogFolder.h"

#include <algorithm>
#include <limits>

MyFileLogger::MyFileLogger (const juce::String& loggerName, size_t maximumPending)
    : MyLogger (loggerName)
    , maximumPendingBytes (maximumPending)
{
}

MyFileLogger::~MyFileLogger() = default;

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
    const juce::ScopedLock sl (lock);

    if (state != State::buffering)
        return;

    // Where the library's folder takes no files (a per-machine install), the user's own log folder does.
    openedFile = LogFolder::chooseFile (file);
    trimFile (openedFile, maximumFileSize);
    fileLogger = std::make_unique<LogFileWriter> (openedFile, welcomeMessage);
    state = State::open;

    for (const auto& line : pending)
        fileLogger->logMessage (line);

    // Each line is written through its own short-lived stream, so nothing is left to flush here.
    pending.clear();
    pendingBytes = 0;
}

void MyFileLogger::flush()
{
    const juce::ScopedLock sl (lock);

    // The writer closes its stream after every line: the bytes already rest with the OS, and
    // there is no stream left to flush.
}

void MyFileLogger::close()
{
    const juce::ScopedLock sl (lock);

    if (state != State::open)
        return;

    fileLogger.reset();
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
