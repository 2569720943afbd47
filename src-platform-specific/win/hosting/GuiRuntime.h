#pragma once

/** The library's GUI runtime (JUCE's message manager and desktop), shared by both browser hosts.

    Two ways to run it, whichever comes first holds for the process:
    - startOnce() (the NPAPI host): on the calling thread, the browser's, which thereby becomes the
      message thread for good; NPAPI browsers call a plug-in on one thread that lives as long as the
      process. The library's process detach shuts it down.
    - startOnOwnThread() (the ActiveX host): on a thread of the library's own that runs the message loop
      until stopOwnThread(). Internet Explorer makes controls on tab threads that end when their tab
      closes, so no tab's thread may be the message thread; page calls are carried to each page's own
      thread by its call context. The thread holds a reference on the library module, so the library
      cannot be unmapped under it; stopOwnThread() (from DllCanUnloadNow, never from DllMain) ends it.
    Either message thread reads the runtime links itself while it runs (MessageThreadLinkWatch).
    When a message manager exists already (a program that links the hosts' code and runs JUCE itself),
    both only count one more user of it on the calling thread.

    Threads: start and stop from any thread except under the loader lock, serialised by one lock (two
    tabs creating their first controls at once start it once); shutdownIfStarted from process detach.
*/
class GuiRuntime
{
public:
    /** Starts the runtime on the calling thread unless it runs already; true when this call started it. */
    static bool startOnce();

    /** Starts the runtime on the library's own thread unless it runs already, and returns once that
        thread runs the message loop; true when this call started it.
    */
    static bool startOnOwnThread();

    /** Ends the own thread's message loop and waits for the thread; nothing when it does not run. */
    static void stopOwnThread();

    /** Process detach: shuts a runtime down that startOnce started on this thread. The own thread is
        never waited for here (the loader lock is held); it holds the module, so it has ended already
        when a detach by FreeLibrary comes.
    */
    static void shutdownIfStarted();

    static bool isStarted() noexcept;

    static bool isRunningOnOwnThread() noexcept;

private:
    GuiRuntime() = delete;
};
