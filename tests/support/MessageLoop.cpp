/*
 * Polls a condition between 5 ms runs of the message loop, and locates programs beside the running
 * executable.
 */
#include "support/MessageLoop.h"

bool pumpMessagesUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

    while (! condition())
    {
        // At the deadline the condition gets one last check, as it may have just come true.
        if (juce::Time::getMillisecondCounter() >= end)
            return condition();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

void pumpMessagesFor (int milliseconds)
{
    // The condition never holds, so only the timeout ends the loop.
    pumpMessagesUntil ([] { return false; }, milliseconds);
}

juce::File siblingProgram (const juce::String& name)
{
#if JUCE_WINDOWS
    const juce::String fileName = name + ".exe";
#else
    const juce::String fileName = name;
#endif
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (fileName);
}
