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
    juce::ReadWriteLock lock;
    std::unique_ptr<LoggerRegistry> instance;
};

GlobalRegistry& globalRegistry()
{
    static GlobalRegistry global;
    return global;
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
        const juce::ScopedReadLock sl (global.lock);

        if (global.instance != nullptr)
            return global.instance.get();
    }

    const juce::ScopedWriteLock sl (global.lock);

    if (global.instance == nullptr)
        global.instance = std::make_unique<LoggerRegistry> (CreationKey());

    return global.instance.get();
}

void LoggerRegistry::deleteInstance()
{
    auto& global = globalRegistry();
    const juce::ScopedWriteLock sl (global.lock);
    enabledLevels.store (0);
    global.instance.reset();
}

void LoggerRegistry::writeToRegistry (const char* levelName, const juce::String& message, LogLevel level)
{
    if (! isLogLevelEnabled (level))
        return;

    // Held for the whole line, so that deleteInstance cannot destroy the registry under it.
    auto& global = globalRegistry();
    const juce::ScopedReadLock sl (global.lock);

    if (global.instance != nullptr)
        global.instance->write (levelName, message, (juce::uint32)level);
}

MyLogger* LoggerRegistry::addLogger (std::unique_ptr<MyLogger> logger, juce::uint32 mask)
{
    if (logger == nullptr)
        return nullptr;

    const juce::ScopedWriteLock sl (lock);
    entries.push_back ({ std::move (logger), mask });
    updateEnabledLevels();
    return entries.back().logger.get();
}

int LoggerRegistry::removeLoggers (const std::function<bool (const MyLogger&)>& which)
{
    std::vector<Entry> removed;

    {
        const juce::ScopedWriteLock sl (lock);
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
    const juce::ScopedReadLock sl (lock);

    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        if (entry->logger->getName() == name)
            return entry->logger.get();

    return nullptr;
}

void LoggerRegistry::write (const char* levelName, const juce::String& message, juce::uint32 levelBit)
{
    if ((enabledLevels.load (std::memory_order_acquire) & levelBit) == 0)
        return;

    const auto line = formatLine (juce::Time::currentTimeMillis(), processId, currentOsThreadId(), levelName, message);

    const juce::ScopedReadLock sl (lock);

    for (auto& entry : entries)
        if ((entry.mask & levelBit) != 0)
            entry.logger->logMessage (line);
}

void LoggerRegistry::flushAll()
{
    const juce::ScopedReadLock sl (lock);

    for (auto& entry : entries)
        if ((entry.mask & (juce::uint32)LogLevel::closeAtTeardown) != 0)
            entry.logger->flush();
}

void LoggerRegistry::closeAll()
{
    const juce::ScopedWriteLock sl (lock);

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

juce::String LoggerRegistry::formatLine (juce::int64 millisecondsSinceEpoch, juce::uint32 pid, juce::uint32 threadId,
                                         const char* levelName, const juce::String& message)
{
    const juce::Time localTime (millisecondsSinceEpoch);

    char prefix[64];
    const auto prefixLength =
        std::snprintf (prefix, sizeof (prefix), "%02d:%02d:%02d.%03d[%u : %u]", localTime.getHours(),
                       localTime.getMinutes(), (int)((millisecondsSinceEpoch / 1000) % 60),
                       (int)(millisecondsSinceEpoch % 1000), (unsigned int)pid, (unsigned int)threadId);

    // juce::String holds UTF-8, so appending the message's text keeps every character unchanged.
    juce::String line;
    line.preallocateBytes ((size_t)prefixLength + std::strlen (levelName) + 2 + message.getNumBytesAsUTF8());
    line += prefix;
    line += levelName;
    line += ": ";
    line += message;
    return line;
}
