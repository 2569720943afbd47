#include "diagnostics/OsIdentity.h"

#include <sys/syscall.h>
#include <unistd.h>

juce::uint32 currentOsProcessId() noexcept
{
    return (juce::uint32)::getpid();
}

juce::uint32 currentOsThreadId() noexcept
{
    // gettid is a real system call, and a thread's id never changes: ask once per thread.
    static thread_local const auto threadId = (juce::uint32)::syscall (SYS_gettid);
    return threadId;
}
