#pragma once

#include "diagnostics/LogRecord.h"

#include <juce_core/juce_core.h>

/** A named destination for formatted log lines, owned by the LoggerRegistry once registered. */
class MyLogger : public juce::Logger
{
public:
    explicit MyLogger (const juce::String& loggerName);
    ~MyLogger() override;

    /** Takes one complete line (time, ids, level, message). Must never fail its caller. */
    void logMessage (const juce::String& line) override = 0;

    /** What the registry calls for each line: its parts and level bit (a logger may keep the parts and
        format them later, or treat levels differently). By default logMessage (record.formatted()). */
    virtual void logRecord (const LogRecord& record);

    virtual void flush() = 0;
    virtual void close() = 0;

    const juce::String& getName() const noexcept;

private:
    const juce::String name;

    JUCE_DECLARE_NON_COPYABLE (MyLogger)
};
