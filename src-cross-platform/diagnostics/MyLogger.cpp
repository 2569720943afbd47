/*
 * Formats each record at once and hands the text to the derived class's logMessage.
 */
#include "diagnostics/MyLogger.h"

MyLogger::MyLogger (const juce::String& loggerName)
    : name (loggerName)
{
}

MyLogger::~MyLogger() = default;

void MyLogger::logRecord (const LogRecord& record)
{
    logMessage (record.formatted());
}

const juce::String& MyLogger::getName() const noexcept
{
    return name;
}
