#include "diagnostics/LogFileWriter.h"

#include "diagnostics/LoggerRegistry.h"

#include <cstring>

namespace
{
// Beyond this much waiting text a flush is asked for before the timer's; beyond the hard bound the
// lines are written at once, so memory stays bounded if the flushes cannot keep up.
constexpr size_t flushSoonText = 65536;
constexpr size_t largestWaitingText = 1024 * 1024;

// What a line adds to its message: the time, the ids, the level and the line break.
constexpr size_t lineOverhead = 48;
} // namespace

// A negative maximum size: the owner has already trimmed the file by its own rule.
LogFileWriter::LogFileWriter (const juce::File& file, const juce::String& welcomeMessage, bool shouldBuffer)
    : juce::FileLogger (file, welcomeMessage, -1)
    , buffered (shouldBuffer)
{
}

LogFileWriter::~LogFileWriter()
{
    flush();
}

void LogFileWriter::logMessage (const juce::String& line)
{
    if (buffered)
    {
        WaitingLine waitingLine;
        waitingLine.text = line;
        waitingLine.textBytes = std::strlen (line.toRawUTF8());

        if (keep (std::move (waitingLine), 2) == Waiting::full)
            flush();

        return;
    }

#if JUCE_WINDOWS
    juce::Logger::outputDebugString (line);
#endif

    // A stream that fails to open writes nothing: a file that cannot be written loses its lines.
    juce::FileOutputStream out (getLogFile(), 256);
    out << line << juce::newLine;
}

LogFileWriter::Waiting LogFileWriter::logRecord (const LogRecord& record)
{
    if (! buffered)
    {
        logMessage (record.formatted());
        return Waiting::some;
    }

    WaitingLine waitingLine;
    waitingLine.text = record.message;
    waitingLine.time = record.time;
    waitingLine.processId = record.processId;
    waitingLine.threadId = record.threadId;
    std::strncpy (waitingLine.levelName, record.levelName, sizeof (waitingLine.levelName) - 1);
    waitingLine.isRecord = true;
    // strlen rather than the string's own count, which steps through the text a byte at a time.
    waitingLine.textBytes = std::strlen (record.message.toRawUTF8());
    return keep (std::move (waitingLine), lineOverhead);
}

LogFileWriter::Waiting LogFileWriter::keep (WaitingLine&& line, size_t overhead)
{
    const auto bytes = line.textBytes + overhead;
    const juce::SpinLock::ScopedLockType wl (waitingLock);
    waiting.push_back (std::move (line));
    waitingBytes += bytes;

    if (waitingBytes >= largestWaitingText)
        return Waiting::full;

    return waitingBytes >= flushSoonText ? Waiting::enoughForAFlush : Waiting::some;
}

void LogFileWriter::flush()
{
    const juce::ScopedLock fl (fileLock);
    // The lines are taken in exchange for the emptied buffer of the last flush, so the waiting list
    // keeps its capacity and a line's push does not reallocate it.
    auto lines = std::move (emptiedLines);
    size_t bytes = 0;

    {
        const juce::SpinLock::ScopedLockType wl (waitingLock);
        lines.swap (waiting);
        std::swap (bytes, waitingBytes);
    }

    if (! lines.empty())
        append (lines, bytes);

    lines.clear();
    emptiedLines = std::move (lines);
}

void LogFileWriter::append (const std::vector<WaitingLine>& lines, size_t bytes)
{
    juce::MemoryOutputStream text (bytes + 1024);

    // Consecutive lines of one thread within one millisecond share their prefix, so it is formatted once for
    // them, and the level after it is rewritten only when the level changes.
    char head[LoggerRegistry::maximumPrefixSize + sizeof (WaitingLine::levelName) + 2];
    size_t prefixLength = 0, headLength = 0;
    const WaitingLine* prefixOwner = nullptr;
    const char* headLevel = nullptr;

    for (const auto& line : lines)
    {
#if JUCE_WINDOWS
        juce::Logger::outputDebugString (
            line.isRecord
                ? LoggerRegistry::formatLine (line.time, line.processId, line.threadId, line.levelName, line.text)
                : line.text);
#endif
        // A record is formatted straight into the text, as formatLine would build it.
        if (line.isRecord)
        {
            if (prefixOwner == nullptr || line.time != prefixOwner->time || line.processId != prefixOwner->processId ||
                line.threadId != prefixOwner->threadId)
            {
                prefixLength = LoggerRegistry::formatPrefix (head, line.time, line.processId, line.threadId);
                prefixOwner = &line;
                headLevel = nullptr;
            }

            if (headLevel == nullptr || std::strcmp (headLevel, line.levelName) != 0)
            {
                const auto levelLength = std::strlen (line.levelName);
                std::memcpy (head + prefixLength, line.levelName, levelLength);
                std::memcpy (head + prefixLength + levelLength, ": ", 2);
                headLength = prefixLength + levelLength + 2;
                headLevel = line.levelName;
            }

            text.write (head, headLength);
        }

        text.write (line.text.toRawUTF8(), line.textBytes);
        text.write ("\r\n", 2);
    }

    // A stream that fails to open writes nothing: a file that cannot be written loses its lines.
    juce::FileOutputStream out (getLogFile(), 256);
    out.write (text.getData(), text.getDataSize());
}
