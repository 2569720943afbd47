#pragma once

#include "RuntimeOptions.h"
#include "SharedMemorySection.h"

/** Tells clients where the runtime is: the line procId:port:ipcKey (the key as 72 two-digit
    hexadecimal values separated by single spaces, 215 characters), printed, written to an info file,
    to the port file and/or to the shared-memory section, as the options ask. withdraw() takes back
    what was published, leaving alone anything another runtime has written over it since.

    The key is a secret: it appears only in these publications, never in a log line.
*/
class RuntimePublisher
{
public:
    explicit RuntimePublisher (const RuntimeOptions& options);
    ~RuntimePublisher();

    /** The port file used when no --port-file is given: <runtime folder>/../Common/port. */
    static juce::File defaultPortFile();

    /** "procId:port:" + the key in hexadecimal. */
    static juce::String makeInfoLine (int processId, int port, const juce::MemoryBlock& key);

    /** Publishes the info line everywhere the options name, and the control port (0: none) beside it
        where the output is for tests (stdout, info file). False, with the reason logged, if any
        destination fails. */
    bool publish (const juce::String& infoLine, int controlPort);

    void withdraw();

private:
    juce::File portFile() const;
    void clearStalePortFile();

    const RuntimeOptions& options;
    juce::String publishedPrefix; // "procId:port:", to recognise our own line
    bool wrotePortFile = false, wroteInfoFile = false;
    SharedMemorySection section;

    JUCE_DECLARE_NON_COPYABLE (RuntimePublisher)
};
