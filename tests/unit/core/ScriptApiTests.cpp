/*
 * Calls the plug-in's script methods by name, as a page would, and judges the calls by what they
 * return, by the lines they leave in the captured log and by the events that arrive at a page
 * callback object. The fixture makes a new plug-in for each test and then empties the log, so the
 * checks see only the test's own calls. Two conditions are left to the test: the methods of the
 * second group exist only after publish(), and the callback object receives events only once it
 * has been stored, through setup() or directly on the plug-in.
 */
#include "core/VelmoPluginJuceAdapter.h"
#include "unit/core/PluginTestKit.h"

#include <cmath>
#include <regex>

using namespace PluginTestKit;

namespace
{
class ScriptApiTest : public PluginCoreTest
{
protected:
    // The log is cleared after the plug-in has been made, because several tests compare all lines
    // of a level and would otherwise also see those written during construction.
    void SetUp() override
    {
        PluginCoreTest::SetUp();
        plugin = std::make_unique<HostedPlugin> (&host);
        log.clear();
        script = (*plugin).script();
        // The raw pointer is for looking inside the object; the var made from it on the next line
        // holds the counted reference that keeps it alive as long as the fixture.
        callbacksObject = new PageCallbacks();
        callbacks = juce::var (callbacksObject);
    }

    // Undoes SetUp() in reverse: the plug-in goes while what the base class has set up still
    // stands.
    void TearDown() override
    {
        plugin.reset();
        PluginCoreTest::TearDown();
    }

    // Reaches the adapter behind the script object and publishes the second group directly,
    // without a setup() call. The cast is not checked, so script must hold the adapter, as it does
    // after SetUp().
    void publish()
    {
        dynamic_cast<VelmoPluginJuceAdapter*> (script.getDynamicObject())->PublishAPI();
    }

    // Declared before the plug-in, which is given its address: members are destroyed in reverse
    // order, so the host outlives the plug-in even where TearDown() has not reset it. Tests change
    // its url to move the plug-in to another page.
    TestHost host;
    std::unique_ptr<HostedPlugin> plugin;
    juce::var script, callbacks;
    PageCallbacks* callbacksObject = nullptr;
};

// The order of the names in both groups matters: the registration test compares it with the order
// of the script object's properties.
const char* const firstGroup[] = { "setup", "log", "heartBeat", "shutdownRuntime", "stopRuntime" };
const char* const secondGroup[] = { "tryLogin",     "logout",       "completeImprint", "startCall",  "answerCall",
                                    "answeredCall", "awaitCall",    "hangUp",          "isLoggedIn", "isInCall",
                                    "isRingingIn",  "isRingingOut", "getVersion",      "getNodeInfo" };
} // namespace

TEST_F (ScriptApiTest, OnlyTheFirstFiveMethodsExistUntilTheApiIsPublished)
{
    for (auto* method : firstGroup)
        EXPECT_TRUE (hasScriptMethod (script, method)) << method;

    for (auto* method : secondGroup)
        EXPECT_FALSE (hasScriptMethod (script, method)) << method;

    // Drops what was logged so far, so that publishing must account for the one TRACE line
    // expected below.
    log.clear();
    publish();
    EXPECT_EQ (log.messages ("TRACE"), std::vector<std::string> { "JSAPI: publishing API" });

    for (auto* method : secondGroup)
        EXPECT_TRUE (hasScriptMethod (script, method)) << method;

    // Publishing again replaces the methods; nothing is added twice.
    publish();
    // 5 methods of the first group and 14 of the second make 19; a second set of entries would
    // raise the count to 33.
    EXPECT_EQ (script.getDynamicObject()->getProperties().size(), 19);
}

TEST_F (ScriptApiTest, MethodsAreRegisteredInTheirDocumentedOrder)
{
    // Reads the property names afresh at each call, so the same lambda serves before and after
    // publishing. The property set keeps the order in which names were first added, which is what
    // makes the comparison meaningful.
    auto names = [this]
    {
        std::vector<std::string> registered;

        for (const auto& property : script.getDynamicObject()->getProperties())
            registered.push_back (property.name.toString().toStdString());

        return registered;
    };

    const std::vector<std::string> first (std::begin (firstGroup), std::end (firstGroup));
    EXPECT_EQ (names(), first);

    auto both = first;
    both.insert (both.end(), std::begin (secondGroup), std::end (secondGroup));

    publish();
    EXPECT_EQ (names(), both);

    // A second publication replaces each method in its place.
    publish();
    // Had publishing removed and added the methods again one by one, the names would still be
    // complete, but the order could differ; the comparison of whole lists covers both.
    EXPECT_EQ (names(), both);
}

TEST_F (ScriptApiTest, TooFewArgumentsReportWrongApiCallToThePage)
{
    struct Case
    {
        const char* method;
        int count;
        const char* errorLine;
        const char* message;
    };

    // The text for the page is not always built from the method's name: stopRuntime reports
    // cancel() with an exclamation mark, while its log line says stopRuntime(). startCall is tried
    // with 2 and with 4 arguments, so a count above the accepted one is refused just as one below
    // it.
    const Case cases[] = {
        { "setup", 0, "JSAPI: setup(): Invalid number of parameters",
          "Invalid number of parameters passed to setup()" },
        { "setup", 1, "JSAPI: setup(): Invalid number of parameters",
          "Invalid number of parameters passed to setup()" },
        { "stopRuntime", 1, "JSAPI: stopRuntime(): Invalid number of parameters",
          "Invalid number of parameters passed to cancel()!" },
        { "tryLogin", 2, "JSAPI: tryLogin(): Invalid number of parameters",
          "Invalid number of parameters passed to tryLogin()" },
        { "completeImprint", 3, "JSAPI: completeImprint(): Invalid number of parameters",
          "Invalid number of parameters passed to completeImprint()" },
        { "startCall", 0, "JSAPI: startCall(): Invalid number of parameters",
          "Invalid number of parameters passed to startCall()" },
        { "startCall", 2, "JSAPI: startCall(): Invalid number of parameters",
          "Invalid number of parameters passed to startCall()" },
        { "startCall", 4, "JSAPI: startCall(): Invalid number of parameters",
          "Invalid number of parameters passed to startCall()" },
        { "awaitCall", 3, "JSAPI: awaitCall(): Invalid number of parameters",
          "Invalid number of parameters passed to awaitCall()" },
        { "answerCall", 1, "JSAPI: answerCall(): Invalid number of parameters",
          "Invalid number of parameters passed to answerCall()" },
        { "answeredCall", 0, "JSAPI: answeredCall(): Invalid number of parameters",
          "Invalid number of parameters passed to answeredCall()" },
    };

    (*plugin)->setJavascriptObjectFromBrowser (callbacks);
    // Needed because most methods in the table belong to the second group and could not be called
    // before.
    publish();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.method) + " with " + std::to_string (c.count) + " arguments");

        std::vector<juce::var> arguments;

        for (int i = 0; i < c.count; ++i)
            arguments.push_back ("arg" + juce::String (i));

        // Both records are emptied for each case, so the equality checks below also prove that one
        // call gives exactly one error line and one event.
        log.clear();
        callbacksObject->calls.clear();

        EXPECT_TRUE (callScript (script, c.method, arguments).isVoid());
        EXPECT_EQ (log.messages ("ERROR"), std::vector<std::string> { c.errorLine });
        EXPECT_EQ (callbacksObject->received(),
                   std::vector<std::string> { std::string ("onError(WRONG_API_CALL, ") + c.message + ")" });
        // The receivers are not cleared between the cases, so the last entry is the one that
        // belongs to this call.
        EXPECT_EQ (callbacksObject->receivers.back(), callbacksObject) << "called on the page's object";
    }
}

TEST_F (ScriptApiTest, ArgumentErrorBeforeAnyCallbackObjectIsOnlyLogged)
{
    // One argument is too few for setup(), so the call fails before it could store anything. The
    // fixture's callback object exists but has not been handed to the plug-in.
    EXPECT_TRUE (callScript (script, "setup", { "x" }).isVoid());
    EXPECT_EQ (log.messages ("ERROR"), std::vector<std::string> { "JSAPI: setup(): Invalid number of parameters" });
    // The event is traced even though no object is there to receive it, which makes this line the
    // only sign of what the page would have been told.
    EXPECT_TRUE (
        log.contains ("TRACE", "Plugin: onError  WRONG_API_CALL:Invalid number of parameters passed to setup()"));
    EXPECT_TRUE (callbacksObject->calls.empty());
}

TEST_F (ScriptApiTest, HeartBeatCountsToAThousandAndOneThenStartsAgain)
{
    // Stops at the first wrong number, since one slip in the counter would make all later
    // comparisons fail too. The argument shows that heartBeat takes no notice of what it is given.
    for (int expected = 1; expected <= 1001; ++expected)
        ASSERT_EQ (callScript (script, "heartBeat", { "ignored" }), juce::var (expected));

    EXPECT_EQ (callScript (script, "heartBeat"), juce::var (1));
    EXPECT_EQ (callScript (script, "heartBeat"), juce::var (2));
    EXPECT_TRUE (log.contains ("TRACE", "JSAPI: heartBeat(1001)"));
    // The value 1 was returned twice, by the first call and by the one after 1001, so its line
    // must appear twice.
    EXPECT_EQ (log.count ("TRACE", "JSAPI: heartBeat(1)"), 2);
}

TEST_F (ScriptApiTest, LogWritesItsTextOnlyWhenGiven)
{
    EXPECT_TRUE (callScript (script, "log").isVoid());
    EXPECT_TRUE (callScript (script, "log", { "hello page" }).isVoid());
    EXPECT_TRUE (callScript (script, "log", { 42 }).isVoid());

    // Three calls give two lines: the one without an argument writes nothing, not even an empty
    // pair of brackets. The integer 42 is written as text.
    EXPECT_EQ (log.messages ("TRACE"), (std::vector<std::string> { "JSAPI: log(hello page)", "JSAPI: log(42)" }));
}

TEST_F (ScriptApiTest, SetupStoresTheCallbacksAndLogsItsArgumentsAndTheTimerCounters)
{
    // A deactivated plug-in refuses at once, so only setup's own work shows. Another registered
    // plug-in lets the release at the end delete the deactivated one.
    HostedPlugin keeper;
    (*plugin)->OnDeactivate();
    const auto& id = (*plugin)->getPluginId();

    struct Case
    {
        std::vector<juce::var> arguments;
        std::string callLine;
    };

    // The third argument appears in the line only when exactly three are passed. With two or with
    // four its place stays empty, as in "first,,", although the fourth case does contain "third".
    const Case cases[] = {
        { { "first", callbacks }, "JSAPI: setup(first,," + id.toStdString() + ")" },
        { { "first", callbacks, "third" }, "JSAPI: setup(first,third," + id.toStdString() + ")" },
        { { "first", callbacks, "third", "fourth" }, "JSAPI: setup(first,," + id.toStdString() + ")" },
    };

    // The counters depend on timers that run meanwhile, so only the form of the lines is fixed;
    // the state must be a single digit from 0 to 7.
    const std::regex counterLines[] = { std::regex ("JSAPI: Timer ticks [0-9]+"),
                                        std::regex ("JSAPI: Timer events [0-9]+"),
                                        std::regex ("JSAPI: Timer state [0-7]") };

    for (const auto& c : cases)
    {
        log.clear();
        EXPECT_EQ (callScript (script, "setup", c.arguments), juce::var (false));

        const auto lines = log.messages ("TRACE");
        // An assertion, because the lines are indexed from 0 to 3 below: the call line first, then
        // the three counters in the order of the patterns.
        ASSERT_EQ (lines.size(), 4u);
        EXPECT_EQ (lines[0], c.callLine);

        for (size_t i = 0; i < 3; ++i)
            EXPECT_TRUE (std::regex_match (lines[i + 1], counterLines[i])) << lines[i + 1];
    }

    // The stored object is the one errors now reach.
    callScript (script, "stopRuntime");
    // stopRuntime without arguments is used as a probe: its count error sends one event to
    // whichever object is stored at the time.
    EXPECT_EQ (
        callbacksObject->received(),
        std::vector<std::string> { "onError(WRONG_API_CALL, Invalid number of parameters passed to cancel()!)" });

    // A later setup replaces it.
    auto* laterObject = new PageCallbacks();
    // The temporary var ends with this statement, so reading laterObject below relies on the
    // reference that the plug-in took when it stored the object.
    callScript (script, "setup", { "again", juce::var (laterObject) });
    callScript (script, "stopRuntime");
    // Still the one event from before, which proves that the second error went to the later object
    // alone.
    EXPECT_EQ (callbacksObject->calls.size(), 1u);
    EXPECT_EQ (laterObject->calls.size(), 1u);

    plugin->release();
}

TEST_F (ScriptApiTest, NumbersAreSentAsThePageWritesThem)
{
    publish();
    const auto id = (*plugin)->getPluginId().toStdString();
    const auto nan = std::nan ("");

    // Browsers of WebKit's rule hand every number over as a double.
    callScript (script, "startCall", { 5551234567.0, 3.0, -0.0 });
    callScript (script, "hangUp", { nan, 1e21 });
    callScript (script, "answerCall", { 12345.0, 0.1 });
    // Flags follow JavaScript here: NaN counts as false and is logged as 0, while 0.5 counts as
    // true and is logged as 1 and is not cut down to 0.
    callScript (script, "shutdownRuntime", { nan });
    callScript (script, "shutdownRuntime", { 0.5 });

    // The last two literals are wrapped in std::string because a braced list in a range-for needs
    // one element type, and the lines joined with the id already are strings. The startCall line
    // does have a space before its closing bracket, and -0.0 appears in it as a plain 0.
    for (const auto& line : { "JSAPI: PSTN startCall(5551234567, 3, 0, " + id + " )",
                              "JSAPI: hangUp(NaN, 1e+21, " + id + ")", "JSAPI: answerCall(12345, 0.1, " + id + ")",
                              std::string ("JSAPI: shutdownRuntime(0)"), std::string ("JSAPI: shutdownRuntime(1)") })
        EXPECT_TRUE (log.contains ("TRACE", line)) << line << "\n" << ::testing::PrintToString (log.all());
}

TEST_F (ScriptApiTest, RuntimeMethodsAnswerOnlyAcceptedPages)
{
    (*plugin)->setJavascriptObjectFromBrowser (callbacks);

    for (auto* refused : { "https://evil.example/", "https://attacker.example%2F.halcyra.com/", "about:blank", "" })
    {
        SCOPED_TRACE (refused);
        // The address changes while the same plug-in lives on, so the test passes only if the
        // address is looked up at each call and not remembered from the start.
        host.url = refused;
        log.clear();

        // Both methods get a valid number of arguments, so the refusal can come only from the
        // page's address and not from the argument check.
        EXPECT_TRUE (callScript (script, "shutdownRuntime", { true }).isVoid());
        EXPECT_TRUE (callScript (script, "stopRuntime", { "a", "b" }).isVoid());

        EXPECT_FALSE (log.contains ("TRACE", "JSAPI: shutdownRuntime(1)"));
        EXPECT_FALSE (
            log.contains ("TRACE", "JSAPI: stopRuntime(a, b, " + (*plugin)->getPluginId().toStdString() + ")"));
        EXPECT_EQ (log.messages ("ERROR"),
                   (std::vector<std::string> { "JSAPI: shutdownRuntime() refused: the page is not on the whitelist",
                                               "JSAPI: stopRuntime() refused: the page is not on the whitelist" }));

        // log and heartBeat stay open to every page; nothing reaches the page.
        callScript (script, "log", { "still heard" });
        EXPECT_TRUE (log.contains ("TRACE", "JSAPI: log(still heard)"));
        EXPECT_TRUE (callScript (script, "heartBeat").isInt());
        EXPECT_TRUE (callbacksObject->calls.empty());
    }

    // The accepted address has a subdomain and a path, so the match is not limited to the bare
    // domain.
    host.url = "https://meet.halcyra.com/room/7";
    log.clear();
    callScript (script, "shutdownRuntime", { true });
    callScript (script, "stopRuntime", { "a", "b" });
    EXPECT_TRUE (log.contains ("TRACE", "JSAPI: shutdownRuntime(1)"));
    EXPECT_TRUE (log.contains ("TRACE", "JSAPI: stopRuntime(a, b, " + (*plugin)->getPluginId().toStdString() + ")"));

    // Other errors are let through, because the methods now really run and may fail for reasons of
    // their own; only a refusal counts here.
    for (const auto& line : log.messages ("ERROR"))
        EXPECT_EQ (line.find ("refused"), std::string::npos) << line;
}
