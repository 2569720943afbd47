#pragma once

#include <functional>
#include <juce_events/juce_events.h>

/** Runs the message loop on the calling (message) thread until the condition holds or the time is up.
    Returns whether the condition held. For tests only.
*/
bool pumpMessagesUntil (const std::function<bool()>& condition, int timeoutMs);

/** Runs the message loop for the given time. */
void pumpMessagesFor (int milliseconds);

/** A program built beside the test executables (the extension is added on Windows). */
juce::File siblingProgram (const juce::String& name);
