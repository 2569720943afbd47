/*
 * Writes the error line for an exception that was stopped before the host.
 */
#include "core/HostBoundary.h"

#include "diagnostics/Log.h"

void HostBoundary::logStoppedException (const char* entry) noexcept
{
    const LoggingNeverThrows quiet;
    HY_LOG_ERROR (juce::String (entry) + " failed: an exception was caught at the host boundary");
}
