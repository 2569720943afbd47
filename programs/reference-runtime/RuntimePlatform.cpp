/*
 * Puts a few system services behind one interface, with a Windows and a POSIX body for each chosen
 * at compile time. The POSIX read and write loops carry on after short transfers and interrupted
 * calls, and report success only when the full size was moved. Quit handling is split in two: the
 * installed handlers only set a shared flag, and the program has to poll quitSignalReceived() to
 * act on it.
 */
#include "RuntimePlatform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if JUCE_WINDOWS
#include <windows.h>
#include <bcrypt.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{
// Atomic because it is set from a signal handler, or on Windows from a separate thread the system
// starts for the handler, while normal code reads it.
std::atomic<bool> quitSignalled { false };

#if JUCE_WINDOWS
BOOL WINAPI consoleControlHandler (DWORD)
{
    quitSignalled = true;
    // TRUE marks the event as handled; for Ctrl-C this keeps the default handler from ending the
    // process.
    return TRUE;
}
#else
void quitSignalHandler (int)
{
    quitSignalled = true;
}
#endif
} // namespace

bool RuntimePlatform::fillWithSecureRandom (void* buffer, size_t size)
{
#if JUCE_WINDOWS
    return BCryptGenRandom (nullptr, static_cast<PUCHAR> (buffer), (ULONG)size, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
    const auto fd = open ("/dev/urandom", O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return false;

    auto* bytes = static_cast<char*> (buffer);
    size_t done = 0;

    while (done < size)
    {
        // May deliver fewer bytes than asked: if 40 of 72 arrive, the next round asks for 32 at
        // offset 40.
        const auto n = read (fd, bytes + done, size - done);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            break;

        done += (size_t)n;
    }

    close (fd);
    return done == size;
#endif
}

int RuntimePlatform::getProcessId()
{
#if JUCE_WINDOWS
    return (int)GetCurrentProcessId();
#else
    return (int)getpid();
#endif
}

bool RuntimePlatform::writePrivateFile (const juce::File& file, const juce::String& text)
{
    // The process id keeps two runtimes from sharing a temporary file: process 123 writes
    // "port.tmp123" for "port". Staying in the target's folder keeps the rename within one file
    // system.
    const auto temporary = file.getSiblingFile (file.getFileName() + ".tmp" + juce::String (getProcessId()));
    const auto bytes = text.toStdString();

#if JUCE_WINDOWS
    if (! temporary.replaceWithData (bytes.data(), bytes.size()))
        return false;

    if (MoveFileExW (temporary.getFullPathName().toWideCharPointer(), file.getFullPathName().toWideCharPointer(),
                     MOVEFILE_REPLACE_EXISTING) == 0)
    {
        temporary.deleteFile();
        return false;
    }

    return true;
#else
    const auto path = temporary.getFullPathName();
    // O_EXCL below fails if the name exists, so a leftover is removed first. The mode 0600 takes
    // effect only when open() creates the file.
    unlink (path.toRawUTF8());
    const auto fd = open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);

    if (fd < 0)
        return false;

    size_t done = 0;

    while (done < bytes.size())
    {
        const auto n = write (fd, bytes.data() + done, bytes.size() - done);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            break;

        done += (size_t)n;
    }

    // close() can report a write error that came late, so its result counts before the target is
    // replaced.
    const auto closed = close (fd) == 0;
    const auto ok = done == bytes.size() && closed;

    if (! ok || rename (path.toRawUTF8(), file.getFullPathName().toRawUTF8()) != 0)
    {
        unlink (path.toRawUTF8());
        return false;
    }

    return true;
#endif
}

void RuntimePlatform::installQuitSignalHandlers()
{
#if JUCE_WINDOWS
    SetConsoleCtrlHandler (consoleControlHandler, TRUE);
#else
    struct sigaction action
    {
    };
    action.sa_handler = quitSignalHandler;
    sigemptyset (&action.sa_mask);
    sigaction (SIGTERM, &action, nullptr);
    sigaction (SIGINT, &action, nullptr);
    sigaction (SIGHUP, &action, nullptr);

    // A client that vanishes mid-write must not end the runtime.
    signal (SIGPIPE, SIG_IGN);
#endif
}

bool RuntimePlatform::quitSignalReceived() noexcept
{
    return quitSignalled;
}

void RuntimePlatform::exitAbruptly (int exitCode)
{
    // _Exit need not flush the stdio buffers, so text already printed could be lost without this.
    std::fflush (stdout);
    std::fflush (stderr);
    std::_Exit (exitCode);
}
