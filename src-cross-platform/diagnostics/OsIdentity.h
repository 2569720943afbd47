#pragma once

#include <juce_core/juce_core.h>

/*  The operating system's own ids of the process and of the calling thread, as log lines print
    them (a debugger or a process list shows the same numbers). juce::Thread::ThreadID is an
    opaque handle, not the OS id, so each platform implements these two itself.
*/

/** This process's id. */
juce::uint32 currentOsProcessId() noexcept;

/** The calling thread's id. */
juce::uint32 currentOsThreadId() noexcept;
