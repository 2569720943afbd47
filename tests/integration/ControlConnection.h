#pragma once

#include <juce_core/juce_core.h>

/** One connection to the reference runtime's control port: command lines out, answer lines back.
    Header-only, so benchmarks can use it too.
*/
class ControlConnection
{
public:
    bool connect (int port, int timeoutMs = 5000)
    {
        return socket.connect ("127.0.0.1", port, timeoutMs);
    }

    bool sendLine (const juce::String& line)
    {
        const auto bytes = (line + "\n").toStdString();
        return socket.write (bytes.data(), (int)bytes.size()) == (int)bytes.size();
    }

    /** The next answer line without its line feed; false when the connection closes or time runs out. */
    bool readLine (juce::String& line, int timeoutMs = 20000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

        for (;;)
        {
            const auto end = pending.indexOfChar ('\n');

            if (end >= 0)
            {
                line = pending.substring (0, end);
                pending = pending.substring (end + 1);
                return true;
            }

            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            const auto ready = socket.waitUntilReady (true, 100);

            if (ready < 0)
                return false;

            if (ready == 0)
                continue;

            char buffer[4096];
            const auto n = socket.read (buffer, (int)sizeof (buffer), false);

            if (n <= 0)
                return false;

            pending += juce::String::fromUTF8 (buffer, n);
        }
    }

    /** Sends a command and returns its answer lines: one line, or for "received" the lines before "end".
        Empty when the runtime closed the connection without answering. */
    juce::StringArray command (const juce::String& line, int timeoutMs = 20000)
    {
        juce::StringArray lines;

        if (! sendLine (line))
            return lines;

        const auto multiLine = line == "received";
        juce::String answer;

        while (readLine (answer, timeoutMs))
        {
            if (multiLine && answer == "end")
                return lines;

            lines.add (answer);

            if (! multiLine)
                return lines;
        }

        return multiLine ? juce::StringArray() : lines;
    }

private:
    juce::StreamingSocket socket;
    juce::String pending;
};
