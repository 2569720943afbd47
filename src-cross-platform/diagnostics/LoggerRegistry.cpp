#include "diagnostics/LoggerRegistry.h"

#include "diagnostics/OsIdentity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace
{
// The registry pointer and the lock that guards it. A function-local static: logging can start
// from any static constructor, whatever the order of initialisation.
struct GlobalRegistry
{
    LogLock lock;
    std::unique_ptr<LoggerRegistry> instance;
};

GlobalRegistry& globalRegistry()
{
    static GlobalRegistry global;
    return global;
}

/** Writes the number in decimal, with leading zeros to at least minimumDigits; returns the end. */
char* writeDigits (char* destination, juce::uint32 value, int minimumDigits) noexcept
{
    char reversed[10];
    int count = 0;

    do
    {
        reversed[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);

    while (count < minimumDigits)
        reversed[count++] = '0';

    while (count > 0)
        *destination++ = reversed[--count];

    return destination;
}
} // namespace

std::atomic<juce::uint32> LoggerRegistry::enabledLevels { 0 };

LoggerRegistry::LoggerRegistry (CreationKey)
    : processId (currentOsProcessId())
{
    entries.reserve (8);
}

LoggerRegistry::~LoggerRegistry()
{
    enabledLevels.store (0);
}

LoggerRegistry* LoggerRegistry::getInstance()
{
    auto& global = globalRegistry();

    {
        const LogLock::ScopedRead sl (global.lock);

        if (global.instance != nullptr)
            return global.instance.get();
    }

    const LogLock::ScopedWrite sl (global.lock);

    if (global.instance == nullptr)
        global.instance = std::make_unique<LoggerRegistry> (CreationKey());

    return global.instance.get();
}

void LoggerRegistry::deleteInstance()
{
    auto& global = globalRegistry();
    const LogLock::ScopedWrite sl (global.lock);
    enabledLevels.store (0);
    global.instance.reset();
}

void LoggerRegistry::writeToRegistry (const char* levelName, const juce::String& message, LogLevel level)
{
    if (! isLogLevelEnabled (level))
        return;

    // Held for the whole line, so that deleteInstance cannot destroy the registry under it.
    auto& global = globalRegistry();
    const LogLock::ScopedRead sl (global.lock);

    if (global.instance != nullptr)
        global.instance->write (levelName, message, (juce::uint32)level);
}

MyLogger* LoggerRegistry::addLogger (std::unique_ptr<MyLogger> logger, juce::uint32 mask)
{
    if (logger == nullptr)
        return nullptr;

    const LogLock::ScopedWrite sl (lock);
    entries.push_back ({ std::move (logger), mask });
    updateEnabledLevels();
    return entries.back().logger.get();
}

int LoggerRegistry::removeLoggers (const std::function<bool (const MyLogger&)>& which)
{
    std::vector<Entry> removed;

    {
        const LogLock::ScopedWrite sl (lock);
        const auto kept = std::stable_partition (entries.begin(), entries.end(),
                                                 [&which] (const Entry& entry) { return ! which (*entry.logger); });
        std::move (kept, entries.end(), std::back_inserter (removed));
        entries.erase (kept, entries.end());
        updateEnabledLevels();
    }

    // Outside the lock: closing takes the logger's own lock, which is always taken after the registry's.
    for (auto& entry : removed)
        if ((entry.mask & (juce::uint32)LogLevel::closeAtTeardown) != 0)
            entry.logger->close();

    return (int)removed.size();
}

MyLogger* LoggerRegistry::findLogger (const juce::String& name) const
{
    const LogLock::ScopedRead sl (lock);

    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        if (entry->logger->getName() == name)
            return entry->logger.get();

    return nullptr;
}

void LoggerRegistry::write (const char* levelName, const juce::String& message, juce::uint32 levelBit)
{
    if ((enabledLevels.load (std::memory_order_acquire) & levelBit) == 0)
        return;

    // Formatted once, by the first logger that needs the text (one that keeps the parts may format later).
    const LogRecord record (juce::Time::currentTimeMillis(), processId, currentOsThreadId(), levelName, levelBit,
                            message);

    const LogLock::ScopedRead sl (lock);

    for (auto& entry : entries)
        if ((entry.mask & levelBit) != 0)
            entry.logger->logRecord (record);
}

void LoggerRegistry::flushAll()
{
    const LogLock::ScopedRead sl (lock);

    for (auto& entry : entries)
        if ((entry.mask & (juce::uint32)LogLevel::closeAtTeardown) != 0)
            entry.logger->flush();
}

void LoggerRegistry::closeAll()
{
    const LogLock::ScopedWrite sl (lock);

    for (auto& entry : entries)
        if ((entry.mask & (juce::uint32)LogLevel::closeAtTeardown) != 0)
            entry.logger->close();

    entries.clear();
    updateEnabledLevels();
}

juce::uint32 LoggerRegistry::getProcessId() const noexcept
{
    return processId;
}

void LoggerRegistry::updateEnabledLevels()
{
    juce::uint32 levels = 0;

    for (auto& entry : entries)
        levels |= entry.mask;

    enabledLevels.store (levels, std::memory_order_release);
}

size_t LoggerRegistry::formatPrefix (char* destination, juce::int64 millisecondsSinceEpoch, juce::uint32 pid,
                                     juce::uint32 threadId)
{
    // The local hour and minute: a conversion to local time costs more than the rest of the line, and
    // they change only when the minute does (every time zone is a whole number of minutes off), so each
    // thread keeps the last ones.
    thread_local juce::int64 cachedMinute = -1;
    thread_local int hours = 0, minutes = 0;
    const auto minute = millisecondsSinceEpoch / 60000;

    if (minute != cachedMinute || millisecondsSinceEpoch < 0)
    {
        const juce::Time localTime (millisecondsSinceEpoch);
        hours = localTime.getHours();
        minutes = localTime.getMinutes();
        cachedMinute = minute;
    }

    // Digit by digit: a printf costs as much as the rest of the line.
    auto* end = destination;
    end = writeDigits (end, (juce::uint32)hours, 2);
    *end++ = ':';
    end = writeDigits (end, (juce::uint32)minutes, 2);
    *end++ = ':';
    end = writeDigits (end, (juce::uint32) ((millisecondsSinceEpoch / 1000) % 60), 2);
    *end++ = '.';
    end = writeDigits (end, (juce::uint32) (millisecondsSinceEpoch % 1000), 3);
    *end++ = '[';
    end = writeDigits (end, pid, 1);
    end = std::copy_n (" : ", 3, end);
    end = writeDigits (end, threadId, 1);
    *end++ = ']';
    *end = 0;
    return (size_t)(end - destination);
}

juce::String LoggerRegistry::formatLine (juce::int64 millisecondsSinceEpoch, juce::uint32 pid, juce::uint32 threadId,
                                         const char* levelName, const juce::String& message)
{
    char prefix[maximumPrefixSize];
    const auto prefixLength = formatPrefix (prefix, millisecondsSinceEpoch, pid, threadId);

    // juce::String holds UTF-8, so appending the message's text keeps every character unchanged.
    juce::String line;
    line.preallocateBytes (prefixLength + std::strlen (levelName) + 2 + message.getNumBytesAsUTF8());
    line += prefix;
    line += levelName;
    line += ": ";
    line += message;
    return line;
}
