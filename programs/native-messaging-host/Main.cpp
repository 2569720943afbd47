// halcyra-bridge (HalcyraVideoCallingBridge.exe): the native messaging host through which the Halcyra Video
// Calling extension gives current browsers' pages the plug-in. The browser starts it, with the calling
// extension's origin as its argument, and talks to it on its standard input and output until it closes
// the port; docs/native-messaging.md describes the messages.

#include "native-messaging/BridgeHost.h"
#include "native-messaging/StandardStreams.h"
#include "protocol/MessageThreadLinkWatch.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstring>

namespace
{
/** Serves the browser's messages, then ends the message loop. */
class ReadingThread : public juce::Thread
{
public:
    explicit ReadingThread (BridgeHost& hostToRun)
        : juce::Thread ("browser input")
        , host (hostToRun)
    {
    }

    void run() override
    {
        host.run();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

private:
    BridgeHost& host;
};

const char* const usage = "usage: halcyra-bridge [caller-origin]\n"
                          "The Halcyra Video Calling native messaging host. A browser starts it for the calling\n"
                          "extension and speaks to it on standard input and output: 32-bit length-prefixed JSON\n"
                          "messages (docs/native-messaging.md). It ends when its input ends.\n";
} // namespace

int main (int argc, char* argv[])
{
    if (argc > 1 && (std::strcmp (argv[1], "--help") == 0 || std::strcmp (argv[1], "-h") == 0))
    {
        std::fputs (usage, stdout);
        return 0;
    }

    // Before anything can print: the browser's output pipe carries the messages and nothing else.
    StandardStreams::prepare();
    std::fprintf (stderr, "halcyra-bridge: serving %s\n", argc > 1 ? argv[1] : "(no caller named)");

    {
        // The main thread is the message thread, on which the runtime's events reach the plug-in. It reads
        // the runtime links itself where the platform lets it, so an event wakes it alone.
        juce::ScopedJuceInitialiser_GUI juceRuntime;
        const MessageThreadLinkWatch linkWatch;

        {
            BridgeHost host (StandardStreams::readInput, StandardStreams::writeOutput);
            ReadingThread reading (host);
            reading.startThread();
            juce::MessageManager::getInstance()->runDispatchLoop();
            reading.waitForThreadToExit (-1);
        }

        juce::DeletedAtShutdown::deleteAll();
    }

    std::fprintf (stderr, "halcyra-bridge: the browser closed the port; every instance released\n");
    return 0;
}
