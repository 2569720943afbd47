/*
 * Checks the traffic between a page and the runtime once the plug-in is set up: which request text
 * each script method produces, which value it returns, and which events and login results come
 * back to the page. SetUp brings the plug-in to the connected state and then empties the records
 * on both sides, so the tests can compare complete lists. Requests are read back from the runtime
 * process, while events and login results arrive as messages, which is why tests pump the message
 * loop before looking at either.
 */
#include "integration/core/PluginRuntimeFixture.h"

using namespace PluginTestKit;

namespace
{
using Lines = std::vector<std::string>;

/** An initialized plug-in whose page is connected to the reference runtime. */
class PluginRequestTest : public PluginRuntimeTest
{
protected:
    void SetUp() override
    {
        PluginRuntimeTest::SetUp();

        // A failed ASSERT in the base SetUp only leaves that function, so without this check the
        // plug-in would be embedded with no runtime behind it.
        if (HasFatalFailure())
            return;

        plugin = &embed (host);
        script = (*plugin).script();
        ASSERT_EQ (callScript (script, "setup", { "page-key", juce::var (page) }), juce::var (true));
        // onConnected arrives some time after setup has returned. Clearing the records before it
        // came would let it turn up in the middle of a test's expected list.
        ASSERT_TRUE (pumpMessagesUntil ([this] { return pageSaw ("onConnected()"); }, 10000));
        id = (*plugin)->getPluginId();
        // Removes the requests made so far, Setup among them, from the runtime's record, so that
        // receivedRequests() starts with the test's own.
        runtime.control ("clear");
        page->calls.clear();
        page->receivers.clear();
    }

    // Compares the complete text of a call, arguments included, and looks at the whole record. A
    // call that was seen earlier therefore still counts: waiting for a second identical one would
    // succeed at once unless page->calls is cleared first.
    bool pageSaw (const std::string& call) const
    {
        for (const auto& received : page->received())
            if (received == call)
                return true;

        return false;
    }

    bool waitForPage (const std::string& call)
    {
        return pumpMessagesUntil ([&] { return pageSaw (call); }, 20000);
    }

    TestHost host;
    PageCallbacks* page = new PageCallbacks();
    // Holds a reference for the whole test, so the temporary var passed to setup cannot take the
    // page object with it, and the raw pointer stays valid.
    juce::var pageObject { page };
    // Points into the fixture's plugins array, which owns the object; null until SetUp has
    // embedded it.
    HostedPlugin* plugin = nullptr;
    juce::var script;
    juce::String id;
};
} // namespace

TEST_F (PluginRequestTest, ScriptMethodsSendTheirRequestsInTheirDocumentedForms)
{
    struct Case
    {
        const char* method;
        std::vector<juce::var> arguments;
        juce::String request; // without the leading token and the transaction id; "ID" is the plug-in id
    };

    // The argument count decides the form. Missing startCall arguments go out as empty strings,
    // and the sixth is passed on only when exactly six are given: with seven, "f" and "g" both
    // vanish and the sixth field is empty. Likewise awaitCall sends "z" with four arguments but an
    // empty field with five. Numbers become text, as 7 does in answerCall. Login functions stay on
    // this side, and tryLogin sends the page address after the user. The queries and logout carry
    // no fields, not even the plug-in id.
    const Case cases[] = {
        { "startCall",
          { "n1", "n2", "n3" },
          "StartCall [string:n1] [string:n2] [string:n3] [string:] [string:] [string:] [string:ID]" },
        { "startCall",
          { "a", "b", "c", "d", "e" },
          "StartCall [string:a] [string:b] [string:c] [string:d] [string:e] [string:] [string:ID]" },
        { "startCall",
          { "a", "b", "c", "d", "e", "f" },
          "StartCall [string:a] [string:b] [string:c] [string:d] [string:e] [string:f] [string:ID]" },
        { "startCall",
          { "a", "b", "c", "d", "e", "f", "g" },
          "StartCall [string:a] [string:b] [string:c] [string:d] [string:e] [string:] [string:ID]" },
        { "awaitCall", { "w", "x", "y", "z" }, "AwaitCall [string:w] [string:x] [string:y] [string:z] [string:ID]" },
        { "awaitCall",
          { "w", "x", "y", "z", "extra" },
          "AwaitCall [string:w] [string:x] [string:y] [string:] [string:ID]" },
        { "hangUp", {}, "EndCall [string:] [string:] [string:ID]" },
        { "hangUp", { "h1", "h2", "h3" }, "EndCall [string:h1] [string:h2] [string:ID]" },
        { "answerCall", { "c1", 7 }, "AnswerCall [string:c1] [string:7] [string:ID]" },
        { "answeredCall", { "c1" }, "AnsweredCall [string:c1] [string:ID]" },
        { "tryLogin",
          { "call-9", "alice", juce::var (new juce::DynamicObject()) },
          "TryLogin [string:call-9] [string:alice] [string:https://meet.halcyra.com/room/7] [string:ID]" },
        { "completeImprint",
          { "call-9", "alice", "print", juce::var (new juce::DynamicObject()) },
          "CompleteImprint [string:call-9] [string:alice] [string:print] [string:ID]" },
        { "logout", { "ignored" }, "Logout" },
        { "isLoggedIn", {}, "IsLoggedIn" },
        { "isRingingIn", {}, "IsRingingIn" },
        { "isRingingOut", {}, "IsRingingOut" },
        { "getVersion", {}, "GetVersion" },
        { "getNodeInfo", {}, "GetNodeInfo" },
    };

    juce::StringArray expected;

    for (const auto& c : cases)
    {
        callScript (script, c.method, c.arguments);
        // The id differs from run to run, so the table holds a placeholder that is filled in here.
        expected.add (c.request.replace ("[string:ID]", "[string:" + id + "]"));
    }

    ASSERT_TRUE (pumpMessagesUntil ([&] { return receivedRequests().size() >= expected.size(); }, 20000));

    const auto uuid = clientUUID();
    juce::StringArray bodies;

    for (const auto& text : receivedRequests())
    {
        // Each text is the client's UUID, a blank and the body. The token is checked here and cut
        // off, which leaves "StartCall [string:n1] ..." for the comparison.
        EXPECT_TRUE (text.startsWith (uuid + " ")) << text;
        bodies.add (text.fromFirstOccurrenceOf (" ", false, false));
    }

    // Compares order as well as content, so requests have to reach the runtime in the order of the
    // script calls.
    EXPECT_EQ (bodies, expected);
}

TEST_F (PluginRequestTest, StopRuntimeLeadsWithItsSecondArgument)
{
    callScript (script, "stopRuntime", { "first", "token-2" });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return receivedRequests().size() >= 1; }, 20000));
    // Uses receivedRequests() because receivedOf() would strip the leading token, which is the
    // point here: the second argument stands where the client's UUID stands in other requests, and
    // again as a field.
    EXPECT_EQ (receivedRequests(),
               juce::StringArray ("token-2 Cancel [string:first] [string:token-2] [string:" + id + "]"));
}

TEST_F (PluginRequestTest, ShutdownRuntimeWithoutArgumentAsksForAGentleQuit)
{
    callScript (script, "shutdownRuntime");
    // The missing argument counts as false and is logged as 0.
    EXPECT_TRUE (log.contains ("TRACE", "JSAPI: shutdownRuntime(0)"));

    // The runtime quits once it has answered, so the request is seen in its exit rather than asked for.
    EXPECT_TRUE (runtime.waitForExit (20000));
}

TEST_F (PluginRequestTest, AnswersComeBackAsTheirScriptValues)
{
    // No call: the runtime answers "0", which the page sees as nothing.
    EXPECT_TRUE (callScript (script, "isInCall").isVoid());
    EXPECT_TRUE (log.contains ("TRACE", "JSAPI: isInCall()= 0"));
    EXPECT_EQ (callScript (script, "isLoggedIn"), juce::var (false));
    EXPECT_EQ (callScript (script, "getVersion"), juce::var ("2.0.0.447"));
    EXPECT_TRUE (callScript (script, "getNodeInfo").toString().startsWith ("HalcyraVideoCalling reference runtime"));

    const auto callId = callScript (script, "startCall", { "bob", "b", "c", "d", "e" });
    EXPECT_EQ (callId, juce::var ("call-1"));
    EXPECT_TRUE (log.contains ("TRACE", "JSAPI: startCall() =call-1"));

    // startCall returns the id before the call is connected, so isInCall is asked only after the
    // event has come in.
    ASSERT_TRUE (waitForPage ("onCallConnected(call-1)"));
    EXPECT_EQ (callScript (script, "isInCall"), juce::var ("call-1"));
    EXPECT_TRUE (log.contains ("TRACE", "JSAPI: isInCall()= call-1"));

    // The plug-in lets go of a login function once it has been called; the calls outlive it.
    auto loginCalls = std::make_shared<CallLog>();
    callScript (script, "tryLogin", { "call-1", "alice", juce::var (new LoginFunction ("login", loginCalls)) });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! loginCalls->empty(); }, 20000));
    // The same question gave false further up; the login of "alice" in between is what changed the
    // answer.
    EXPECT_EQ (callScript (script, "isLoggedIn"), juce::var (true));
    EXPECT_TRUE (log.contains ("TRACE", "JSAPI: isLoggedIn()= 1"));
}

TEST_F (PluginRequestTest, RuntimeEventsReachThePageInOrder)
{
    callScript (script, "startCall", { "bob", "x", "x", "x", "x" });
    ASSERT_TRUE (waitForPage ("onCallConnected(call-1)"));
    callScript (script, "hangUp", { "call-1" });
    ASSERT_TRUE (waitForPage ("onCallFinished(call-1)"));

    // The control line makes the runtime simulate a caller and answers with the new call's id,
    // which continues the numbering after call-1.
    ASSERT_EQ (runtime.controlLine ("incoming carol"), "ok call-2");
    ASSERT_TRUE (waitForPage ("onIncomingCall(call-2, carol)"));
    callScript (script, "answerCall", { "call-2", "" });
    ASSERT_TRUE (waitForPage ("onCallConnected(call-2)"));

    EXPECT_EQ (page->received(), (Lines { "onOutGoingCall(call-1)", "onCallConnected(call-1)", "onCallFinished(call-1)",
                                          "onIncomingCall(call-2, carol)", "onCallConnected(call-2)" }));

    // Events must be invoked on the page's own callback object, not on some other receiver.
    for (auto* receiver : page->receivers)
        EXPECT_EQ (receiver, page);
}

TEST_F (PluginRequestTest, LoginResultsReachTheFunctionsThePageGave)
{
    auto calls = std::make_shared<CallLog>();
    // Appends the callback as the last argument, where both login methods expect it. The functions
    // share one log, so the tags show which of them was called and in what order.
    auto login = [&] (const char* method, std::vector<juce::var> arguments, const char* tag)
    {
        arguments.push_back (juce::var (new LoginFunction (tag, calls)));
        callScript (script, method, arguments);
    };

    login ("tryLogin", { "c1", "fail-user" }, "failing");
    // Sent without waiting for the first result, so two logins are pending together and each
    // answer has to find its own function.
    login ("tryLogin", { "c2", "imprint-user" }, "imprinting");
    ASSERT_TRUE (pumpMessagesUntil ([&] { return calls->size() >= 2; }, 20000));

    login ("completeImprint", { "c3", "imprint-user", "print" }, "completing");
    ASSERT_TRUE (pumpMessagesUntil ([&] { return calls->size() >= 3; }, 20000));

    // Comes after "imprint-user" has logged in successfully, which is why the result names a
    // different user.
    login ("tryLogin", { "c4", "other-user" }, "other");
    ASSERT_TRUE (pumpMessagesUntil ([&] { return calls->size() >= 4; }, 20000));

    EXPECT_EQ (describe (*calls), (Lines { "failing(FAILED, 4)", "imprinting(NEED_IMPRINT, imprint required)",
                                           "completing(SUCCESS, 2)", "other(LOGGED_IN_WITH_DIFFERENT_USER, 3)" }));
}

TEST_F (PluginRequestTest, LoginIdsWithBracketsGetTheirCallbacks)
{
    auto calls = std::make_shared<CallLog>();

    // A closing bracket also ends a field such as [string:c1], so an id containing one would be
    // cut short if fields were split at the first bracket. The id doubles as the function's tag.
    for (auto* loginId : { "al]ice", "bob[1]" })
        callScript (script, "tryLogin", { "c1", loginId, juce::var (new LoginFunction (loginId, calls)) });

    ASSERT_TRUE (pumpMessagesUntil ([&] { return calls->size() >= 2; }, 20000)) << describe (*calls).size();
    EXPECT_EQ (describe (*calls).size(), 2u);
    // Zero left shows that the plug-in also let go of both functions after calling them.
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: login callbacks left: 0"));
}

TEST_F (PluginRequestTest, PageNumbersReachTheRuntimeAsThePageWritesThem)
{
    // As a browser of WebKit's rule hands them over: every number a double.
    callScript (script, "startCall", { 5551234567.0, 3.0, -0.0 });
    callScript (script, "hangUp", { 12345.0, 0.1 });

    // EndCall was sent last, so once it has arrived StartCall is there too.
    ASSERT_TRUE (waitForRequests ("EndCall", 1));
    EXPECT_EQ (receivedOf ("StartCall"),
               juce::StringArray ("StartCall [string:5551234567] [string:3] [string:0] [string:] [string:] [string:] "
                                  "[string:" +
                                  id + "]"));
    EXPECT_EQ (receivedOf ("EndCall"), juce::StringArray ("EndCall [string:12345] [string:0.1] [string:" + id + "]"));
}

TEST_F (PluginRequestTest, LostConnectionIsReportedAsAnError)
{
    runtime.control ("drop");
    ASSERT_TRUE (waitForPage ("onError(PLUGIN_DISCONNECTED, Plugin disconnected)"));
    // The full list is compared, so the loss must be reported once and with no other event beside
    // it.
    EXPECT_EQ (page->received(), Lines { "onError(PLUGIN_DISCONNECTED, Plugin disconnected)" });
}
