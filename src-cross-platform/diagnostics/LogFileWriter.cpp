#include "diagnostics/LogFileWriter.h"

// A negative maximum size: the owner has already trimmed the file by its own rule.
LogFileWriter::LogFileWriter (const juce::File& file, const juce::String& welcomeMessage)
    : juce::FileLogger (file, welcomeMessage, -1)
{
}

LogFileWriter::~LogFileWriter() = default;

void LogFileWriter::logMessage (const juce::String& line)
{
#if JUCE_WINDOWS
    juce::Logger::outputDebugString (line);
#endif

    // A stream that fails to open writes nothing: a file that cannot be written loses its lines.
    juce::FileOutputStream out (getLogFile(), 256);
    out << line << juce::newLine;
}
