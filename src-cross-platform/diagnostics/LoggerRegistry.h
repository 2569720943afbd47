#pragma once

#include "diagnostics/Log.h"
#include "diagnostics/LogLock.h"
#include "diagnostics/MyLogger.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

/** The process-wide list of loggers. Every line is formatted once and handed to each registered
    logger whose mask holds the line's level.

    Locks: the registry's creation and deletion take a global lock; its entries are read under the
    read side of its own lock and changed under the write side; each logger then takes its own lock.
    These are the innermost locks of the system, held around single lines only, and not re-entrant
    (LogLock): no logger may log from inside its own calls.
*/
class LoggerRegistry
{
public:
    /** All seven bits: every level, and closeAtTeardown. */
    static constexpr juce::uint32 defaultMask = 127;

    /** The registry, created on first use. */
    static LoggerRegistry* getInstance();

    /** Destroys every registered logger and the registry itself. */
    static void deleteInstance();

    /** Hands the line to the registry if one exists; what the level functions call. A line that no
        logger takes costs one atomic read.
    */
    static void writeToRegistry (const char* levelName, const juce::String& message, LogLevel level);

    /** Takes ownership; returns the logger so that the caller can keep using it. */
    MyLogger* addLogger (std::unique_ptr<MyLogger> logger, juce::uint32 mask = defaultMask);

    /** Takes out and destroys the loggers the predicate picks (each closed first when its mask has
        closeAtTeardown); the others stay. Answers how many went.
    */
    int removeLoggers (const std::function<bool (const MyLogger&)>& which);

    /** The last registered logger with exactly this name, or nullptr. */
    MyLogger* findLogger (const juce::String& name) const;

    /** Formats the line and hands it, in registration order, to every logger whose mask has the bit. */
    void write (const char* levelName, const juce::String& message, juce::uint32 levelBit);

    /** Flushes every logger marked closeAtTeardown. */
    void flushAll();

    /** Closes every logger marked closeAtTeardown, then removes and destroys all of them. */
    void closeAll();

    juce::uint32 getProcessId() const noexcept;

    /** One log line: local "HH:MM:SS.mmm", "[pid : tid]", the level name, ": ", the message. */
    static juce::String formatLine (juce::int64 millisecondsSinceEpoch, juce::uint32 processId, juce::uint32 threadId,
                                    const char* levelName, const juce::String& message);

    /** The room formatPrefix needs, its terminating zero included. */
    static constexpr size_t maximumPrefixSize = 48;

    /** Writes a line's start, "HH:MM:SS.mmm[pid : tid]" (what formatLine puts before the level), and a
        zero after it; returns its length. For a writer that builds the line in its own buffer. */
    static size_t formatPrefix (char* destination, juce::int64 millisecondsSinceEpoch, juce::uint32 processId,
                                juce::uint32 threadId);

private:
    // Only getInstance can make the key, so the registry stays one per process.
    struct CreationKey
    {
        explicit CreationKey() = default;
    };

public:
    explicit LoggerRegistry (CreationKey);
    ~LoggerRegistry();

private:
    struct Entry
    {
        std::unique_ptr<MyLogger> logger;
        juce::uint32 mask;
    };

    void updateEnabledLevels(); // under the write lock

    std::vector<Entry> entries;
    LogLock lock;
    const juce::uint32 processId;

    // The union of all registered masks, so that a line nobody takes is dropped before it is built.
    static std::atomic<juce::uint32> enabledLevels;

    friend bool isLogLevelEnabled (LogLevel) noexcept;

    JUCE_DECLARE_NON_COPYABLE (LoggerRegistry)
};
