#include "protocol/SocketIO.h"

#include <winsock2.h>

bool writeAllToSocket (juce::StreamingSocket& socket, const void* data, size_t size)
{
    const auto handle = (SOCKET)socket.getRawSocketHandle();

    if (handle == INVALID_SOCKET || ! socket.isConnected())
        return false;

    auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto piece = (int)juce::jmin (size, (size_t)std::numeric_limits<int>::max());
        const auto written = ::send (handle, bytes, piece, 0);

        if (written == SOCKET_ERROR || written <= 0)
            return false;

        bytes += written;
        size -= (size_t)written;
    }

    return true;
}

void interruptSocket (juce::StreamingSocket& socket)
{
    const auto handle = (SOCKET)socket.getRawSocketHandle();

    if (handle != INVALID_SOCKET)
        ::shutdown (handle, SD_BOTH);
}

int bytesReadableAtOnce (juce::StreamingSocket& socket)
{
    const auto handle = (SOCKET)socket.getRawSocketHandle();
    u_long readable = 0;

    if (handle == INVALID_SOCKET || ::ioctlsocket (handle, FIONREAD, &readable) != 0)
        return -1;

    return (int)juce::jmin (readable, (u_long)std::numeric_limits<int>::max());
}
