#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class SocketWakeUp;

/*  The socket operations the framed transport needs beyond juce::StreamingSocket, done the way each
    platform needs them, straight on the socket's handle (JUCE's own reads switch the blocking mode with
    two system calls around every read and wait).
*/

/** Writes all the bytes to a connected, blocking socket, going on after partial writes. A peer that
    has gone makes it fail (on POSIX without raising SIGPIPE, which would end the whole process).
    Returns false when not every byte could be written.
*/
bool writeAllToSocket (juce::StreamingSocket& socket, const void* data, size_t size);

/** Makes a connected socket ready for receiveAvailable and the waking write below: on Windows it is
    switched to non-blocking mode once; POSIX needs nothing (each call says it must not block).
    False if the socket cannot be used so.
*/
bool prepareForWakeableIO (juce::StreamingSocket& socket);

/** Like writeAllToSocket, but while the peer takes no more bytes it waits for room or for the wake-up:
    once that is signalled it gives up (false), so a sender is never stuck against a peer that does not read.
    beforeWaiting (if given) is called once, before the first wait for room.
*/
bool writeAllToSocket (juce::StreamingSocket& socket, const void* data, size_t size, const SocketWakeUp& wakeUp,
                       const std::function<void()>& beforeWaiting = {});

/** What waitForSocket saw. */
enum class SocketWait
{
    ready,    // the socket can be read (or written), or has an error or end the next call reports
    woken,    // the wake-up is signalled
    timedOut, // the time has passed with neither
    failed    // the wait itself failed
};

/** Waits until the socket is readable (or writable) or the wake-up is signalled, or the time has passed
    (a negative time: no limit). The wake-up wins over the socket.
*/
SocketWait waitForSocket (juce::StreamingSocket& socket, bool forWriting, const SocketWakeUp& wakeUp,
                          int timeoutMs = -1);

/** The value of receiveAvailable when nothing has arrived yet. */
constexpr int nothingReceivedYet = -2;

/** Reads what has arrived, at most size bytes, without waiting: the number of bytes read, 0 at the end
    of the stream, nothingReceivedYet, or -1 after an error.
*/
int receiveAvailable (juce::StreamingSocket& socket, void* buffer, int size);

/** How many processors the calling thread may run on: its affinity on POSIX, the process's on Windows
    (at least 1).
*/
int countUsableProcessors();
