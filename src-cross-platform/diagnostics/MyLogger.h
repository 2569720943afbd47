#pragma once

#include <juce_core/juce_core.h>

/** A named destination for formatted log lines, owned by the LoggerRegistry once registered. */
class MyLogger : public juce::Logger
{
public:
    explicit MyLogger (const juce::String& loggerName);
    ~MyLogger() override;

    /** Takes one complete line (time, ids, level, message). Must never fail its caller. */
    void logMessage (const juce::String& line) override = 0;

    /** What the registry calls: the line and the level bit it was logged at (a logger may treat
        levels differently, e.g. write an error through at once). By default logMessage (line). */
    virtual void logLine (const juce::String& line, juce::uint32 levelBit);

    virtual void flush() = 0;
    virtual void close() = 0;

    const juce::String& getName() const noexcept;

private:
    const juce::String name;

    JUCE_DECLARE_NON_COPYABLE (MyLogger)
};
