#pragma once

#include <juce_core/juce_core.h>

/** What a transport (ClientConnection) reports to the connection that owns it. */
class ClientConnectionCallback
{
public:
    virtual ~ClientConnectionCallback() = default;

    virtual void connectionMade() = 0;
    virtual void connectionLost() = 0;
    virtual void messageReceived (const juce::MemoryBlock& message) = 0;
};
