#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** A handle that a thread waiting on a socket (waitForSocket) waits on too, so that another thread can
    wake it at once: a pipe on POSIX, a connected pair of loopback sockets on Windows (where select()
    waits on sockets only). It is level-triggered: once signalled it wakes every wait until it is reset.

    Threading: signal() from any thread, also while others wait; reset() only while nobody waits.
*/
class SocketWakeUp
{
public:
    SocketWakeUp();
    ~SocketWakeUp();

    /** False if the system gave no handles (then every wait on it fails). */
    bool isValid() const noexcept;

    /** Wakes every current and later wait until reset(). */
    void signal() noexcept;

    /** Clears the signal. */
    void reset() noexcept;

    /** The handle a wait watches for readability (a file descriptor, or a SOCKET on Windows). */
    juce::pointer_sized_int getWaitHandle() const noexcept;

private:
    juce::pointer_sized_int readEnd = -1, writeEnd = -1;
    std::atomic<bool> signalled { false };

    JUCE_DECLARE_NON_COPYABLE (SocketWakeUp)
};
