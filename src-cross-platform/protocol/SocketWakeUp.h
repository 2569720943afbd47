#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** A handle that a thread waiting on a socket (waitForSocket) waits on too, so that another thread can
    wake it at once: a pipe on POSIX, a connected pair of loopback sockets on Windows (where select()
    waits on sockets only). Once signalled it wakes every wait until clear() takes the signal back; one
    that ends something is never cleared and wakes every wait for good.

    Threading: signal() from any thread, also while others wait; clear() never at the same time as a
    signal() (the user serialises them).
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

    /** Takes the signal back without waiting, so that waits block again and the next signal() wakes them. */
    void clear() noexcept;

    /** The handle a wait watches for readability (a file descriptor, or a SOCKET on Windows). */
    juce::pointer_sized_int getWaitHandle() const noexcept;

private:
    juce::pointer_sized_int readEnd = -1, writeEnd = -1;
    std::atomic<bool> signalled { false };

    JUCE_DECLARE_NON_COPYABLE (SocketWakeUp)
};
