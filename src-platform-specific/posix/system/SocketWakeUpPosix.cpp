#include "protocol/SocketWakeUp.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

SocketWakeUp::SocketWakeUp()
{
    int ends[2] = { -1, -1 };

    // Non-blocking: a signal never waits for room.
    if (::pipe (ends) != 0)
        return;

    for (auto end : ends)
    {
        ::fcntl (end, F_SETFD, FD_CLOEXEC);
        ::fcntl (end, F_SETFL, ::fcntl (end, F_GETFL) | O_NONBLOCK);
    }

    readEnd = ends[0];
    writeEnd = ends[1];
}

SocketWakeUp::~SocketWakeUp()
{
    if (readEnd >= 0)
        ::close ((int)readEnd);

    if (writeEnd >= 0)
        ::close ((int)writeEnd);
}

bool SocketWakeUp::isValid() const noexcept
{
    return readEnd >= 0 && writeEnd >= 0;
}

void SocketWakeUp::signal() noexcept
{
    // One byte is enough to keep the read end readable; later signals add nothing.
    if (isValid() && ! signalled.exchange (true))
    {
        const char byte = 1;

        while (::write ((int)writeEnd, &byte, 1) < 0 && errno == EINTR)
        {
        }
    }
}

juce::pointer_sized_int SocketWakeUp::getWaitHandle() const noexcept
{
    return readEnd;
}
