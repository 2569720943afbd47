/*
 * Moves bytes over the process's standard descriptors, retrying calls that a signal interrupts.
 */
#include "native-messaging/StandardStreams.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace
{
// Stays on standard output if dup fails in prepare(); the redirection is then skipped too, so
// messages still reach the browser.
int messageOutput = STDOUT_FILENO;
}

void StandardStreams::prepare()
{
    std::signal (SIGPIPE, SIG_IGN);

    const auto kept = ::dup (STDOUT_FILENO);

    if (kept >= 0)
    {
        messageOutput = kept;
        ::dup2 (STDERR_FILENO, STDOUT_FILENO);
    }
}

size_t StandardStreams::readInput (void* buffer, size_t size)
{
    for (;;)
    {
        const auto n = ::read (STDIN_FILENO, buffer, size);

        if (n >= 0)
            return (size_t)n;

        if (errno != EINTR)
            return 0;
    }
}

bool StandardStreams::writeOutput (const void* data, size_t size)
{
    auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto n = ::write (messageOutput, bytes, size);

        if (n < 0)
        {
            if (errno == EINTR)
                continue;

            return false;
        }

        // A pipe may take only part of the data, so the loop goes on with the rest.
        bytes += n;
        size -= (size_t)n;
    }

    return true;
}
