#include "diagnostics/LogFileWriter.h"

namespace
{
// Buffered lines are written once this much is waiting, whatever the timer says.
constexpr size_t largestWaitingText = 65536;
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
#if JUCE_WINDOWS
    juce::Logger::outputDebugString (line);
#endif

    if (buffered)
    {
        waiting << line << juce::newLine;

        if (waiting.getDataSize() >= largestWaitingText)
            flush();

        return;
    }

    // A stream that fails to open writes nothing: a file that cannot be written loses its lines.
    juce::FileOutputStream out (getLogFile(), 256);
    out << line << juce::newLine;
}

void LogFileWriter::flush()
{
    if (waiting.getDataSize() == 0)
        return;

    {
        juce::FileOutputStream out (getLogFile(), 256);
        out.write (waiting.getData(), waiting.getDataSize());
    }

    waiting.reset();
}
