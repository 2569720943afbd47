#include "win/hosting/GuiRuntime.h"

#include <juce_events/juce_events.h>

namespace
{
bool started = false;
}

bool GuiRuntime::startOnce()
{
    if (started)
        return false;

    juce::initialiseJuce_GUI();
    started = true;
    return true;
}

void GuiRuntime::shutdownIfStarted()
{
    if (! started)
        return;

    juce::shutdownJuce_GUI();
    started = false;
}

bool GuiRuntime::isStarted() noexcept
{
    return started;
}
