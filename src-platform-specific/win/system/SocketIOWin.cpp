/*
 * Moves bytes through Winsock sockets, with waits that another thread can break off.
 * prepareForWakeableIO makes a socket non-blocking; after that, the wakeable writeAllToSocket and
 * receiveAvailable meet WSAEWOULDBLOCK instead of blocking, and waitForSocket sleeps until the
 * socket or the wake-up is ready. A count of usable processors is here as well.
 */
#include "protocol/SocketIO.h"
#include "protocol/SocketWakeUp.h"

#include <winsock2.h>

#include <utility>

namespace
{
// send() takes an int length, so a larger size is cut to the int maximum and the callers' loops
// send the rest.
int sendPiece (SOCKET handle, const char* bytes, size_t size)
{
    return ::send (handle, bytes, (int)juce::jmin (size, (size_t)std::numeric_limits<int>::max()), 0);
}
} // namespace

// False can come after part of the data has gone out, so the stream cannot be continued with a
// fresh message. On a non-blocking socket a full send buffer also ends here with false.
bool writeAllToSocket (juce::StreamingSocket& socket, const void* data, size_t size)
{
    const auto handle = (SOCKET)socket.getRawSocketHandle();

    if (handle == INVALID_SOCKET || ! socket.isConnected())
        return false;

    auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto written = sendPiece (handle, bytes, size);

        if (written == SOCKET_ERROR || written <= 0)
            return false;

        bytes += written;
        size -= (size_t)written;
    }

    return true;
}

bool prepareForWakeableIO (juce::StreamingSocket& socket)
{
    const auto handle = (SOCKET)socket.getRawSocketHandle();
    u_long nonBlocking = 1;
    return handle != INVALID_SOCKET && ::ioctlsocket (handle, FIONBIO, &nonBlocking) == 0;
}

bool writeAllToSocket (juce::StreamingSocket& socket, const void* data, size_t size, const SocketWakeUp& wakeUp,
                       const std::function<void()>& beforeWaiting)
{
    const auto handle = (SOCKET)socket.getRawSocketHandle();

    if (handle == INVALID_SOCKET || ! socket.isConnected())
        return false;

    auto* bytes = static_cast<const char*> (data);
    // Starts as true when there is no callback, so the empty function is never called.
    auto beforeWaitingCalled = beforeWaiting == nullptr;

    while (size > 0)
    {
        const auto written = sendPiece (handle, bytes, size);

        if (written == SOCKET_ERROR)
        {
            if (::WSAGetLastError() != WSAEWOULDBLOCK)
                return false;

            // exchange() lets the callback run before the first wait only, however often the
            // buffer fills up during this write.
            if (! std::exchange (beforeWaitingCalled, true))
                beforeWaiting();

            if (waitForSocket (socket, true, wakeUp) != SocketWait::ready)
                return false;

            // Nothing was sent, so the same bytes are tried again.
            continue;
        }

        if (written <= 0)
            return false;

        bytes += written;
        size -= (size_t)written;
    }

    return true;
}

SocketWait waitForSocket (juce::StreamingSocket& socket, bool forWriting, const SocketWakeUp& wakeUp, int timeoutMs)
{
    const auto handle = (SOCKET)socket.getRawSocketHandle();
    const auto wakeHandle = (SOCKET)wakeUp.getWaitHandle();

    if (handle == INVALID_SOCKET || wakeHandle == INVALID_SOCKET)
        return SocketWait::failed;

    // select() changes the sets it is given, so they are built afresh on each call.
    fd_set readable, writable, failed;
    FD_ZERO (&readable);
    FD_ZERO (&writable);
    FD_ZERO (&failed);
    FD_SET (wakeHandle, &readable);
    FD_SET (handle, forWriting ? &writable : &readable);
    FD_SET (handle, &failed);

    timeval limit {};
    // 1500 ms becomes 1 s and 500000 µs; a negative timeout passes no limit and waits until
    // something happens.
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    const auto n = ::select (0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);

    if (n == SOCKET_ERROR)
        return SocketWait::failed;

    if (n == 0)
        return SocketWait::timedOut;

    // A disconnect wins over data that arrived at the same time.
    return FD_ISSET (wakeHandle, &readable) ? SocketWait::woken : SocketWait::ready;
}

// Gives the number of bytes read, 0 when the peer has closed its side, nothingReceivedYet when the
// caller should wait first, and -1 on an error.
int receiveAvailable (juce::StreamingSocket& socket, void* buffer, int size)
{
    const auto handle = (SOCKET)socket.getRawSocketHandle();

    if (handle == INVALID_SOCKET)
        return -1;

    const auto n = ::recv (handle, static_cast<char*> (buffer), size, 0);

    if (n != SOCKET_ERROR)
        return n;

    return ::WSAGetLastError() == WSAEWOULDBLOCK ? nothingReceivedYet : -1;
}

int countUsableProcessors()
{
    // Counts the processors this process may run on, not those of the machine: a mask of binary
    // 1011 gives 3. A failed query or an empty mask gives 1.
    DWORD_PTR process = 0, system = 0;

    if (! GetProcessAffinityMask (GetCurrentProcess(), &process, &system))
        return 1;

    return juce::jmax (1, juce::countNumberOfBits ((juce::uint64)process));
}
