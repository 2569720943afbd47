#include "diagnostics/MyLogger.h"

MyLogger::MyLogger (const juce::String& loggerName)
    : name (loggerName)
{
}

MyLogger::~MyLogger() = default;

void MyLogger::logLine (const juce::String& line, juce::uint32)
{
    logMessage (line);
}

const juce::String& MyLogger::getName() const noexcept
{
    return name;
}
