#include "protocol/MessageThreadLinkWatch.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace
{
bool control (int set, int operation, int target, juce::uint32 events)
{
    epoll_event event {};
    event.events = events;
    event.data.fd = target;
    return ::epoll_ctl (set, operation, target, &event) == 0;
}
} // namespace

bool MessageThreadLinkWatch::openReadiness()
{
    // The message loop polls the set's handle, which is readable while any socket in the set is
    // (level-triggered, so bytes left for the next turn wake it again).
    const auto set = ::epoll_create1 (EPOLL_CLOEXEC);

    if (set < 0)
        return false;

    readinessHandle = set;
    juce::LinuxEventLoop::registerFdCallback (
        set,
        [this] (int)
        {
            // A few per turn of the loop; the rest wake it again.
            epoll_event events[16] {};
            const auto n = ::epoll_wait ((int)readinessHandle, events, (int)juce::numElementsInArray (events), 0);

            for (int i = 0; i < n; ++i)
                readReady (events[i].data.fd);

            // After the reads, and without this watch: what runs may destroy it.
            runKeptMessages();
        });
    return true;
}

void MessageThreadLinkWatch::closeReadiness()
{
    if (readinessHandle < 0)
        return;

    juce::LinuxEventLoop::unregisterFdCallback ((int)readinessHandle);
    ::close ((int)readinessHandle);
    readinessHandle = noReadiness;
}

void MessageThreadLinkWatch::removeFromReadiness (int socketHandle)
{
    if (readinessHandle >= 0)
        ::epoll_ctl ((int)readinessHandle, EPOLL_CTL_DEL, socketHandle, nullptr);
}

bool MessageThreadLinkWatch::setWatching (int socketHandle, bool shouldWatch) noexcept
{
    // Out of the set, arriving bytes wake nobody here; epoll still reports a hang-up or an error, which
    // the link's reader finds.
    if (readinessHandle < 0)
        return false;

    const auto events = shouldWatch ? (juce::uint32)EPOLLIN : 0u;
    return control ((int)readinessHandle, EPOLL_CTL_MOD, socketHandle, events) ||
           (errno == ENOENT && control ((int)readinessHandle, EPOLL_CTL_ADD, socketHandle, events));
}
