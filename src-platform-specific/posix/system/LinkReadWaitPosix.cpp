#include "protocol/LinkReadWait.h"
#include "protocol/SocketWakeUp.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace
{
// What each registered handle reports back in an epoll event.
constexpr juce::uint64 socketTag = 1, wakeUpTag = 2;

bool control (int set, int operation, int target, juce::uint32 events, juce::uint64 tag)
{
    epoll_event event {};
    event.events = events;
    event.data.u64 = tag;
    return ::epoll_ctl (set, operation, target, &event) == 0;
}
} // namespace

LinkReadWait::LinkReadWait (juce::StreamingSocket& s, const SocketWakeUp& w)
    : socket (s)
    , wakeUp (w)
{
    const auto set = ::epoll_create1 (EPOLL_CLOEXEC);

    if (set < 0)
        return;

    // Level-triggered: bytes that are pending when the socket is watched again end the next wait.
    if (socket.getRawSocketHandle() < 0 || wakeUp.getWaitHandle() < 0 ||
        ! control (set, EPOLL_CTL_ADD, socket.getRawSocketHandle(), EPOLLIN, socketTag) ||
        ! control (set, EPOLL_CTL_ADD, (int)wakeUp.getWaitHandle(), EPOLLIN, wakeUpTag))
    {
        ::close (set);
        return;
    }

    handle = set;
}

LinkReadWait::~LinkReadWait()
{
    if (handle >= 0)
        ::close ((int)handle);
}

bool LinkReadWait::isValid() const noexcept
{
    return handle >= 0;
}

SocketWait LinkReadWait::wait()
{
    if (handle < 0)
        return SocketWait::failed;

    epoll_event events[2] {};
    int n = 0;

    for (;;)
    {
        n = ::epoll_wait ((int)handle, events, 2, -1);

        if (n > 0)
            break;

        if (n < 0 && errno != EINTR)
            return SocketWait::failed;
    }

    auto result = SocketWait::ready;

    for (int i = 0; i < n; ++i)
    {
        if (events[i].data.u64 != wakeUpTag)
            continue;

        // A disconnect wins over data that arrived at the same time.
        if ((events[i].events & EPOLLIN) != 0)
            return SocketWait::woken;

        result = SocketWait::failed; // the wake-up's pipe broke
    }

    return result; // readable, hung up or failed: the next read tells which
}

bool LinkReadWait::setWatching (bool shouldWatch)
{
    // Changed in place rather than removed and added again, which costs the caller twice as much on every
    // synchronous request. Out of the wait, arriving bytes wake nobody, but the peer's close still does
    // (and epoll reports a hang-up or an error anyway), so that the reading thread ends a link that the
    // message thread's watch reads; the waiting thread must allow for it. Watched again, the socket ends
    // the wait only if it is readable (or has ended) by then.
    const auto target = socket.getRawSocketHandle();

    if (handle < 0 || target < 0)
        return false;

    return control ((int)handle, EPOLL_CTL_MOD, target, shouldWatch ? (juce::uint32)EPOLLIN : (juce::uint32)EPOLLRDHUP,
                    socketTag);
}
