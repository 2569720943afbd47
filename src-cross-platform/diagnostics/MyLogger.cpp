#include "diagnostics/MyLogger.h"

MyLogger::MyLogger (const juce::String& loggerName)
    : name (loggerName)
{
}

MyLogger::~MyLogger() = default;

const juce::String& MyLogger::getName() const noexcept
{
    return name;
}
