#pragma once

#include "protocol/SocketIO.h"

#include <juce_core/juce_core.h>

/** The reading thread's wait on a link: it waits until the socket has bytes (or an end or error the
    next read reports) or the link's wake-up is signalled. Another thread can take the socket out of
    the wait and put it back (setWatching) without waking the waiting thread: while the socket is out,
    bytes that arrive do not end the wait, and putting it back ends the wait only if bytes are pending
    then, so nothing that arrives is missed. This lets a caller read the socket itself while the
    reading thread keeps waiting, without a wake-up of the reading thread on either side. A socket
    that is out may still end the wait when it breaks (a reset or hang-up) or, on POSIX, when the peer
    closes: the waiting thread must then leave it to whoever took it out rather than wait again at once.

    On POSIX the wait is an epoll set holding the socket (level-triggered) and the wake-up; taking the
    socket out selects only the peer's close for it in the set (epoll also reports a hang-up or an
    error), so that the reading thread still ends a link that the message thread reads
    (MessageThreadLinkWatch). On
    Windows the socket and the wake-up's socket each signal an event object (WSAEventSelect: the socket
    for arriving bytes and its end, the wake-up for its byte) and the wait is on both objects; taking
    the socket out selects no events for it, and putting it back selects them again, which signals its
    object at once if bytes are pending.

    Threading: wait() on one thread; setWatching() from any thread, serialised by the user; both only
    while the socket and the wake-up live.
*/
class LinkReadWait
{
public:
    LinkReadWait (juce::StreamingSocket& socket, const SocketWakeUp& wakeUp);
    ~LinkReadWait();

    /** False if the system gave no wait handle (then every wait fails). */
    bool isValid() const noexcept;

    /** Waits without a timeout: ready (bytes, an end or an error, while the socket is watched), woken
        (the wake-up, which wins over bytes) or failed. */
    SocketWait wait();

    /** Takes the socket out of the wait (false) or puts it back (true). Never blocks; false if the
        system refused. */
    bool setWatching (bool shouldWatch);

private:
    juce::StreamingSocket& socket;
    const SocketWakeUp& wakeUp;
    juce::pointer_sized_int handle = -1;     // the epoll set (POSIX), or the socket's event object (Windows)
    juce::pointer_sized_int wakeUpEvent = 0; // Windows: the wake-up's event object

    JUCE_DECLARE_NON_COPYABLE (LinkReadWait)
};
