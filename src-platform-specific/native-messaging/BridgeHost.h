#pragma once

#include "native-messaging/BridgeInstance.h"
#include "native-messaging/BridgeOutput.h"
#include "native-messaging/NativeMessageReader.h"

#include <map>

/** The native messaging host for the pages of one browser profile: reads the extension's messages,
    validates each one, keeps the table of plug-in instances and hands every call to its instance.

    Bad messages get an error reply and change nothing; a message for an instance that does not exist, an
    instance id used twice, or more than maximumInstances at once, likewise. When the browser closes the
    port (the end of the input, also in the middle of a message) every instance is released as the page's
    destroy would release it, and run() returns once all of them have ended.

    Threads: run() on the bridge's reading thread; the instances run on threads of their own and the
    runtime's events arrive on the message thread, which the program runs meanwhile.
*/
class BridgeHost
{
public:
    static constexpr int maximumInstances = 64;

    BridgeHost (NativeMessageReader::ByteSource input, NativeMessageWriter::ByteSink output,
                size_t outputLimit = NativeMessageWriter::browserLimit);
    ~BridgeHost();

    /** Serves messages until the end of the input, then releases every instance. */
    void run();

    /** Handles one message body (run() calls it for each message). */
    void handle (const void* data, size_t size);

    /** Releases every instance and waits for them. */
    void closeAll();

private:
    void create (const BridgeMessage& message);
    void destroy (const BridgeMessage& message);
    void forgetFinished();

    BridgeOutput output;
    NativeMessageReader reader;
    std::map<juce::String, std::unique_ptr<BridgeInstance>> instances;
    std::vector<std::unique_ptr<BridgeInstance>> closing;

    JUCE_DECLARE_NON_COPYABLE (BridgeHost)
};
