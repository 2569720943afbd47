#pragma once

#include "ControlConnection.h"
#include "protocol/SystemUtils.h"

/** The reference runtime started as a real process for a test, in a private temporary folder, with
    its info file there. Reads the published connectivity line and the control port, and drives the
    runtime through its control port. The process is killed if it still runs when the object goes.
    Header-only, so benchmarks can use it too.
*/
class RuntimeProcess
{
public:
    struct Info
    {
        int processId = 0, port = 0, controlPort = 0;
        juce::String line;    // procId:port:ipcKey
        juce::String keyText; // the ipcKey part
        juce::MemoryBlock key;
    };

    RuntimeProcess()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("hy-runtime-test", "", false))
    {
        folder.createDirectory();
    }

    ~RuntimeProcess()
    {
        if (process.isRunning())
            process.kill();

        folder.deleteRecursively();
    }

    /** The runtime built beside the running program, or in the build's bin folder (for programs
        built elsewhere in the tree, such as benchmarks). */
    static juce::File executable()
    {
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
        const auto beside = self.getSiblingFile (SystemUtils::getRuntimeExeName());

        if (beside.existsAsFile())
            return beside;

        return self.getParentDirectory().getParentDirectory().getChildFile ("bin").getChildFile (
            SystemUtils::getRuntimeExeName());
    }

    juce::File getInfoFile() const
    {
        return folder.getChildFile ("runtime-info");
    }

    juce::File getFolder() const
    {
        return folder;
    }

    /** Starts the runtime with the arguments plus --info-file and waits until it has published. */
    bool start (const juce::StringArray& arguments, int timeoutMs = 30000)
    {
        juce::StringArray commandLine (executable().getFullPathName());
        commandLine.addArray (arguments);
        commandLine.add ("--info-file");
        commandLine.add (getInfoFile().getFullPathName());

        return process.start (commandLine, 0) && waitForInfo (timeoutMs);
    }

    /** Starts the runtime with exactly these arguments, reading its stdout. */
    bool startReadingOutput (const juce::StringArray& arguments)
    {
        juce::StringArray commandLine (executable().getFullPathName());
        commandLine.addArray (arguments);
        return process.start (commandLine, juce::ChildProcess::wantStdOut);
    }

    /** Reads stdout until it has the given number of lines (or the process ends). */
    juce::StringArray readOutputLines (int count, int timeoutMs = 30000)
    {
        juce::String text;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

        while (juce::StringArray::fromLines (text.trimEnd()).size() < count || ! text.endsWithChar ('\n'))
        {
            // One byte at a time: a bigger read waits until the whole buffer is filled.
            char buffer[1];
            const auto n = process.readProcessOutput (buffer, (int)sizeof (buffer));

            if (n <= 0 || juce::Time::getMillisecondCounter() > deadline)
                break;

            text += juce::String::fromUTF8 (buffer, n);
        }

        return juce::StringArray::fromLines (text.trimEnd());
    }

    const Info& getInfo() const
    {
        return info;
    }

    bool isRunning() const
    {
        return process.isRunning();
    }

    bool waitForExit (int timeoutMs = 30000)
    {
        return process.waitForProcessToFinish (timeoutMs);
    }

    juce::uint32 getExitCode() const
    {
        return process.getExitCode();
    }

    /** Sends one control command on a connection of its own and returns the answer's lines ("received":
        the texts, without "end"). Empty when the runtime closed the connection without answering. */
    juce::StringArray control (const juce::String& command) const
    {
        ControlConnection connection;
        return connection.connect (info.controlPort) ? connection.command (command) : juce::StringArray();
    }

    /** The first line of a control answer, or "" without one. */
    juce::String controlLine (const juce::String& command) const
    {
        const auto lines = control (command);
        return lines.isEmpty() ? juce::String() : lines[0];
    }

    static bool parseInfoLine (const juce::String& line, Info& parsed)
    {
        const auto first = line.indexOfChar (':');
        const auto second = first < 0 ? -1 : line.indexOfChar (first + 1, ':');

        if (first <= 0 || second < 0)
            return false;

        parsed.line = line;
        parsed.processId = line.substring (0, first).getIntValue();
        parsed.port = line.substring (first + 1, second).getIntValue();
        parsed.keyText = line.substring (second + 1);
        parsed.key.loadFromHexString (parsed.keyText);
        return true;
    }

private:
    bool waitForInfo (int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

        while (juce::Time::getMillisecondCounter() < deadline)
        {
            const auto lines = juce::StringArray::fromLines (getInfoFile().loadFileAsString().trimEnd());

            if (lines.size() >= 2 && parseInfoLine (lines[0], info) && lines[1].startsWith ("control:"))
            {
                info.controlPort = lines[1].fromFirstOccurrenceOf ("control:", false, false).getIntValue();
                return true;
            }

            if (! process.isRunning())
                return false;

            juce::Thread::sleep (20);
        }

        return false;
    }

    juce::File folder;
    juce::ChildProcess process;
    Info info;

    JUCE_DECLARE_NON_COPYABLE (RuntimeProcess)
};
