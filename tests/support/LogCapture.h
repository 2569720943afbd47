#pragma once

#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyLogger.h"

#include <memory>

/** Keeps every log line in memory while registered, so a test can read what was logged. The lines
    live in a shared store, because the registry may destroy the logger (closeAll) before the test
    reads them.
*/
class LogCapture
{
public:
    /** Registers a capturing logger with every level. Call again after the registry was emptied. */
    void attach (const juce::String& loggerName = "capture")
    {
        LoggerRegistry::getInstance()->addLogger (std::make_unique<Logger> (loggerName, store));
    }

    /** Every line so far, whole. */
    juce::StringArray lines() const
    {
        const juce::ScopedLock sl (store->lock);
        return store->lines;
    }

    /** The message part of a line: "LEVEL: message" without the time, the ids and the suffix. */
    static juce::String strip (const juce::String& line)
    {
        return line.fromFirstOccurrenceOf ("]", false, false).upToLastOccurrenceOf ("\t(", false, false);
    }

    /** How many lines contain the text. */
    int count (const juce::String& text) const
    {
        int n = 0;

        for (auto& line : lines())
            n += line.contains (text) ? 1 : 0;

        return n;
    }

    bool contains (const juce::String& text) const
    {
        return count (text) > 0;
    }

    void clear()
    {
        const juce::ScopedLock sl (store->lock);
        store->lines.clear();
    }

private:
    struct Store
    {
        juce::CriticalSection lock;
        juce::StringArray lines;
    };

    struct Logger final : public MyLogger
    {
        Logger (const juce::String& loggerName, std::shared_ptr<Store> s)
            : MyLogger (loggerName)
            , store (std::move (s))
        {
        }

        void logMessage (const juce::String& line) override
        {
            const juce::ScopedLock sl (store->lock);
            store->lines.add (line);
        }

        void flush() override {}
        void close() override {}

        std::shared_ptr<Store> store;
    };

    std::shared_ptr<Store> store = std::make_shared<Store>();
};
