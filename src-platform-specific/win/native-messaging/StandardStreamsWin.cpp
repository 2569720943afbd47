#include "native-messaging/StandardStreams.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace
{
int messageOutput = 1;

// _read and _write take an unsigned int count; larger requests go in pieces.
constexpr size_t largestPiece = 1u << 30;
} // namespace

void StandardStreams::prepare()
{
    _setmode (_fileno (stdin), _O_BINARY);
    _setmode (_fileno (stdout), _O_BINARY);

    const auto kept = _dup (_fileno (stdout));

    if (kept >= 0)
    {
        _setmode (kept, _O_BINARY);
        messageOutput = kept;

        // Also makes STD_OUTPUT_HANDLE the error handle, for code that writes to the handle directly.
        _dup2 (_fileno (stderr), _fileno (stdout));
    }
}

size_t StandardStreams::readInput (void* buffer, size_t size)
{
    const auto n = _read (0, buffer, (unsigned int)(size < largestPiece ? size : largestPiece));
    return n > 0 ? (size_t)n : 0;
}

bool StandardStreams::writeOutput (const void* data, size_t size)
{
    auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto n = _write (messageOutput, bytes, (unsigned int)(size < largestPiece ? size : largestPiece));

        if (n <= 0)
            return false;

        bytes += n;
        size -= (size_t)n;
    }

    return true;
}
