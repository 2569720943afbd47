#pragma once

#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyLogger.h"

#include <memory>
#include <string>
#include <vector>

/** Keeps every log line in memory while it exists, so a test can read what was logged. Lines arrive
    from any thread while the test reads them. The lines live in the capture, not in the logger,
    because the registry may destroy the logger (closeAll) before the test reads them; a logger whose
    capture is gone drops what it gets.

    A line is "time[pid : tid]LEVEL: message\t(Class::method:line)". Queries name its parts:
    strip() gives "LEVEL: message", messageOf() "message\t(...)", messages (level) the bare messages.
*/
class LogCapture
{
public:
    LogCapture() = default;

    /** Registers a capturing logger. Call again after the registry was emptied. */
    void attach (const juce::String& loggerName = "capture", juce::uint32 mask = LoggerRegistry::defaultMask)
    {
        LoggerRegistry::getInstance()->addLogger (std::make_unique<Logger> (loggerName, store), mask);
    }

    /** Like attach, but when the registry already holds a capturing logger of that name (from an
        earlier capture), that logger now feeds this capture instead of a new one being added.
    */
    void attachOnce (const juce::String& loggerName, juce::uint32 mask = LoggerRegistry::defaultMask)
    {
        auto* registry = LoggerRegistry::getInstance();

        if (auto* existing = dynamic_cast<Logger*> (registry->findLogger (loggerName)))
            existing->feed (store);
        else
            registry->addLogger (std::make_unique<Logger> (loggerName, store), mask);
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

    /** What follows "LEVEL: ", the "\t(function:line)" suffix included. */
    static juce::String messageOf (const juce::String& line)
    {
        return line.fromFirstOccurrenceOf ("]", false, false).fromFirstOccurrenceOf (": ", false, false);
    }

    /** The level name of a line, e.g. "TRACE". */
    static juce::String levelOfLine (const juce::String& line)
    {
        return line.fromFirstOccurrenceOf ("]", false, false).upToFirstOccurrenceOf (": ", false, false);
    }

    /** How many lines contain the text anywhere. */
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

    /** The messages of one level (e.g. "TRACE"), without their suffix, in order. */
    std::vector<std::string> messages (const juce::String& level) const
    {
        std::vector<std::string> found;

        for (const auto& line : lines())
        {
            const auto stripped = strip (line);

            if (stripped.startsWith (level + ": "))
                found.push_back (stripped.fromFirstOccurrenceOf (": ", false, false).toStdString());
        }

        return found;
    }

    /** The messages of one level with their "\t(function:line)" suffix, in order. */
    juce::StringArray messagesWithSuffix (const juce::String& level) const
    {
        juce::StringArray found;

        for (const auto& line : lines())
            if (levelOfLine (line) == level)
                found.add (messageOf (line));

        return found;
    }

    /** Every stripped line, in order, "LEVEL: message". */
    std::vector<std::string> all() const
    {
        std::vector<std::string> found;

        for (const auto& line : lines())
            found.push_back (strip (line).toStdString());

        return found;
    }

    /** How many lines of the level have exactly this message. */
    int count (const juce::String& level, const juce::String& message) const
    {
        int n = 0;

        for (const auto& m : messages (level))
            if (m == message.toStdString())
                ++n;

        return n;
    }

    bool contains (const juce::String& level, const juce::String& message) const
    {
        return count (level, message) > 0;
    }

    /** How many lines, of any level, have a message starting with the text. */
    int countStartingWith (const juce::String& messageStart) const
    {
        int n = 0;

        for (const auto& line : lines())
            if (messageOf (line).startsWith (messageStart))
                ++n;

        return n;
    }

    /** Index of the first line at or after from whose message starts with the text, or -1. */
    int indexOfStartingWith (const juce::String& messageStart, int from = 0) const
    {
        const auto all = lines();

        for (int i = from; i < all.size(); ++i)
            if (messageOf (all[i]).startsWith (messageStart))
                return i;

        return -1;
    }

    /** The level name of the first line whose message starts with the text, or empty. */
    juce::String levelOf (const juce::String& messageStart) const
    {
        for (const auto& line : lines())
            if (messageOf (line).startsWith (messageStart))
                return levelOfLine (line);

        return {};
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
        Logger (const juce::String& loggerName, const std::shared_ptr<Store>& s)
            : MyLogger (loggerName)
            , target (s)
        {
        }

        void logMessage (const juce::String& line) override
        {
            std::shared_ptr<Store> s;

            {
                const juce::ScopedLock sl (targetLock);
                s = target.lock();
            }

            if (s != nullptr)
            {
                const juce::ScopedLock sl (s->lock);
                s->lines.add (line);
            }
        }

        void feed (const std::shared_ptr<Store>& s)
        {
            const juce::ScopedLock sl (targetLock);
            target = s;
        }

        void flush() override {}
        void close() override {}

        juce::CriticalSection targetLock;
        std::weak_ptr<Store> target;
    };

    std::shared_ptr<Store> store = std::make_shared<Store>();

    JUCE_DECLARE_NON_COPYABLE (LogCapture)
};
