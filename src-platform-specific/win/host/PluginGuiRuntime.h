#pragma once

/** The library's GUI runtime (JUCE's message manager and desktop), shared by both browser hosts.

    The first plug-in instance of either kind starts it on its browser thread, which thereby becomes
    the message thread; later calls do nothing. Process detach shuts it down if it was started.
    Both functions are called on the browser thread (or under the loader lock at detach); they take
    no lock of their own.
*/
void startPluginGuiRuntime();

/** Shuts the GUI runtime down if startPluginGuiRuntime() started it; otherwise does nothing. */
void shutdownPluginGuiRuntime();
