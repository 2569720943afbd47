#pragma once

#include <cstddef>

/** The browser's pipes as the bridge needs them. prepare() first, before anything can write: it puts
    standard input and output in binary mode (on Windows a length byte 0x0A would otherwise grow a 0x0D and
    0x1A would read as the end of the input), keeps the browser's output pipe for the messages alone and
    points the standard output descriptor at standard error, so that a stray print from any library lands in
    the log rather than in the middle of a message; a closed pipe is a failed write, not a signal.

    Threads: readInput on the reading thread; writeOutput is serialised by NativeMessageWriter.
*/
namespace StandardStreams
{
void prepare();

/** Up to `size` bytes of the browser's input; 0 at its end (or when reading failed). */
size_t readInput (void* buffer, size_t size);

/** Writes all the bytes to the browser; false when it has gone. */
bool writeOutput (const void* data, size_t size);
} // namespace StandardStreams
