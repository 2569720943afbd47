#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** A handle that a thread waiting on a socket (waitForSocket) waits on too, so that another thread can
    wake it at once: a pipe on POSIX, a connected pair of loopback sockets on Windows (where select()
    waits on sockets only). Once signalled it wakes every wait for good: one is made for each use.

    Threading: signal() from any thread, also while others wait.
*/
class SocketWakeUp
{
public:
    SocketWakeUp();
    ~SocketWakeUp();

    /** False if the system gave no handles (then every wait on it fails). */
    bool isValid() const noexcept;

    /** Wakes every current and later wait. */
    void signal() noexcept;

    /** True once signal() has been called: a look at the flag, with no system call. */
    bool isSignalled() const noexcept
    {
        return signalled.load();
    }

    /** The handle a wait watches for readability (a file descriptor, or a SOCKET on Windows). */
    juce::pointer_sized_int getWaitHandle() const noexcept;

private:
    juce::pointer_sized_int readEnd = -1, writeEnd = -1;
    std::atomic<bool> signalled { false };

    JUCE_DECLARE_NON_COPYABLE (SocketWakeUp)
};
