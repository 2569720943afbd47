/*
 * Serves a stream of framed messages: run() takes them one at a time, and handle() parses each and
 * creates, destroys or calls a BridgeInstance, or answers with an error. An instance sits in
 * instances while messages can address it, then moves to closing until it has finished. When the
 * input ends, all that remain are closed and waited for before run() returns.
 */
#include "native-messaging/BridgeHost.h"

#include "diagnostics/Log.h"

BridgeHost::BridgeHost (NativeMessageReader::ByteSource input, NativeMessageWriter::ByteSink sink, size_t outputLimit)
    : output (std::move (sink), outputLimit)
    , reader (std::move (input), (juce::uint32)BridgeMessage::maximumMessageBytes)
{
}

BridgeHost::~BridgeHost()
{
    // After a completed run() both containers are already empty and this does nothing.
    closeAll();
}

void BridgeHost::run()
{
    juce::MemoryBlock body;

    for (;;)
    {
        juce::uint32 length = 0;
        const auto outcome = reader.readNext (body, length);

        if (outcome == NativeMessageReader::Outcome::message)
        {
            handle (body.getData(), body.getSize());
        }
        else if (outcome == NativeMessageReader::Outcome::tooLarge)
        {
            // The body was not parsed, so the error names no instance and has -1 as its call.
            // Reading then goes on.
            output.sendError (BridgeMessage::messageTooLarge,
                              "a message of " + juce::String ((juce::int64)length) + " bytes is over the limit of " +
                                  juce::String ((juce::int64)BridgeMessage::maximumMessageBytes) + " bytes",
                              {}, -1);
        }
        else
        {
            if (outcome == NativeMessageReader::Outcome::truncated)
                HY_LOG_ERROR ("Bridge: the input ended inside a message of " + juce::String ((juce::int64)length) +
                              " bytes");

            break;
        }
    }

    closeAll();
}

void BridgeHost::handle (const void* data, size_t size)
{
    // Done before the message is acted on, so that a create can use the places of instances that
    // have finished by now.
    forgetFinished();

    BridgeMessage message;
    BridgeMessage::Error error;

    if (! BridgeMessage::parse (data, size, message, error))
    {
        output.send (BridgeMessage::error (error), error.instance, error.call, "an error");
        return;
    }

    switch (message.type)
    {
        case BridgeMessage::Type::create:
            create (message);
            break;

        case BridgeMessage::Type::destroy:
            destroy (message);
            break;

        case BridgeMessage::Type::call:
        {
            const auto found = instances.find (message.instance);

            if (found == instances.end())
                output.sendError (BridgeMessage::unknownInstance, "no instance " + message.instance, message.instance,
                                  message.call);
            else
                found->second->post (message);

            break;
        }
    }
}

void BridgeHost::create (const BridgeMessage& message)
{
    // Only open instances are compared: a name can be used again while its former instance is
    // still closing.
    if (instances.count (message.instance) != 0)
    {
        output.sendError (BridgeMessage::instanceExists, "the instance " + message.instance + " exists already",
                          message.instance, -1);
        return;
    }

    // Closing instances still take up places: three open and two closing count as five.
    if ((int)(instances.size() + closing.size()) >= maximumInstances)
    {
        output.sendError (BridgeMessage::tooManyInstances,
                          "at most " + juce::String (maximumInstances) + " instances at once", message.instance, -1);
        return;
    }

    instances[message.instance] = std::make_unique<BridgeInstance> (message, output);
}

void BridgeHost::destroy (const BridgeMessage& message)
{
    const auto found = instances.find (message.instance);

    if (found == instances.end())
    {
        output.sendError (BridgeMessage::unknownInstance, "no instance " + message.instance, message.instance, -1);
        return;
    }

    // Calls the page sent before its destroy are still answered; the release follows them.
    found->second->close (false);
    // The pointer is moved out before the erase, which would otherwise delete the instance while
    // it is still closing.
    closing.push_back (std::move (found->second));
    instances.erase (found);
}

void BridgeHost::forgetFinished()
{
    closing.erase (std::remove_if (closing.begin(), closing.end(),
                                   [] (const std::unique_ptr<BridgeInstance>& instance)
                                   { return instance->isFinished(); }),
                   closing.end());
}

void BridgeHost::closeAll()
{
    // Every instance is told to close before the first wait below. The moved-from entries hold
    // null until instances is cleared.
    for (auto& entry : instances)
    {
        entry.second->close (true);
        closing.push_back (std::move (entry.second));
    }

    instances.clear();

    // This also waits for instances destroyed earlier that have not finished.
    for (auto& instance : closing)
        instance->waitUntilFinished();

    closing.clear();
}
