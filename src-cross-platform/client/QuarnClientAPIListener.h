#pragma once

#include <juce_core/juce_core.h>

/** What the runtime client tells its listeners (each plug-in instance is one). Every operation has an
    empty body, so a listener overrides only what it needs. Calls come on the message thread, except
    OnError for a failed request, which comes on the thread that made the request.
*/
class QuarnClientAPIListener
{
public:
    virtual ~QuarnClientAPIListener() = default;

    virtual void OnLoginStatusChange (int status, const juce::String& loginId) {}

    virtual void OnCallStatusChange (int status, const juce::String& callId, const juce::String& data) {}

    virtual void OnCallMyVideoChange (bool isOn) {}

    virtual void OnExternalLoginRequest (const juce::String& loginId, const juce::String& data) {}

    virtual void OnClientConnected() {}

    virtual void OnClientDisconnected() {}

    virtual void OnError (const juce::String& code, const juce::String& message) {}

    virtual void OnCallEndQualityStats (const juce::String& stats) {}

    virtual void OnCallQuality (const juce::String& first, const juce::String& second) {}
};
