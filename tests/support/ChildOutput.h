#pragma once

#include <juce_core/juce_core.h>

/** Everything a child process wrote, read until it has ended; false when it did not end within timeoutMs.

    On Windows ChildProcess::readAllProcessOutput() stops when the pipe is empty and the child no longer runs,
    and a child can write its last lines and exit between those two checks, so under load their output is lost.
    An ended child writes no more, so one more read after it has ended picks up whatever is left.
*/
inline bool readOutputUntilEnded (juce::ChildProcess& child, juce::String& output, int timeoutMs)
{
    output = child.readAllProcessOutput();

    if (! child.waitForProcessToFinish (timeoutMs))
        return false;

    output += child.readAllProcessOutput();
    return true;
}
