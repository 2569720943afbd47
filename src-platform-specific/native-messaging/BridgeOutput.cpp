/*
 * Passes JSON texts to the writer and puts an error in the place of one that is over the limit.
 * send() carries the ordinary messages and falls back on sendError(), which builds the error and
 * writes it directly.
 */
#include "native-messaging/BridgeOutput.h"
#include "native-messaging/BridgeMessage.h"

BridgeOutput::BridgeOutput (NativeMessageWriter::ByteSink sink, size_t limit)
    : writer (std::move (sink), limit)
{
}

void BridgeOutput::send (const juce::String& json, const juce::String& instance, juce::int64 call,
                         const juce::String& what)
{
    if (writer.send (json) != NativeMessageWriter::Outcome::tooLarge)
        return;

    // Never cut: the page learns that something was not delivered, and what.
    sendError (BridgeMessage::messageTooLarge,
               what + " (" + juce::String ((juce::int64)json.getNumBytesAsUTF8()) +
                   " bytes) is larger than the browser accepts from its host (" +
                   juce::String ((juce::int64)writer.getLimit()) + " bytes) and was not sent",
               instance, call);
}

void BridgeOutput::sendError (const juce::String& code, const juce::String& message, const juce::String& instance,
                              juce::int64 call)
{
    BridgeMessage::Error error;
    error.code = code;
    error.message = message;
    error.instance = instance;
    error.call = call;
    // Goes straight to the writer and not through send(), so an error that is itself over the
    // limit can't set off another one.
    writer.send (BridgeMessage::error (error));
}
