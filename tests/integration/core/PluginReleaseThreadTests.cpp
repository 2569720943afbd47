/*  Plug-ins released and created from inside page callbacks while another browser thread releases a
    plug-in too, against the reference runtime: no lock may be held while a page callback runs, so
    these end instead of deadlocking. Meant for ThreadSanitizer too (lock-order inversions).
*/

#include "integration/core/PluginRuntimeFixture.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace PluginTestKit;

namespace
{
using PluginReleaseThreadTests = PluginRuntimeTest;

/** Ends the process if the test has not finished in time: a deadlock would otherwise hang it. */
struct DeadlockWatchdog
{
    explicit DeadlockWatchdog (int timeoutMs)
        : thread (
              [this, timeoutMs]
              {
                  if (! finished.wait (timeoutMs))
                  {
                      std::fprintf (stderr, "deadlock: the releases did not end within %d ms\n", timeoutMs);
                      std::abort();
                  }
              })
    {
    }

    ~DeadlockWatchdog()
    {
        finished.signal();
        thread.join();
    }

    juce::WaitableEvent finished;
    std::thread thread;
};

/** A page callback object whose onError runs a function (once). */
struct ErrorHandlingPage final : public juce::DynamicObject
{
    explicit ErrorHandlingPage (std::function<void()> handler)
        : onError (std::move (handler))
    {
        setMethod ("onError",
                   [this] (const juce::var::NativeFunctionArgs&)
                   {
                       if (auto handler = std::exchange (onError, nullptr))
                           handler();

                       return juce::var();
                   });
    }

    std::function<void()> onError;
};
} // namespace

TEST_F (PluginReleaseThreadTests, APageReleasesItsPluginInACallbackWhileAnotherThreadReleasesAnother)
{
    TestHost host;
    auto& a = embed (host);
    auto& b = embed (host);
    auto* c = static_cast<BrowserPluginComponent*> (nullptr);
    std::thread otherBrowserThread;
    bool handled = false;

    // A's page: another browser thread releases B meanwhile; A's page creates a plug-in and releases
    // its own, all from inside the callback.
    auto* pageA = new ErrorHandlingPage (
        [&]
        {
            otherBrowserThread = std::thread ([&b] { b.release(); });
            juce::Thread::sleep (200); // lets the other release reach the plug-in's teardown
            c = createBrowserPlugin();
            a.release();
            handled = true;
        });

    ASSERT_EQ (callScript (a.script(), "setup", { "page-key", juce::var (pageA) }), juce::var (true));
    ASSERT_EQ (callScript (b.script(), "setup", { "page-key", juce::var (new PageCallbacks()) }), juce::var (true));

    {
        const DeadlockWatchdog watchdog (30000);

        // The lost link reaches both pages as onError, fanned out on this (the message) thread.
        runtime.control ("drop");
        EXPECT_TRUE (pumpMessagesUntil ([&] { return handled; }, 20000));

        if (otherBrowserThread.joinable())
            otherBrowserThread.join();
    }

    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 1) << "only the plug-in made in the callback is left";
    releaseBrowserPlugin (c);
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
}
