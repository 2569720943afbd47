#include "protocol/SocketWakeUp.h"

#include <winsock2.h>

namespace
{
void closeHandle (juce::pointer_sized_int& handle) noexcept
{
    if ((SOCKET)handle != INVALID_SOCKET)
        ::closesocket ((SOCKET)handle);

    handle = (juce::pointer_sized_int)INVALID_SOCKET;
}
} // namespace

// select() waits on sockets only, so the wake-up is a connected pair of loopback TCP sockets: a byte
// written to one end makes the other readable.
SocketWakeUp::SocketWakeUp()
{
    readEnd = writeEnd = (juce::pointer_sized_int)INVALID_SOCKET;

    WSADATA data;

    if (::WSAStartup (MAKEWORD (2, 2), &data) != 0)
        return;

    const auto listener = ::socket (AF_INET, SOCK_STREAM, IPPROTO_TCP);

    if (listener == INVALID_SOCKET)
    {
        ::WSACleanup();
        return;
    }

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl (INADDR_LOOPBACK);
    address.sin_port = 0;
    int addressSize = (int)sizeof (address);
    SOCKET connecting = INVALID_SOCKET, accepted = INVALID_SOCKET;

    if (::bind (listener, (sockaddr*)&address, addressSize) == 0 && ::listen (listener, 1) == 0 &&
        ::getsockname (listener, (sockaddr*)&address, &addressSize) == 0)
    {
        connecting = ::socket (AF_INET, SOCK_STREAM, IPPROTO_TCP);

        if (connecting != INVALID_SOCKET && ::connect (connecting, (sockaddr*)&address, addressSize) == 0)
            accepted = ::accept (listener, nullptr, nullptr);
    }

    ::closesocket (listener);

    if (accepted == INVALID_SOCKET)
    {
        if (connecting != INVALID_SOCKET)
            ::closesocket (connecting);

        ::WSACleanup();
        return;
    }

    // Non-blocking: a signal never waits for room; its single byte goes out at once.
    u_long nonBlocking = 1;
    BOOL noDelay = TRUE;
    ::ioctlsocket (connecting, FIONBIO, &nonBlocking);
    ::ioctlsocket (accepted, FIONBIO, &nonBlocking);
    ::setsockopt (connecting, IPPROTO_TCP, TCP_NODELAY, (const char*)&noDelay, (int)sizeof (noDelay));

    writeEnd = (juce::pointer_sized_int)connecting;
    readEnd = (juce::pointer_sized_int)accepted;
}

SocketWakeUp::~SocketWakeUp()
{
    const auto started = isValid();
    closeHandle (readEnd);
    closeHandle (writeEnd);

    if (started)
        ::WSACleanup();
}

bool SocketWakeUp::isValid() const noexcept
{
    return (SOCKET)readEnd != INVALID_SOCKET && (SOCKET)writeEnd != INVALID_SOCKET;
}

void SocketWakeUp::signal() noexcept
{
    // One byte is enough to keep the read end readable; later signals add nothing.
    if (isValid() && ! signalled.exchange (true))
    {
        const char byte = 1;
        ::send ((SOCKET)writeEnd, &byte, 1, 0);
    }
}

juce::pointer_sized_int SocketWakeUp::getWaitHandle() const noexcept
{
    return readEnd;
}
