/*
 * Drives the script method "setup" of embedded plug-ins against a live runtime process and checks
 * when it accepts a page, when it refuses one, and what either outcome leaves behind. A test picks
 * the page address through its TestHost, embeds a plug-in, which starts discovery, and then mostly
 * calls setup. Results are read from the log, from the calls recorded by the page object and from
 * the requests the runtime reports. The plug-ins share one client, so several tests follow its
 * UUID while plug-ins are refused, removed and created.
 */
#include "integration/core/PluginRuntimeFixture.h"

using namespace PluginTestKit;

namespace
{
using Lines = std::vector<std::string>;

class PluginReadinessTest : public PluginRuntimeTest
{
protected:
    juce::var setup (HostedPlugin& plugin, std::vector<juce::var> arguments)
    {
        return callScript (plugin.script(), "setup", arguments);
    }

    TestHost host;
    // The var below holds the reference that keeps this object alive; the raw pointer only gives
    // tests access to its records. It must be declared before callbacks, since members are
    // initialized in declaration order.
    PageCallbacks* page = new PageCallbacks();
    juce::var callbacks { page };
};
} // namespace

TEST_F (PluginReadinessTest, AcceptedPageIsInitializedAndTheRuntimeIsSetUp)
{
    auto& plugin = embed (host);
    const auto id = plugin->getPluginId();

    // Checked before setup as well as after, so the later check proves that setup itself added the
    // method.
    EXPECT_FALSE (hasScriptMethod (plugin.script(), "tryLogin"));
    EXPECT_EQ (setup (plugin, { "page-key", callbacks, "extra" }), juce::var (true));

    EXPECT_TRUE (plugin->isInitialized());
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: initialization succeded"));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: UserAgent: TestBrowser/1.0"));
    EXPECT_TRUE (hasScriptMethod (plugin.script(), "tryLogin"));
    EXPECT_TRUE (hasScriptMethod (plugin.script(), "getNodeInfo"));
    EXPECT_EQ (page->received(), installationReports());

    // The runtime is another process, and receivedOf only takes a snapshot, so the request has to
    // be waited for before it is compared.
    ASSERT_TRUE (waitForRequests ("Setup", 1));
    // The callback object is not sent: "page-key" and "extra" become the first two fields, and the
    // page address, the user agent and the plug-in id come from this side.
    EXPECT_EQ (receivedOf ("Setup"), juce::StringArray ("Setup [string:page-key] [string:extra] [string:65000] "
                                                        "[string:https://meet.halcyra.com/room/7] "
                                                        "[string:TestBrowser/1.0] [string:" +
                                                        id + "]"));

    // The client announces the new connection to its listeners, the page among them now.
    EXPECT_TRUE (
        pumpMessagesUntil ([&] { return ! page->calls.empty() && page->calls.back().name == "onConnected"; }, 10000));
}

TEST_F (PluginReadinessTest, AlreadyInitializedPluginRepeatsTheConnectedNotification)
{
    auto& plugin = embed (host);
    ASSERT_EQ (setup (plugin, { "page-key", callbacks }), juce::var (true));
    // Drops what the first setup reported, so the exact comparison at the end covers the second
    // one alone.
    page->calls.clear();

    log.clear();
    EXPECT_EQ (setup (plugin, { "page-key", callbacks }), juce::var (true));

    EXPECT_EQ (log.messages ("WARNING"), Lines { "Plugin: ready, and already initialized" });
    // installationReports() is an empty list, so exactly one onConnected() is expected. No
    // messages are pumped before the check: the call must have been made by the time setup
    // returns.
    auto expected = installationReports();
    expected.push_back ("onConnected()");
    EXPECT_EQ (page->received(), expected);
}

TEST_F (PluginReadinessTest, NotConnectedYetRefusesWithoutTellingThePage)
{
    // A live process but a port on which nothing listens: discovery succeeds, the connect fails.
    juce::StreamingSocket probe;
    // Port 0 lets the system choose a free port. It is read before close(), because a closed
    // socket no longer has a bound port.
    ASSERT_TRUE (probe.createListener (0, "127.0.0.1"));
    const auto closedPort = probe.getBoundPort();
    probe.close();

    juce::StringArray keyBytes;

    for (int i = 0; i < 72; ++i)
        keyBytes.add ("00");

    // Overwrites what the fixture's runtime published, in the form process id, port, key bytes,
    // separated by colons. This must happen before embed, which starts the discovery that reads
    // the file.
    ASSERT_TRUE (portFile().replaceWithText (juce::String (runtime.getInfo().processId) + ":" +
                                             juce::String (closedPort) + ":" + keyBytes.joinIntoString (" ") + "\n"));

    auto& plugin = embed (host);
    EXPECT_EQ (setup (plugin, { "page-key", callbacks }), juce::var (false));

    EXPECT_TRUE (log.contains ("TRACE", "Plugin: not ready ( not connected yet)"));
    EXPECT_FALSE (plugin->isInitialized());
    EXPECT_FALSE (hasScriptMethod (plugin.script(), "tryLogin"));
    EXPECT_EQ (page->received(), installationReports());
}

TEST_F (PluginReadinessTest, RefusedDomainIsFinalAndTheOnlyPluginReleasesTheClient)
{
    // The accepted host name appears only in the path here, so a search through the whole address
    // instead of its host part would let this page in.
    host.url = "https://attacker.example/meet.halcyra.com";
    auto& plugin = embed (host);

    EXPECT_EQ (setup (plugin, { "page-key", callbacks }), juce::var (false));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: Unable to embed, shutting down plugin!"));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: Release the connection"));
    // Asked without creating, since a getter that makes a client on demand could never show that
    // it is gone.
    EXPECT_EQ (QuarnClientAPI::getInstanceWithoutCreating(), nullptr);
    EXPECT_FALSE (hasScriptMethod (plugin.script(), "tryLogin"));

    // Every later setup connects again (a new client) but finds no configuration.
    log.clear();
    EXPECT_EQ (setup (plugin, { "page-key", callbacks }), juce::var (false));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: not ready yet (no config)"));
    EXPECT_FALSE (log.contains ("TRACE", "Plugin: Unable to embed, shutting down plugin!"));

    EXPECT_EQ (page->received(), repeated (installationReports(), 2));
    EXPECT_TRUE (receivedOf ("Setup").isEmpty());
}

TEST_F (PluginReadinessTest, RefusedDomainKeepsTheClientOfOtherPlugins)
{
    TestHost allowedHost;
    auto& other = embed (allowedHost);
    ASSERT_EQ (setup (other, { "other-page", juce::var (new PageCallbacks()) }), juce::var (true));
    const auto uuid = clientUUID();

    // Ends in the same letters as the accepted domain but has no dot in front of them, so a plain
    // suffix comparison would accept it.
    host.url = "https://evilhalcyra.com/";
    auto& refused = embed (host);
    EXPECT_EQ (setup (refused, { "page-key", callbacks }), juce::var (false));

    EXPECT_TRUE (log.contains ("TRACE", "Plugin: Unable to embed, shutting down plugin!"));
    EXPECT_FALSE (log.contains ("TRACE", "Plugin: Release the connection"));
    // An equal UUID shows that the same client survived, not that a new one took its place.
    EXPECT_EQ (clientUUID(), uuid);
    EXPECT_TRUE (other->isInitialized());
}

TEST_F (PluginReadinessTest, ReleasingTheLastPluginReleasesTheClient)
{
    auto& first = embed (host);
    auto& second = embed (host);
    ASSERT_EQ (setup (first, { "a", callbacks }), juce::var (true));
    ASSERT_EQ (setup (second, { "b", juce::var (new PageCallbacks()) }), juce::var (true));

    const auto uuid = clientUUID();
    // Copied now because removeObject deletes the plug-ins, which leaves the references first and
    // second dangling.
    const auto firstId = first->getPluginId(), secondId = second->getPluginId();
    ASSERT_TRUE (uuid.isNotEmpty());

    plugins.removeObject (&first);
    EXPECT_EQ (clientUUID(), uuid) << "another plug-in still uses the client";
    ASSERT_TRUE (waitForRequests ("DestroyClient", 1));
    EXPECT_EQ (receivedOf ("DestroyClient"), juce::StringArray ("DestroyClient [string:" + firstId + "]"));

    // The last one's Destroy goes out before the client is released with it.
    plugins.removeObject (&second);
    EXPECT_EQ (QuarnClientAPI::getInstanceWithoutCreating(), nullptr);
    // The runtime's record is read through its control channel, so it can still be queried after
    // the client is gone.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return receivedOf ("DestroyClient").size() == 2; }, 10000));

    // A new plug-in gets a new client.
    auto& third = embed (host);
    EXPECT_EQ (setup (third, { "c", callbacks }), juce::var (true));
    EXPECT_NE (clientUUID(), uuid);
    EXPECT_TRUE (clientUUID().isNotEmpty());
}

TEST_F (PluginReadinessTest, APageOffTheWhitelistCannotEndTheRuntime)
{
    // A page that never calls setup: its plug-in still finds and connects to the user's runtime.
    TestHost evil ("https://evil.example/");
    auto& plugin = embed (evil);
    ASSERT_TRUE (pumpMessagesUntil (
        []
        {
            auto* client = QuarnClientAPI::getInstanceWithoutCreating();
            return client != nullptr && client->isConnected();
        },
        20000));

    callScript (plugin.script(), "shutdownRuntime", { true });
    callScript (plugin.script(), "stopRuntime", { "call-1", "token" });
    // Serves as the counter-check: its log line shows that script calls from this page do arrive,
    // so the missing requests are due to refusal.
    callScript (plugin.script(), "log", { "still heard" });

    // A whitelisted page's request behind them shows that they went nowhere.
    auto& accepted = embed (host);
    callScript (accepted.script(), "stopRuntime", { "call-2", "token" });
    ASSERT_TRUE (waitForRequests ("Cancel", 1));
    // Gives a stray request time to arrive before its absence is checked.
    pumpMessagesFor (200);

    EXPECT_TRUE (runtime.isRunning());
    EXPECT_EQ (receivedOf ("ForceQuitServer").size(), 0);
    // Compares the whole list, so a Cancel for "call-1" would fail as an additional entry.
    EXPECT_EQ (receivedOf ("Cancel"),
               juce::StringArray ("Cancel [string:call-2] [string:token] [string:" + accepted->getPluginId() + "]"));
    EXPECT_TRUE (log.contains ("ERROR", "JSAPI: shutdownRuntime() refused: the page is not on the whitelist"));
    EXPECT_TRUE (log.contains ("TRACE", "JSAPI: log(still heard)"));
}
