#include "protocol/SocketIO.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <sys/socket.h>

bool writeAllToSocket (juce::StreamingSocket& socket, const void* data, size_t size)
{
    const auto handle = socket.getRawSocketHandle();

    if (handle < 0 || ! socket.isConnected())
        return false;

    auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto written = ::send (handle, bytes, size, MSG_NOSIGNAL);

        if (written < 0)
        {
            if (errno == EINTR)
                continue;

            return false;
        }

        bytes += written;
        size -= (size_t)written;
    }

    return true;
}

void interruptSocket (juce::StreamingSocket& socket)
{
    const auto handle = socket.getRawSocketHandle();

    if (handle >= 0)
        ::shutdown (handle, SHUT_RDWR);
}

int bytesReadableAtOnce (juce::StreamingSocket& socket)
{
    const auto handle = socket.getRawSocketHandle();
    int readable = 0;

    if (handle < 0 || ::ioctl (handle, FIONREAD, &readable) != 0)
        return -1;

    return readable;
}
