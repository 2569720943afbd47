/*
 * Gives the ids Windows assigns to the calling process and thread.
 */
#include "diagnostics/OsIdentity.h"

#include <windows.h>

juce::uint32 currentOsProcessId() noexcept
{
    return (juce::uint32)GetCurrentProcessId();
}

juce::uint32 currentOsThreadId() noexcept
{
    return (juce::uint32)GetCurrentThreadId();
}
