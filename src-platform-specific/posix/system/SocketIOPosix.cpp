/*
 * Moves bytes through a connected stream socket, with waits that another thread can end through a
 * SocketWakeUp. The plain write blocks inside send, while the wakeable one sends without blocking
 * and, when the socket is full, sleeps in waitForSocket on the socket and the wake-up handle
 * together. Reads follow the same pattern: wait for readiness, then call receiveAvailable, which
 * never blocks. Both writers return false as soon as a send fails, possibly after part of the data
 * has gone out.
 */
#include "protocol/SocketIO.h"
#include "protocol/SocketWakeUp.h"

#include <cerrno>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace
{
bool wouldBlock (int error) noexcept
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

/** Writes what the socket takes; false on an error (EAGAIN is not one: written is then 0). */
bool sendSome (int handle, const char* bytes, size_t size, int flags, size_t& written)
{
    for (;;)
    {
        // Without MSG_NOSIGNAL, writing to a closed connection raises SIGPIPE, which ends the
        // process by default; this way it is an ordinary EPIPE error.
        const auto n = ::send (handle, bytes, size, flags | MSG_NOSIGNAL);

        if (n >= 0)
        {
            written = (size_t)n;
            return true;
        }

        if (errno == EINTR)
            continue;

        written = 0;
        // A full socket counts as success only for a caller that asked not to block and so knows
        // how to wait.
        return wouldBlock (errno) && (flags & MSG_DONTWAIT) != 0;
    }
}
} // namespace

bool writeAllToSocket (juce::StreamingSocket& socket, const void* data, size_t size)
{
    const auto handle = socket.getRawSocketHandle();

    if (handle < 0 || ! socket.isConnected())
        return false;

    auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        size_t written = 0;

        if (! sendSome (handle, bytes, size, 0, written))
            return false;

        bytes += written;
        size -= written;
    }

    return true;
}

bool prepareForWakeableIO (juce::StreamingSocket& socket)
{
    // The socket's mode stays unchanged, because each wakeable send and receive passes
    // MSG_DONTWAIT itself.
    return socket.getRawSocketHandle() >= 0;
}

bool writeAllToSocket (juce::StreamingSocket& socket, const void* data, size_t size, const SocketWakeUp& wakeUp,
                       const std::function<void()>& beforeWaiting)
{
    const auto handle = socket.getRawSocketHandle();

    if (handle < 0 || ! socket.isConnected())
        return false;

    auto* bytes = static_cast<const char*> (data);
    // Starts true when there is no callback, so an empty function is never called; otherwise the
    // callback runs once at most, before the first wait.
    auto beforeWaitingCalled = beforeWaiting == nullptr;

    while (size > 0)
    {
        size_t written = 0;

        if (! sendSome (handle, bytes, size, MSG_DONTWAIT, written))
            return false;

        if (written == 0)
        {
            if (! std::exchange (beforeWaitingCalled, true))
                beforeWaiting();

            if (waitForSocket (socket, true, wakeUp) != SocketWait::ready)
                return false;
        }

        // After a wait this adds 0 and the loop retries. With 10 bytes, a send that takes 4 leaves
        // 6 for the next turn.
        bytes += written;
        size -= written;
    }

    return true;
}

SocketWait waitForSocket (juce::StreamingSocket& socket, bool forWriting, const SocketWakeUp& wakeUp, int timeoutMs)
{
    pollfd fds[2] = { { socket.getRawSocketHandle(), (short)(forWriting ? POLLOUT : POLLIN), 0 },
                      { (int)wakeUp.getWaitHandle(), POLLIN, 0 } };

    // poll skips negative descriptors, so a missing wake-up handle would otherwise give a wait
    // that nothing could interrupt.
    if (fds[0].fd < 0 || fds[1].fd < 0)
        return SocketWait::failed;

    int n = 0;

    for (;;)
    {
        n = ::poll (fds, 2, timeoutMs < 0 ? -1 : timeoutMs);

        if (n >= 0)
            break;

        if (errno != EINTR)
            return SocketWait::failed;
    }

    if (n == 0)
        return SocketWait::timedOut;

    // A disconnect wins over data that arrived at the same time.
    if ((fds[1].revents & POLLIN) != 0)
        return SocketWait::woken;

    if ((fds[0].revents & POLLNVAL) != 0 || (fds[1].revents & (POLLNVAL | POLLERR | POLLHUP)) != 0)
        return SocketWait::failed;

    return SocketWait::ready; // readable, writable, hung up or failed: the next call tells which
}

int receiveAvailable (juce::StreamingSocket& socket, void* buffer, int size)
{
    const auto handle = socket.getRawSocketHandle();

    if (handle < 0)
        return -1;

    for (;;)
    {
        const auto n = ::recv (handle, buffer, (size_t)size, MSG_DONTWAIT);

        // Zero is passed on as it is: for a non-zero size it means the peer has finished sending,
        // unlike nothingReceivedYet.
        if (n >= 0)
            return (int)n;

        if (errno == EINTR)
            continue;

        return wouldBlock (errno) ? nothingReceivedYet : -1;
    }
}

int countUsableProcessors()
{
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO (&allowed);

    // Counts the processors this thread may run on: 2 when it is confined to 2 of 8.
    if (::sched_getaffinity (0, sizeof (allowed), &allowed) == 0)
        return juce::jmax (1, CPU_COUNT (&allowed));
#endif

    return juce::jmax (1L, ::sysconf (_SC_NPROCESSORS_ONLN));
}
