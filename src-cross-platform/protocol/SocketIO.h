#pragma once

#include <juce_core/juce_core.h>

/*  The socket operations the framed transport needs beyond juce::StreamingSocket, done the way each
    platform needs them.
*/

/** Writes all the bytes to a connected socket, going on after partial writes. A peer that has gone
    makes it fail (on POSIX without raising SIGPIPE, which would end the whole process).
    Returns false when not every byte could be written.
*/
bool writeAllToSocket (juce::StreamingSocket& socket, const void* data, size_t size);

/** Shuts both directions of a connected socket down without closing its handle, so that a thread
    blocked reading or writing it returns at once while the handle stays valid (closing it under a
    blocked thread could let the number be reused by another handle).
*/
void interruptSocket (juce::StreamingSocket& socket);

/** How many bytes can be read from the socket at once without waiting (0 at the end of the stream),
    or -1 when the socket cannot say.
*/
int bytesReadableAtOnce (juce::StreamingSocket& socket);
