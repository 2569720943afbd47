#include "diagnostics/LogRecord.h"

#include "diagnostics/LoggerRegistry.h"

const juce::String& LogRecord::formatted() const
{
    // A formatted line is never empty: it starts with the time.
    if (line.isEmpty())
        line = LoggerRegistry::formatLine (time, processId, threadId, levelName, message);

    return line;
}
