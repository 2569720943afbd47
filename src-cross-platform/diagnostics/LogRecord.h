#pragma once

#include <juce_core/juce_core.h>

/** One log line as the registry hands it to its loggers, before it is formatted: a logger may keep the
    parts (the message is a reference-counted string, so keeping it is cheap) and format them later on
    another thread; formatted() builds the line of LoggerRegistry::formatLine once, when first asked.
*/
struct LogRecord
{
    LogRecord (juce::int64 timeToUse, juce::uint32 processIdToUse, juce::uint32 threadIdToUse, const char* level,
               juce::uint32 levelBitToUse, const juce::String& messageToUse)
        : time (timeToUse)
        , processId (processIdToUse)
        , threadId (threadIdToUse)
        , levelName (level)
        , levelBit (levelBitToUse)
        , message (messageToUse)
    {
    }

    juce::int64 time;
    juce::uint32 processId, threadId;
    const char* levelName;
    juce::uint32 levelBit;
    const juce::String& message;

    const juce::String& formatted() const;

private:
    mutable juce::String line;

    JUCE_DECLARE_NON_COPYABLE (LogRecord)
};
