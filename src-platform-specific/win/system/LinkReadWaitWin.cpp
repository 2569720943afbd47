#include "protocol/LinkReadWait.h"

// Windows waits with select(), which cannot stop watching a socket without waking its waiter: callers
// do not read there (canSuspend() is false), and the reading thread waits as for any socket.
LinkReadWait::LinkReadWait (juce::StreamingSocket& s, const SocketWakeUp& w)
    : socket (s)
    , wakeUp (w)
{
    handle = 0;
}

LinkReadWait::~LinkReadWait() = default;

bool LinkReadWait::isValid() const noexcept
{
    return true;
}

bool LinkReadWait::canSuspend() const noexcept
{
    return false;
}

SocketWait LinkReadWait::wait()
{
    return waitForSocket (socket, false, wakeUp);
}

bool LinkReadWait::setWatching (bool)
{
    return false;
}
