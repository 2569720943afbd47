#pragma once

#include "native-messaging/NativeMessageWriter.h"

/** The bridge's one way to the extension: sends a message, and when the browser would refuse it as too
    large sends the page an error in its place ("MESSAGE_TOO_LARGE", with the instance and the call it
    answers, or with no call for an event, which the page's onError then reports).

    Threads: any thread (the writer serialises).
*/
class BridgeOutput
{
public:
    explicit BridgeOutput (NativeMessageWriter::ByteSink sink, size_t limit = NativeMessageWriter::browserLimit);

    /** Sends the JSON; `what` names it in the error that replaces a message over the limit. */
    void send (const juce::String& json, const juce::String& instance, juce::int64 call, const juce::String& what);

    /** Sends an error message. */
    void sendError (const juce::String& code, const juce::String& message, const juce::String& instance,
                    juce::int64 call);

private:
    NativeMessageWriter writer;

    JUCE_DECLARE_NON_COPYABLE (BridgeOutput)
};
