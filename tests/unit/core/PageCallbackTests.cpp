/*
 * Feeds runtime events (call status, errors, quality, login status) straight into a plug-in and
 * checks which page functions run, with which arguments, and what is traced. Call events end in
 * one stored PageCallbacks object that records its calls. Login events instead answer function
 * objects that tryLogin or completeImprint left waiting under a login id, and these write to one
 * log shared through the fixture. A callback object or login function must be handed over before
 * the event that should reach it.
 */
#include "protocol/StatusCodes.h"
#include "unit/core/PluginTestKit.h"

using namespace PluginTestKit;

namespace
{
// Members are destroyed in reverse order, so host, declared before plugin, outlives the plug-in
// that queries it.
class PageCallbackTest : public PluginCoreTest
{
protected:
    void SetUp() override
    {
        // The base goes first: it renews the logger registry and attaches the capture under the
        // plug-in logger's name.
        PluginCoreTest::SetUp();
        plugin = std::make_unique<HostedPlugin> (&host);
        log.clear();
        // The var made in the next statement takes a counted reference and the plug-in then holds
        // the object. The raw pointer stays usable only as long as something still holds it.
        page = new PageCallbacks();
        (*plugin)->setJavascriptObjectFromBrowser (juce::var (page));
        // Drops what creating the plug-in and storing the object traced; tests that compare the
        // whole TRACE list or count lines need an empty start.
        log.clear();
    }

    void TearDown() override
    {
        // Must come before the base deletes the logger registry, because a plug-in still logs
        // while it is torn down. It does nothing more if the test has already released the
        // plug-in.
        plugin.reset();
        PluginCoreTest::TearDown();
    }

    // Not usable once the handle is released: its pointer is then null.
    VelmoWebPlugin& target()
    {
        return *plugin->plugin;
    }

    // Makes a new function object per call, so two logins never share one; the tag tells them
    // apart in the shared log.
    juce::var loginFunction (const juce::String& tag)
    {
        return juce::var (new LoginFunction (tag, loginCalls));
    }

    std::vector<std::string> loginsReceived() const
    {
        return describe (*loginCalls);
    }

    TestHost host;
    std::unique_ptr<HostedPlugin> plugin;
    // Borrowed, never deleted here. A test that replaces the plug-in must replace this too, since
    // the old object can go with the old plug-in.
    PageCallbacks* page = nullptr;
    std::shared_ptr<CallLog> loginCalls = std::make_shared<CallLog>();
};

using Calls = std::vector<std::string>;
} // namespace

// A status equal to the one just before it is not reported again: 3, 4, 13, 13 gives a single
// onCallFinished. The comparison is with the last status received, not the last one reported, so
// in 2, 100, 2 the silent 100 lets the second 2 through. Only onIncomingCall carries the second
// field.
TEST_F (PageCallbackTest, CallStatusSequencesBecomePageCallbacks)
{
    struct Case
    {
        std::vector<int> statuses;
        Calls expected;
    };

    // Each status comes for call "c7" with the second field "peer".
    const Case cases[] = {
        { { 3, 4, 13, 13 }, { "onOutGoingCall(c7)", "onCallConnected(c7)", "onCallFinished(c7)" } },
        { { 2, 2, 4, 14 }, { "onIncomingCall(c7, peer)", "onCallConnected(c7)", "onCallCanceled(c7)" } },
        { { 1, 2 }, { "onIncomingCall(c7, peer)" } },
        { { 2, 100, 2 }, { "onIncomingCall(c7, peer)", "onIncomingCall(c7, peer)" } },
        { { 20, 20, 4 }, { "onCallConfirmation(c7)", "onCallConnected(c7)" } },
        { { 100, 0, 5, 99 }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::PrintToString (c.statuses));

        // The last status lives in the plug-in, so each case needs a fresh one: the third case
        // ends on 2 and the fourth starts with 2, which would otherwise be swallowed. The old
        // plug-in is destroyed after the new one is made, and its destructor closes the loggers,
        // so nothing here may check the log.
        plugin = std::make_unique<HostedPlugin> (&host);
        page = new PageCallbacks();
        target().setJavascriptObjectFromBrowser (juce::var (page));

        for (auto status : c.statuses)
            target().OnCallStatusChange (status, "c7", "peer");

        EXPECT_EQ (page->received(), c.expected);
    }
}

TEST_F (PageCallbackTest, CallStatusLogNamesTheStatusAndTheCallback)
{
    target().OnCallStatusChange (CallStatus::ringingIn, "c9", "x");
    target().OnCallStatusChange (CallStatus::ringingIn, "c9", "x");

    // Three lines, not four: the repeated status is still traced as a change, but its callback is
    // neither called nor named.
    EXPECT_EQ (log.messages ("TRACE"),
               (Calls { "Plugin: Call status changed to 2 [ringingIn] for callid: c9", "onIncomingCall",
                        "Plugin: Call status changed to 2 [ringingIn] for callid: c9" }));
}

TEST_F (PageCallbackTest, FailedSendsAreEatenOnceACallHasEnded)
{
    // No call has ended yet, so this first failure still reaches the page; the same error after
    // the finished status does not.
    target().OnError (ErrorCode::apiCallFailed, ErrorCode::apiCallFailedMessage);
    target().OnCallStatusChange (CallStatus::finished, "c1", "");
    target().OnError (ErrorCode::apiCallFailed, ErrorCode::apiCallFailedMessage);
    target().OnError (ErrorCode::callTimedOut, "the request");
    target().OnError ("MEDIA_FAILURE", "camera busy");

    EXPECT_EQ (page->received(),
               (Calls { "onError(API_CALL_FAILED, Failed to send message - no RPC connection)", "onCallFinished(c1)",
                        "onError(CALL_TIMED_OUT, the request)", "onError(MEDIA_FAILURE, camera busy)" }));
    EXPECT_EQ (log.count ("TRACE", "Eating error because we are already shutting down"), 1);
    // Two, although the page heard only one: the error is traced even when it is then swallowed.
    EXPECT_EQ (log.count ("TRACE", "Plugin: onError  API_CALL_FAILED:Failed to send message - no RPC connection"), 2);

    // A canceled call ends it just the same.
    plugin = std::make_unique<HostedPlugin> (&host);
    // A new plug-in has no ended call behind it, so only the canceled status below can cause the
    // swallowing.
    page = new PageCallbacks();
    target().setJavascriptObjectFromBrowser (juce::var (page));
    target().OnCallStatusChange (CallStatus::canceled, "c2", "");
    target().OnError (ErrorCode::apiCallFailed, ErrorCode::apiCallFailedMessage);
    EXPECT_EQ (page->received(), Calls { "onCallCanceled(c2)" });
}

TEST_F (PageCallbackTest, ConnectionAndQualityEvents)
{
    // No connected runtime client here: the connected notification is not passed on.
    target().OnClientConnected();
    // Losing the client has no callback of its own; the page hears it as onError with
    // PLUGIN_DISCONNECTED.
    target().OnClientDisconnected();
    target().OnCallQuality ("c3", "good");
    target().OnCallEndQualityStats ("mos=4.1");
    target().OnCallMyVideoChange (true);

    // The reference binds to a temporary string, whose life it extends to the end of the test.
    const auto& id = target().getPluginId().toStdString();
    EXPECT_EQ (page->received(),
               (Calls { "onError(PLUGIN_DISCONNECTED, Plugin disconnected)", "onCallQuality(c3, good)",
                        "onCallEndQualityStats(mos=4.1)", "onCallMyVideoChange(true)" }));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: On Call Quality : good id=" + id));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: Got End of Call Quality Stats: mos=4.1 id=" + id));
    EXPECT_FALSE (log.contains ("TRACE", "onConnected"));

    // The functions must run as methods of the page's object, so that "this" in the page's script
    // is that object. The comparison above has already proved that there are four calls to look
    // at.
    for (auto* receiver : page->receivers)
        EXPECT_EQ (receiver, page);
}

TEST_F (PageCallbackTest, EventsBeforeAnyCallbackObjectAreOnlyLogged)
{
    // Shares the host with the fixture's plug-in but has no callback object, so any call recorded
    // on page would have crossed from one plug-in to the other.
    HostedPlugin bare (&host);

    bare->OnCallStatusChange (CallStatus::ringingOut, "c4", "");
    bare->OnError ("X", "y");
    bare->OnCallQuality ("c4", "poor");

    // The callback's name is traced even though there is no object to call it on.
    EXPECT_TRUE (log.contains ("TRACE", "onOutGoingCall"));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: onError  X:y"));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: On Call Quality : poor id=" + bare->getPluginId()));
    EXPECT_TRUE (page->calls.empty()) << "another plug-in's callback object was called";

    // Nothing was kept for later either: the callback object the page then stores hears only what
    // comes after it.
    auto* late = new PageCallbacks();
    bare->setJavascriptObjectFromBrowser (juce::var (late));
    EXPECT_TRUE (late->calls.empty());

    bare->OnError ("Z", "w");
    EXPECT_EQ (late->received(), Calls { "onError(Z, w)" });
}

// Logins and imprints wait in one list and are answered in the order they were added. With alice,
// alice and bob waiting, a result for alice counts 3 before and 1 after. The second argument is
// the status number as text, so loggedIn gives "first(SUCCESS, 2)".
TEST_F (PageCallbackTest, LoginStatusesAnswerThePendingLoginsOfTheirLoginId)
{
    struct Case
    {
        int status;
        const char* result; // nullptr: no callback
        const char* logLine;
    };

    const Case cases[] = {
        { LoginStatus::loggedIn, "SUCCESS", "QuarnClientAPIListener::loggedIn" },
        { LoginStatus::loginFailAlreadyLoggedIn, "LOGGED_IN_WITH_DIFFERENT_USER",
          "QuarnClientAPIListener::loginFailAlreadyLoggedIn" },
        { LoginStatus::loginFailed, "FAILED", "QuarnClientAPIListener::loginFailed" },
        { LoginStatus::loggedOut, nullptr, nullptr },
        { LoginStatus::loginNeedLogin, nullptr, nullptr },
        { LoginStatus::loginUnknown, nullptr, nullptr },
    };

    // The status a new plug-in starts from, as its first change is traced. All cases share one
    // plug-in, so each change is traced from the status of the case before.
    int previous = 100;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.status);

        // Also drops the "cleanup" calls that the previous case made to empty the list.
        loginCalls->clear();
        log.clear();
        target().tryLogin ("call-1", "alice", loginFunction ("first"));
        target().completeImprint ("call-2", "alice", "imprint", loginFunction ("second"));
        target().tryLogin ("call-3", "bob", loginFunction ("other"));

        target().OnLoginStatusChange (c.status, "alice");

        EXPECT_TRUE (log.contains ("TRACE", "Plugin: Login status changed from " + juce::String (previous) + " [" +
                                                loginStatusName (previous) + "] to " + juce::String (c.status) + " [" +
                                                loginStatusName (c.status) + "]"));
        previous = c.status;

        // These statuses must leave the waiting logins alone, neither calling nor removing them.
        if (c.result == nullptr)
        {
            EXPECT_TRUE (loginCalls->empty());
            target().notifyLoginState ("alice", "cleanup", ""); // drop them for the next case
        }
        else
        {
            const auto data = std::to_string (c.status);
            EXPECT_EQ (loginsReceived(), (Calls { "first(" + std::string (c.result) + ", " + data + ")",
                                                  "second(" + std::string (c.result) + ", " + data + ")" }));
            EXPECT_TRUE (log.contains ("TRACE", c.logLine));
            EXPECT_TRUE (log.contains ("TRACE", "Plugin: login callbacks before notify: 3"));
            EXPECT_TRUE (log.contains ("TRACE", "Plugin: login callbacks left: 1"));
            EXPECT_EQ (log.count ("TRACE", "Plugin: Calling login callback with login id: alice"), 2);
        }

        // Bob's login survives both branches; left waiting, it would make the next case count 4
        // instead of 3.
        target().notifyLoginState ("bob", "cleanup", "");
    }
}

TEST_F (PageCallbackTest, LoginCallbacksRunAsFunctionsWithThemselvesAsReceiver)
{
    auto* function = new LoginFunction ("f", loginCalls);
    const juce::var keptAlive (function); // the plug-in lets go of it once called
    target().tryLogin ("call-1", "carol", keptAlive);
    target().OnLoginStatusChange (LoginStatus::loggedIn, "carol");

    // The receiver travels as argument 0 of "call". LoginFunction compares it with itself and
    // records only the arguments after it, which is why the text below shows just two.
    EXPECT_TRUE (function->receiverWasSelf);
    EXPECT_EQ (loginsReceived(), Calls { "f(SUCCESS, 2)" });
}

TEST_F (PageCallbackTest, ExternalLoginRequestAsksForAnImprintAndClearsThePendingLogins)
{
    target().tryLogin ("call-1", "dave", loginFunction ("login"));
    // The accented letter is one character but two bytes in UTF-8, so the four characters are
    // logged as five bytes, ending in c3 a9.
    target().OnExternalLoginRequest ("dave", juce::String::fromUTF8 ("dat\xc3\xa9"));

    EXPECT_EQ (loginsReceived(), Calls { "login(NEED_IMPRINT, dat\xc3\xa9)" });
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: External Login request for dave"));
    // The data is logged as the bytes of its 8-bit (UTF-8) form.
    EXPECT_TRUE (
        log.contains ("TRACE", juce::String::fromUTF8 ("Plugin: Notifying login state change for: dave method: "
                                                       "NEED_IMPRINT data: 64 61 74 c3 a9")));

    // None is left for the login result ...
    loginCalls->clear();
    target().OnLoginStatusChange (LoginStatus::loggedIn, "dave");
    EXPECT_TRUE (loginCalls->empty());
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: login callbacks before notify: 0"));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: login callbacks left: 0"));

    // ... until the page completes the imprint, which waits anew.
    target().completeImprint ("call-2", "dave", "imprint", loginFunction ("imprint"));
    target().OnLoginStatusChange (LoginStatus::loggedIn, "dave");
    EXPECT_EQ (loginsReceived(), Calls { "imprint(SUCCESS, 2)" });
}

TEST_F (PageCallbackTest, LoginIdsMatchExactly)
{
    // The ids differ only in case, so the result for "erin" must leave "Erin" waiting: one login
    // left.
    target().tryLogin ("call-1", "Erin", loginFunction ("upper"));
    target().tryLogin ("call-2", "erin", loginFunction ("lower"));
    target().OnLoginStatusChange (LoginStatus::loggedIn, "erin");

    EXPECT_EQ (loginsReceived(), Calls { "lower(SUCCESS, 2)" });
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: login callbacks left: 1"));
}

TEST_F (PageCallbackTest, LoginIdsWithBracketsMatchTheFormTheRuntimeEchoes)
{
    // The request carries each "]" as U+FF3D; the runtime echoes that form (or, turned back, the page's).
    const auto standIn = juce::String::charToString (0xff3d);

    target().tryLogin ("c1", "al]ice", loginFunction ("alice"));
    target().tryLogin ("c2", "bob[1]", loginFunction ("bob"));
    target().tryLogin ("c3", "carol]", loginFunction ("carol"));
    target().completeImprint ("c4", "d]", "print", loginFunction ("dave"));

    target().OnLoginStatusChange (LoginStatus::loggedIn, "al" + standIn + "ice");
    target().OnLoginStatusChange (LoginStatus::loginFailed, "bob[1" + standIn);
    target().OnLoginStatusChange (LoginStatus::loggedIn, "carol]");
    target().OnExternalLoginRequest ("d" + standIn, "more");

    EXPECT_EQ (loginsReceived(),
               (Calls { "alice(SUCCESS, 2)", "bob(FAILED, 4)", "carol(SUCCESS, 2)", "dave(NEED_IMPRINT, more)" }));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: login callbacks left: 0"));

    // Other ids stay apart: the stand-in itself is no wildcard.
    target().tryLogin ("c5", "e]", loginFunction ("erin"));
    // Still 4 calls: "e[" is a different id, so the login for "e]" goes on waiting.
    target().OnLoginStatusChange (LoginStatus::loggedIn, "e[");
    EXPECT_EQ (loginsReceived().size(), 4u);
}

TEST_F (PageCallbackTest, ALoginCallbackMayReleaseItsPlugin)
{
    // The page goes away from inside the first of two callbacks of one login id.
    auto leaving = juce::var (new juce::DynamicObject());
    // The handle is captured rather than the plug-in, so that release() also clears the pointer
    // TearDown will look at.
    auto* holder = plugin.get();

    // The plug-in is handed back while its own OnLoginStatusChange is still running, so that
    // method cannot count on its members or waiting list once a callback returns. The local var
    // keeps this function object alive through the call.
    leaving.getDynamicObject()->setMethod ("call",
                                           [holder] (const juce::var::NativeFunctionArgs&)
                                           {
                                               holder->release();
                                               return juce::var();
                                           });

    target().tryLogin ("call-1", "gina", leaving);
    target().tryLogin ("call-2", "gina", loginFunction ("after"));
    target().OnLoginStatusChange (LoginStatus::loggedIn, "gina");

    // From here target() must not be used.
    EXPECT_EQ (plugin->plugin, nullptr);
    EXPECT_TRUE (loginCalls->empty()) << "a released plug-in's remaining callbacks are dropped with it";
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
}

TEST_F (PageCallbackTest, ALoginCallbackMayLogInAgainFromInsideItsCall)
{
    auto relogin = juce::var (new juce::DynamicObject());
    VelmoWebPlugin* owner = &target();
    auto again = loginFunction ("again");

    // The new login is added under the same id while the results for that id are being delivered.
    // It must neither be answered by the failure in progress nor be removed along with the
    // answered one.
    relogin.getDynamicObject()->setMethod ("call",
                                           [owner, again] (const juce::var::NativeFunctionArgs&)
                                           {
                                               owner->tryLogin ("call-2", "frank", again);
                                               return juce::var();
                                           });

    target().tryLogin ("call-1", "frank", relogin);
    target().OnLoginStatusChange (LoginStatus::loginFailed, "frank");
    // relogin records nothing itself, so an entry here would mean that "again" had received the
    // old failure.
    EXPECT_TRUE (loginCalls->empty());

    target().OnLoginStatusChange (LoginStatus::loggedIn, "frank");
    EXPECT_EQ (loginsReceived(), Calls { "again(SUCCESS, 2)" });
}
