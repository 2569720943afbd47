#pragma once

#include <juce_core/juce_core.h>

/** The few operating-system services the reference runtime needs beyond JUCE: key material from the
    system's random source, its own process id, files only the user may read, quit signals, and an
    abrupt exit that skips every clean-up (to play a crashed runtime).
*/
struct RuntimePlatform
{
    /** Fills the buffer from the system's cryptographic random source (/dev/urandom, BCryptGenRandom).
        False if the source cannot be read; the buffer must then not be used. */
    static bool fillWithSecureRandom (void* buffer, size_t size);

    static int getProcessId();

    /** Writes the text as 8-bit bytes to a file that only the current user may read (POSIX mode 0600;
        on Windows the folder's permissions apply). The text goes to a temporary file beside the
        target that is then renamed over it, so a reader sees the old content or the whole new one. */
    static bool writePrivateFile (const juce::File& file, const juce::String& text);

    /** Ctrl-C and SIGTERM (Windows: console control events) set a flag instead of ending the process,
        so the runtime can withdraw what it published before it exits. */
    static void installQuitSignalHandlers();
    static bool quitSignalReceived() noexcept;

    /** Ends the process at once with the exit code: no destructors, no clean-up, like a crash. */
    [[noreturn]] static void exitAbruptly (int exitCode);
};
