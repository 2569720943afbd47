#include "protocol/LinkReadWait.h"
#include "protocol/SocketWakeUp.h"

#include <winsock2.h>

namespace
{
constexpr long socketEvents = FD_READ | FD_CLOSE;

WSAEVENT eventOf (juce::pointer_sized_int handle) noexcept
{
    return (WSAEVENT)handle;
}
} // namespace

LinkReadWait::LinkReadWait (juce::StreamingSocket& s, const SocketWakeUp& w)
    : socket (s)
    , wakeUp (w)
{
    handle = 0;
    const auto target = (SOCKET)socket.getRawSocketHandle();
    const auto wakeUpSocket = (SOCKET)wakeUp.getWaitHandle();

    if (target == INVALID_SOCKET || wakeUpSocket == INVALID_SOCKET)
        return;

    const auto socketEvent = ::WSACreateEvent();
    const auto wakeEvent = ::WSACreateEvent();

    // Both sockets are non-blocking already (prepareForWakeableIO, SocketWakeUp), as the selection
    // makes them. Nobody reads the wake-up's byte, so its object stays signalled once it is sent.
    if (socketEvent == WSA_INVALID_EVENT || wakeEvent == WSA_INVALID_EVENT ||
        ::WSAEventSelect (target, socketEvent, socketEvents) != 0 ||
        ::WSAEventSelect (wakeUpSocket, wakeEvent, FD_READ | FD_CLOSE) != 0)
    {
        ::WSAEventSelect (target, nullptr, 0);
        ::WSAEventSelect (wakeUpSocket, nullptr, 0);

        if (socketEvent != WSA_INVALID_EVENT)
            ::WSACloseEvent (socketEvent);

        if (wakeEvent != WSA_INVALID_EVENT)
            ::WSACloseEvent (wakeEvent);

        return;
    }

    handle = (juce::pointer_sized_int)socketEvent;
    wakeUpEvent = (juce::pointer_sized_int)wakeEvent;
}

LinkReadWait::~LinkReadWait()
{
    if (! isValid())
        return;

    ::WSAEventSelect ((SOCKET)socket.getRawSocketHandle(), nullptr, 0);
    ::WSAEventSelect ((SOCKET)wakeUp.getWaitHandle(), nullptr, 0);
    ::WSACloseEvent (eventOf (handle));
    ::WSACloseEvent (eventOf (wakeUpEvent));
}

bool LinkReadWait::isValid() const noexcept
{
    return handle != 0 && wakeUpEvent != 0;
}

SocketWait LinkReadWait::wait()
{
    if (! isValid())
        return SocketWait::failed;

    // The wake-up first: a disconnect wins over data that arrived at the same time.
    const WSAEVENT events[2] = { eventOf (wakeUpEvent), eventOf (handle) };
    const auto which = ::WSAWaitForMultipleEvents (2, events, FALSE, WSA_INFINITE, FALSE);

    if (which == WSA_WAIT_EVENT_0)
        return SocketWait::woken;

    if (which != WSA_WAIT_EVENT_0 + 1)
        return SocketWait::failed;

    // Resets the object; the next recv lets a later arrival signal it again.
    WSANETWORKEVENTS happened {};

    if (::WSAEnumNetworkEvents ((SOCKET)socket.getRawSocketHandle(), eventOf (handle), &happened) != 0)
        return SocketWait::failed;

    return SocketWait::ready; // readable, ended or failed (or nothing, if a caller took the bytes): the read tells
}

bool LinkReadWait::setWatching (bool shouldWatch)
{
    // Selecting no events neither signals the object nor wakes the waiting thread; selecting them
    // again records the bytes that are pending (or the end) and signals it.
    return isValid() && ::WSAEventSelect ((SOCKET)socket.getRawSocketHandle(), eventOf (handle),
                                          shouldWatch ? socketEvents : 0) == 0;
}
