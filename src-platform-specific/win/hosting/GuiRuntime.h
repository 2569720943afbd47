#pragma once

/** The library's GUI runtime (JUCE's message manager and desktop), shared by both browser hosts.

    The first instance of either host starts it on the browser's thread, which thereby becomes the message
    thread; the library's process detach shuts it down. Starting it again does nothing.

    Threads: the browser's thread (start) and the loader's detach call (shut down).
*/
class GuiRuntime
{
public:
    /** Starts the runtime unless it runs already; true when this call started it. */
    static bool startOnce();

    /** Shuts the runtime down if startOnce started it. */
    static void shutdownIfStarted();

    static bool isStarted() noexcept;

private:
    GuiRuntime() = delete;
};
