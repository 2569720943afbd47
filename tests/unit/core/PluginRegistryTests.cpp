#include "client/QuarnClientAPI.h"
#include "core/PluginConfig.h"
#include "core/VelmoPluginJuceAdapter.h"
#include "unit/core/PluginTestKit.h"

#include <set>

using namespace PluginTestKit;

using PluginRegistryTest = PluginCoreTest;

namespace
{
/** Throws, once, from the first line that holds its text: stands for anything below a host entry that
    throws (a failed allocation, in practice).
*/
struct ThrowingLogger final : public MyLogger
{
    explicit ThrowingLogger (juce::String textToThrowAt)
        : MyLogger ("throwing")
        , text (std::move (textToThrowAt))
    {
    }

    void logMessage (const juce::String& line) override
    {
        if (text.isNotEmpty() && line.contains (text))
        {
            text.clear();
            throw std::bad_alloc();
        }
    }

    void flush() override {}
    void close() override {}

    juce::String text;
};
} // namespace

TEST_F (PluginRegistryTest, EachPluginGetsItsOwnSignedDecimalIdAndTheCountFollows)
{
    HostedPlugin first, second;

    const auto firstId = first->getPluginId(), secondId = second->getPluginId();
    EXPECT_NE (firstId, secondId);

    const std::vector<std::string> created {
        "Plugin: Creating instance of plugin",
        "Expose javascript functions",
        "Plugin: Created new plugin with id = " + firstId.toStdString() + ", new count: 1",
        "Plugin: Creating instance of plugin",
        "Expose javascript functions",
        "Plugin: Created new plugin with id = " + secondId.toStdString() + ", new count: 2"
    };
    EXPECT_EQ (log.messages ("TRACE"), created);
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 2);

    // Many ids: every one is the decimal text of a signed 64-bit number, and both signs occur
    // (each id is negative with probability one half).
    std::set<juce::String> ids { firstId, secondId };
    bool sawNegative = false, sawPositive = false;

    for (int i = 0; i < 48; ++i)
    {
        HostedPlugin plugin;
        const auto id = plugin->getPluginId();

        EXPECT_EQ (juce::String (id.getLargeIntValue()), id);
        EXPECT_TRUE (ids.insert (id).second) << "repeated id " << id;
        (id.startsWithChar ('-') ? sawNegative : sawPositive) = true;
    }

    EXPECT_TRUE (sawNegative);
    EXPECT_TRUE (sawPositive);
}

TEST_F (PluginRegistryTest, HostEntriesThrowNothingIntoTheBrowser)
{
    // Each place where creating a plug-in can fail: before, during and after its construction.
    for (auto* failingLine :
         { "Plugin: Creating instance of plugin", "Expose javascript functions", "Plugin: Created new plugin with id" })
    {
        SCOPED_TRACE (failingLine);
        LoggerRegistry::deleteInstance();
        log.attach (pluginLoggerName);
        LoggerRegistry::getInstance()->addLogger (std::make_unique<ThrowingLogger> (failingLine));

        BrowserPluginComponent* plugin = nullptr;
        EXPECT_NO_THROW (plugin = createBrowserPlugin());
        EXPECT_EQ (plugin, nullptr);
        EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
        EXPECT_TRUE (
            log.contains ("ERROR", "Plugin: createBrowserPlugin failed: an exception was caught at the host boundary"));
    }

    // A release that fails leaves the plug-in registered, and a later one releases it.
    LoggerRegistry::deleteInstance();
    log.attach (pluginLoggerName);
    auto* plugin = createBrowserPlugin();
    ASSERT_NE (plugin, nullptr);

    LoggerRegistry::getInstance()->addLogger (std::make_unique<ThrowingLogger> ("Plugin: Trying to release plugin"));
    EXPECT_NO_THROW (releaseBrowserPlugin (plugin));
    EXPECT_TRUE (
        log.contains ("ERROR", "Plugin: releaseBrowserPlugin failed: an exception was caught at the host boundary"));
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 1);

    releaseBrowserPlugin (plugin);
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
}

TEST_F (PluginRegistryTest, ReleasingAPluginTakesItOutOfTheRegistryAndClosesTheLoggers)
{
    HostedPlugin first, second;
    const auto remainingId = second->getPluginId();

    first.release();
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 1);

    // The destructor flushed and closed every logger: the other plug-in's lines now go nowhere.
    log.clear();
    callScript (second.script(), "log", { "unheard" });
    EXPECT_TRUE (log.all().empty());

    // ... until a host registers a logger again.
    log.attach (pluginLoggerName);
    callScript (second.script(), "log", { "heard" });
    EXPECT_TRUE (log.contains ("TRACE", "JSAPI: log(heard)"));

    second->OnDeactivate();
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: Removed plugin with id = " + remainingId + ", new count: 0"));
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);

    // A release would not delete the deactivated last one; the test plays the host that does.
    std::unique_ptr<VelmoWebPlugin> { std::exchange (second.plugin, nullptr) }.reset();
}

TEST_F (PluginRegistryTest, DeactivatedPluginLeavesTheRegistryButStaysUsableByItsHost)
{
    HostedPlugin kept, deactivated;
    const auto script = deactivated.script();
    const auto id = deactivated->getPluginId();

    EXPECT_EQ (callScript (script, "heartBeat"), juce::var (1));

    deactivated->OnDeactivate();

    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 1);
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: Setting heartBeat to -1 OnDeactivate has been called. id=" + id));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: Removed plugin with id = " + id + ", new count: 1"));

    // The next heartBeat reads 0, and setup refuses at once without a word in the log.
    EXPECT_EQ (callScript (script, "heartBeat"), juce::var (0));

    auto callbacks = juce::var (new PageCallbacks());
    log.clear();
    EXPECT_EQ (callScript (script, "setup", { "a", callbacks }), juce::var (false));
    EXPECT_EQ (log.messages ("TRACE").size(), 4u) << "only setup's own lines (its call and the timer counters)";
    EXPECT_TRUE (log.messages ("ERROR").empty());
    EXPECT_TRUE (dynamic_cast<PageCallbacks*> (callbacks.getDynamicObject())->calls.empty());

    // Handed back while another plug-in is registered: deleted, and the runtime hears of it again.
    log.clear();
    deactivated.release();
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 1);
    EXPECT_EQ (callScript (script, "heartBeat"), juce::var()) << "the script object must be detached";
}

TEST_F (PluginRegistryTest, DeactivatedLastPluginIsNotDeletedByALaterRelease)
{
    HostedPlugin plugin;
    const auto script = plugin.script();

    plugin->OnDeactivate();
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);

    log.clear();
    auto* stillAlive = plugin.plugin;
    plugin.release();

    EXPECT_EQ (log.messages ("ERROR"), std::vector<std::string> { "Plugin: Releasing of not existed plugin" });
    EXPECT_EQ (callScript (script, "heartBeat"), juce::var (0)) << "the object must still be alive";

    // Nothing else owns it now; the test plays the host that deletes it.
    // Another registered plug-in, made first so that it cannot take the deleted one's address.
    HostedPlugin other;
    std::unique_ptr<VelmoWebPlugin> { stillAlive }.reset();
    EXPECT_EQ (callScript (script, "heartBeat"), juce::var());

    // Handing the deleted object back once more must not reach it.
    log.attach (pluginLoggerName);
    log.clear();
    releaseBrowserPlugin (stillAlive);
    EXPECT_EQ (log.messages ("ERROR"), std::vector<std::string> { "Plugin: Releasing of not existed plugin" });
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 1);
}

TEST_F (PluginRegistryTest, ReleasingAnUnknownPointerTouchesNothing)
{
    HostedPlugin registered;

    // Looks like an object but is none: only its address may be compared.
    alignas (VelmoWebPlugin) static unsigned char notAPlugin[sizeof (VelmoWebPlugin)] = {};
    releaseBrowserPlugin (reinterpret_cast<BrowserPluginComponent*> (notAPlugin));
    releaseBrowserPlugin (nullptr);

    EXPECT_EQ (log.count ("ERROR", "Plugin: Releasing of not existed plugin"), 2);
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 1);
}

TEST_F (PluginRegistryTest, ScriptObjectOutlivingItsPluginAnswersNothing)
{
    juce::var script;

    {
        HostedPlugin plugin;
        script = plugin.script();
        dynamic_cast<VelmoPluginJuceAdapter*> (script.getDynamicObject())->PublishAPI();
        EXPECT_EQ (callScript (script, "heartBeat"), juce::var (1));
    }

    log.attach (pluginLoggerName);
    log.clear();

    for (auto* method : { "setup", "log", "heartBeat", "shutdownRuntime", "stopRuntime", "tryLogin", "logout",
                          "completeImprint", "startCall", "answerCall", "answeredCall", "awaitCall", "hangUp",
                          "isLoggedIn", "isInCall", "isRingingIn", "isRingingOut", "getVersion", "getNodeInfo" })
    {
        EXPECT_TRUE (callScript (script, method, { "a", "b", "c", "d", "e" }).isVoid()) << method;
    }

    EXPECT_TRUE (log.all().empty()) << "a detached script object must not reach any plug-in code: "
                                    << ::testing::PrintToString (log.all());
}

TEST_F (PluginRegistryTest, HostQueriesAskTheActiveXHostFirst)
{
    HostedPlugin plugin;
    TestHost npapi ("https://np.halcyra.com/", "NP-Agent"), activeX ("", "");

    plugin->setHostQueries (BrowserPluginComponent::HostKind::npapi, &npapi);
    EXPECT_EQ (plugin->getBrowserURL(), "https://np.halcyra.com/");
    EXPECT_EQ (plugin->getUserAgent(), "NP-Agent");

    // An ActiveX host that cannot tell yet leaves the question to the NPAPI host ...
    plugin->setHostQueries (BrowserPluginComponent::HostKind::activeX, &activeX);
    EXPECT_EQ (plugin->getBrowserURL(), "https://np.halcyra.com/");
    EXPECT_EQ (plugin->getUserAgent(), "NP-Agent");

    // ... and one that can, answers.
    activeX.url = "https://ax.halcyra.com/";
    activeX.agent = "AX-Agent";
    EXPECT_EQ (plugin->getBrowserURL(), "https://ax.halcyra.com/");
    EXPECT_EQ (plugin->getUserAgent(), "AX-Agent");
    EXPECT_TRUE (log.contains ("TRACE", "BrowserPluginComponent::getUserAgent()"));

    plugin->setHostQueries (BrowserPluginComponent::HostKind::activeX, nullptr);
    plugin->setHostQueries (BrowserPluginComponent::HostKind::npapi, nullptr);
    EXPECT_EQ (plugin->getBrowserURL(), "");
    EXPECT_EQ (plugin->getUserAgent(), "");
}

TEST_F (PluginRegistryTest, ALogLineThatFailsInsideATeardownStopsNothing)
{
    // Each line a plug-in's destructor or a scope's end writes: a failure there must neither end the
    // process (destructors are noexcept) nor leave the plug-in registered or the client behind.
    for (auto* failingLine : { "Leave: \t(VelmoWebPlugin::~VelmoWebPlugin", "Plugin: Deinitialize",
                               "Leave: \t(VelmoWebPlugin::Deinitialize", "Plugin: Removed plugin with id" })
    {
        SCOPED_TRACE (failingLine);
        LoggerRegistry::deleteInstance();
        log.attach (pluginLoggerName);

        auto* plugin = createBrowserPlugin();
        ASSERT_NE (plugin, nullptr);
        QuarnClientAPI::GetInstance();

        LoggerRegistry::getInstance()->addLogger (std::make_unique<ThrowingLogger> (failingLine));
        EXPECT_NO_THROW (releaseBrowserPlugin (plugin));
        EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
        EXPECT_EQ (QuarnClientAPI::getInstanceWithoutCreating(), nullptr) << "the last plug-in out releases the client";
    }
}

TEST_F (PluginRegistryTest, HostEntryOperationsAndScriptMethodsFailSafely)
{
    TestHost host;
    HostedPlugin plugin (&host);
    const auto script = plugin.script();

    struct Case
    {
        const char* failingLine;
        std::function<void()> entry;
    };

    const Case cases[] = {
        { "Plugin: OnPluginCreated", [&] { plugin->OnPluginCreated ("token"); } },
        { "Plugin: Embedded in", [&] { plugin->OnPluginReady(); } },
        { "JSAPI: log(", [&] { EXPECT_TRUE (callScript (script, "log", { "x" }).isVoid()); } },
        { "JSAPI: heartBeat(", [&] { EXPECT_TRUE (callScript (script, "heartBeat").isVoid()); } },
        { "Enter: \t(VelmoPluginJuceAdapter::setup",
          [&] {
              callScript (script, "setup", { "a", juce::var() });
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.failingLine);
        auto* thrower = LoggerRegistry::getInstance()->addLogger (std::make_unique<ThrowingLogger> (c.failingLine));
        EXPECT_NO_THROW (c.entry());
        EXPECT_TRUE (dynamic_cast<ThrowingLogger*> (thrower)->text.isEmpty()) << "the line was never written";
        EXPECT_TRUE (log.contains ("failed: an exception was caught at the host boundary")) << "not reported";
        log.clear();
    }

    // The plug-in still answers afterwards.
    EXPECT_TRUE (callScript (script, "heartBeat").isInt());
}
