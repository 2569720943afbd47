/*
 * Pairs JUCE start-up with shutdown through one flag; after a shutdown, the next start initialises
 * JUCE again.
 */
#include "win/host/PluginGuiRuntime.h"

#include <juce_events/juce_events.h>

namespace
{
bool started = false;
}

void startPluginGuiRuntime()
{
    if (started)
        return;

    started = true;
    juce::initialiseJuce_GUI();
}

void shutdownPluginGuiRuntime()
{
    if (! started)
        return;

    started = false;
    juce::shutdownJuce_GUI();
}
