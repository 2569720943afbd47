/*  The plug-in core under two browser threads, as Internet Explorer drives it: the script thread
    (setup, the script methods) and the message thread (runtime events) are different threads. These
    tests show their faults as data races or deadlocks, so they are meant to run under ThreadSanitizer
    too; their suite names end in "ThreadTests".
*/

#include "protocol/StatusCodes.h"
#include "unit/core/PluginTestKit.h"

#include <atomic>
#include <future>
#include <thread>

using namespace PluginTestKit;

namespace
{
using PluginCallbackThreadTests = PluginCoreTest;
using PluginRegistryThreadTests = PluginCoreTest;

/** A logger whose flush (run by a plug-in's destructor, under the registry lock) waits until the test
    lets it go, so that a test can act while a release holds the registry.
*/
struct BlockingLogger final : public MyLogger
{
    explicit BlockingLogger (std::shared_ptr<juce::WaitableEvent> enteredEvent,
                             std::shared_ptr<juce::WaitableEvent> goEvent)
        : MyLogger ("blocking")
        , entered (std::move (enteredEvent))
        , go (std::move (goEvent))
    {
    }

    void logMessage (const juce::String&) override {}

    void flush() override
    {
        entered->signal();
        go->wait (20000);
    }

    void close() override {}

    std::shared_ptr<juce::WaitableEvent> entered, go;
};
} // namespace

TEST_F (PluginCallbackThreadTests, TheCallbackObjectIsReplacedWhileEventsReachIt)
{
    TestHost host;
    HostedPlugin plugin (&host);
    auto& target = *plugin.plugin;
    constexpr int rounds = 2000;

    std::atomic<bool> eventsDone { false };

    // The message thread: call statuses (finished and a new call by turns) and failed sends, which
    // read what the call status wrote.
    std::thread messageThread (
        [&]
        {
            for (int i = 0; i < rounds; ++i)
            {
                target.OnCallStatusChange (i % 2 == 0 ? CallStatus::finished : CallStatus::ringingIn, "c", "p");
                target.OnError (ErrorCode::apiCallFailed, ErrorCode::apiCallFailedMessage);
            }

            eventsDone = true;
        });

    // The script thread: the page calls setup() again and again with a new callback object.
    int replaced = 0;

    while (! eventsDone || replaced < rounds)
    {
        target.setJavascriptObjectFromBrowser (juce::var (new PageCallbacks()));
        ++replaced;
    }

    messageThread.join();

    // The last object stored gets the next event.
    auto* last = new PageCallbacks();
    target.setJavascriptObjectFromBrowser (juce::var (last));
    target.OnCallStatusChange (CallStatus::ringingOut, "c9", "");
    EXPECT_EQ (last->received(), std::vector<std::string> { "onOutGoingCall(c9)" });
}

TEST_F (PluginRegistryThreadTests, TheCountIsReadWhileAReleaseHoldsTheRegistry)
{
    HostedPlugin kept, released;

    auto entered = std::make_shared<juce::WaitableEvent>();
    auto go = std::make_shared<juce::WaitableEvent>();
    LoggerRegistry::getInstance()->addLogger (std::make_unique<BlockingLogger> (entered, go));

    // The release holds the registry lock while the destructor flushes the loggers.
    std::thread releasing ([&] { released.release(); });
    ASSERT_TRUE (entered->wait (20000));

    // Initialize reads the count from a listener callback, with the client's listener lock held, so it
    // must not wait for the registry lock: the release would wait for the listener lock in turn.
    auto count = std::async (std::launch::async, [] { return VelmoWebPlugin::getRegisteredCount(); });
    const auto answered = count.wait_for (std::chrono::seconds (5)) == std::future_status::ready;

    go->signal();
    releasing.join();

    EXPECT_TRUE (answered) << "the count waited for the registry lock";
    EXPECT_EQ (count.get(), 1);
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 1);
}
