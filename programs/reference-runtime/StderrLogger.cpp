/*
 * Writes log lines to stderr under a lock, ending each with a single newline; close() flushes but
 * leaves stderr open.
 */
#include "StderrLogger.h"

#include <cstdio>

StderrLogger::StderrLogger()
    : MyLogger ("stderr")
{
}

void StderrLogger::logMessage (const juce::String& line)
{
    const juce::ScopedLock sl (lock);
    std::fputs ((line.trimCharactersAtEnd ("\r\n") + "\n").toRawUTF8(), stderr);
}

void StderrLogger::flush()
{
    const juce::ScopedLock sl (lock);
    std::fflush (stderr);
}

void StderrLogger::close()
{
    flush();
}
