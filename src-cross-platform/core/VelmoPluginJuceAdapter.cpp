/*
 * Gives a page's script its methods and carries the calls on to the plug-in object or to the
 * QuarnClientAPI instance. The constructor registers five methods and PublishAPI adds the rest,
 * which a page cannot call before that. Calls pass through the wrapper built in addMethod, which
 * keeps this object alive, stops exceptions and answers with an empty var once detachPlugin has
 * cleared the pointer. A method then checks its argument count where it needs one, converts
 * arguments to text, logs the call and forwards it.
 */
#include "core/VelmoPluginJuceAdapter.h"

#include "client/QuarnClientAPI.h"
#include "client/TimerService.h"
#include "core/HostBoundary.h"
#include "core/ScriptValueConversion.h"
#include "core/VelmoWebPlugin.h"
#include "diagnostics/Log.h"
#include "protocol/StatusCodes.h"

namespace
{
using Args = juce::var::NativeFunctionArgs;

/** The text of argument i as the page's own String() gives it, or empty text when there is no such argument. */
juce::String text (const Args& args, int index)
{
    // hangUp checks no count and relies on this test to keep it from reading past the argument
    // array.
    return index < args.numArguments ? ScriptValueConversion::text (args.arguments[index]) : juce::String();
}

QuarnClientAPI& client()
{
    return *QuarnClientAPI::GetInstance();
}

// Gives a bare pointer, so a caller must start its log line with a juce::String: "+" between two
// char pointers does not compile.
const char* digit (bool value)
{
    return value ? "1" : "0";
}
} // namespace

VelmoPluginJuceAdapter::VelmoPluginJuceAdapter (VelmoWebPlugin& owner)
    : plugin (&owner)
{
    HY_LOG_TRACE ("Expose javascript functions");

    addMethod ("setup", &VelmoPluginJuceAdapter::setup);
    addMethod ("log", &VelmoPluginJuceAdapter::log);
    addMethod ("heartBeat", &VelmoPluginJuceAdapter::heartBeat);
    addMethod ("shutdownRuntime", &VelmoPluginJuceAdapter::shutdownRuntime);
    // The page's name for this method differs from the C++ one: log lines say stopRuntime(), while
    // the wrong-count message sent to the page says cancel().
    addMethod ("stopRuntime", &VelmoPluginJuceAdapter::cancel);
}

VelmoPluginJuceAdapter::~VelmoPluginJuceAdapter() = default;

// Adds to the methods registered by the constructor and removes none. A second call is harmless to
// the set, since setMethod stores by name and each entry is replaced by an equal one.
void VelmoPluginJuceAdapter::PublishAPI()
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("JSAPI: publishing API");

    addMethod ("tryLogin", &VelmoPluginJuceAdapter::tryLogin);
    addMethod ("logout", &VelmoPluginJuceAdapter::logout);
    addMethod ("completeImprint", &VelmoPluginJuceAdapter::completeImprint);
    addMethod ("startCall", &VelmoPluginJuceAdapter::startCall);
    addMethod ("answerCall", &VelmoPluginJuceAdapter::answerCall);
    addMethod ("answeredCall", &VelmoPluginJuceAdapter::answeredCall);
    addMethod ("awaitCall", &VelmoPluginJuceAdapter::awaitCall);
    addMethod ("hangUp", &VelmoPluginJuceAdapter::hangUp);
    addMethod ("isLoggedIn", &VelmoPluginJuceAdapter::isLoggedIn);
    addMethod ("isInCall", &VelmoPluginJuceAdapter::isInCall);
    addMethod ("isRingingIn", &VelmoPluginJuceAdapter::isRingingIn);
    addMethod ("isRingingOut", &VelmoPluginJuceAdapter::isRingingOut);
    addMethod ("getVersion", &VelmoPluginJuceAdapter::getVersion);
    addMethod ("getNodeInfo", &VelmoPluginJuceAdapter::getNodeInfo);
}

// This object is reference counted, so a page can hold it longer than the plug-in lives. The
// methods use the pointer without testing it; the test in addMethod's wrapper is what keeps them
// from running after this call.
void VelmoPluginJuceAdapter::detachPlugin() noexcept
{
    plugin = nullptr;
}

void VelmoPluginJuceAdapter::addMethod (const char* name, Method method)
{
    // A host wrapper may call in after the plug-in object has gone: then there is nobody to act for.
    // The page may release the plug-in (and with it a reference to this object) during the call, so
    // the call holds one of its own, and a method takes copies of what it needs from the plug-in.
    // A method that fails (a failed allocation) gives the page nothing instead of throwing into its host.
    setMethod (name,
               [this, method, entry = "JSAPI: " + juce::String (name) + "()"] (const Args& args) -> juce::var
               {
                   const juce::DynamicObject::Ptr keepAlive (this);

                   // The reference is taken outside guard() because entry belongs to the lambda,
                   // which this object stores: if the page lets go of the object during the call,
                   // the name is still there for the error line. The pointer test runs once,
                   // before the method starts, so it does not cover a detach in the middle of a
                   // call.
                   return HostBoundary::guard (entry.toRawUTF8(), juce::var(),
                                               [&]
                                               { return plugin != nullptr ? (this->*method) (args) : juce::var(); });
               });
}

bool VelmoPluginJuceAdapter::pageMayActOnRuntime (const char* method)
{
    // The runtime is the user's, shared by every page: only a page that setup would accept may end
    // it or cancel its work, whether or not it has called setup.
    if (plugin->IsAllowedDomain())
        return true;

    // The refusal goes to the log alone: no error callback is made, and the callers return an
    // empty var.
    HY_LOG_ERROR ("JSAPI: " + juce::String (method) + "() refused: the page is not on the whitelist");
    return false;
}

// Callers log their own error line first and return an empty var right after this, so the runtime
// is not asked to act on an incomplete call.
void VelmoPluginJuceAdapter::reportWrongCount (const char* message)
{
    plugin->OnError (ErrorCode::wrongApiCall, message);
}

//==============================================================================
juce::var VelmoPluginJuceAdapter::setup (const Args& args)
{
    HY_SCOPE_TRACE;

    if (args.numArguments < 2)
    {
        HY_LOG_ERROR ("JSAPI: setup(): Invalid number of parameters");
        reportWrongCount ("Invalid number of parameters passed to setup()");
        return {};
    }

    const auto first = text (args, 0);
    // The third value counts only in a call with exactly three arguments: setup(a, b) and setup(a,
    // b, c, d) both pass empty text to Initialize.
    const auto third = args.numArguments == 3 ? text (args, 2) : juce::String();
    const auto id = plugin->getPluginId();

    HY_LOG_TRACE ("JSAPI: setup(" + first + "," + third + "," + id + ")");

    // One copy serves the three lines below, so they show the result of a single getCounters()
    // call.
    const auto counters = TimerService::getCounters();
    HY_LOG_TRACE ("JSAPI: Timer ticks " + juce::String (counters.ticks));
    HY_LOG_TRACE ("JSAPI: Timer events " + juce::String (counters.events));
    HY_LOG_TRACE ("JSAPI: Timer state " + juce::String (counters.state));

    // Stored before initialising, so that the errors Initialize reports reach the new callbacks.
    plugin->setJavascriptObjectFromBrowser (args.arguments[1]);

    return plugin->Initialize (first, third);
}

juce::var VelmoPluginJuceAdapter::log (const Args& args)
{
    HY_SCOPE_TRACE;

    // Only the first argument is written. A call without arguments writes no such line and is not
    // reported as an error.
    if (args.numArguments > 0)
        HY_LOG_TRACE ("JSAPI: log(" + text (args, 0) + ")");

    return {};
}

juce::var VelmoPluginJuceAdapter::heartBeat (const Args&)
{
    HY_SCOPE_TRACE;

    // The value is fetched once and used for both the log line and the answer, so the page and the
    // log show the same number.
    const auto counter = plugin->advanceHeartBeat();
    HY_LOG_TRACE ("JSAPI: heartBeat(" + juce::String (counter) + ")");
    return counter;
}

juce::var VelmoPluginJuceAdapter::shutdownRuntime (const Args& args)
{
    HY_SCOPE_TRACE;

    if (! pageMayActOnRuntime ("shutdownRuntime"))
        return {};

    // The count is tested first, so arguments[0] is not read when the page passes nothing; force
    // is then false, as it is for NaN.
    const auto force = args.numArguments > 0 && ScriptValueConversion::flag (args.arguments[0]);
    HY_LOG_TRACE (juce::String ("JSAPI: shutdownRuntime(") + digit (force) + ")");
    // A copy of the id is taken before the client is called, so nothing is read from the plug-in
    // once the request is under way.
    const auto id = plugin->getPluginId();
    client().ForceQuitServer (force, id);
    return {};
}

juce::var VelmoPluginJuceAdapter::cancel (const Args& args)
{
    HY_SCOPE_TRACE;

    // This comes before the count check, so a refused page gets no wrong-count report, however
    // many arguments it passed.
    if (! pageMayActOnRuntime ("stopRuntime"))
        return {};

    if (args.numArguments < 2)
    {
        HY_LOG_ERROR ("JSAPI: stopRuntime(): Invalid number of parameters");
        reportWrongCount ("Invalid number of parameters passed to cancel()!");
        return {};
    }

    const auto a0 = text (args, 0), a1 = text (args, 1);
    const auto id = plugin->getPluginId();

    HY_LOG_TRACE ("JSAPI: stopRuntime(" + a0 + ", " + a1 + ", " + id + ")");
    client().Cancel (a0, a1, id);
    return {};
}

//==============================================================================
juce::var VelmoPluginJuceAdapter::tryLogin (const Args& args)
{
    HY_SCOPE_TRACE;

    if (args.numArguments < 3)
    {
        HY_LOG_ERROR ("JSAPI: tryLogin(): Invalid number of parameters");
        reportWrongCount ("Invalid number of parameters passed to tryLogin()");
        return {};
    }

    const auto a0 = text (args, 0), a1 = text (args, 1);

    HY_LOG_TRACE ("JSAPI: tryLogin(" + a0 + ", " + a1 + ", " + plugin->getPluginId() + ")");
    // The third argument goes on as the script value itself; turning it into text, as is done with
    // the first two, would lose an object the page passed.
    plugin->tryLogin (a0, a1, args.arguments[2]);
    return {};
}

juce::var VelmoPluginJuceAdapter::logout (const Args&)
{
    HY_SCOPE_TRACE;

    HY_LOG_TRACE ("JSAPI: logout()");
    // No plug-in id goes with this request, unlike AnswerCall or EndCall.
    client().Logout();
    return {};
}

juce::var VelmoPluginJuceAdapter::completeImprint (const Args& args)
{
    HY_SCOPE_TRACE;

    if (args.numArguments < 4)
    {
        HY_LOG_ERROR ("JSAPI: completeImprint(): Invalid number of parameters");
        reportWrongCount ("Invalid number of parameters passed to completeImprint()");
        return {};
    }

    const auto a0 = text (args, 0), a1 = text (args, 1), a2 = text (args, 2);

    // a2 and the fourth argument are passed on below but do not appear in this line, so the log
    // does not show the whole call.
    HY_LOG_TRACE ("JSAPI: completeImprint(" + a0 + ", " + a1 + ", " + plugin->getPluginId() + ")");
    plugin->completeImprint (a0, a1, a2, args.arguments[3]);
    return {};
}

juce::var VelmoPluginJuceAdapter::startCall (const Args& args)
{
    HY_SCOPE_TRACE;

    const auto count = args.numArguments;
    const auto id = plugin->getPluginId();

    // The argument count alone selects the form, and three must be handled before the "fewer than
    // five" test below, which would otherwise refuse it.
    if (count == 3)
    {
        // The public-telephone form: a number to dial rather than a peer.
        const auto a0 = text (args, 0), a1 = text (args, 1), a2 = text (args, 2);

        HY_LOG_TRACE ("JSAPI: PSTN startCall(" + a0 + ", " + a1 + ", " + a2 + ", " + id + " )");
        // The three empty values stand where the longer form passes a3, a4 and a5, so both forms
        // use the same client request.
        const auto answer = client().StartCall (a0, a1, a2, {}, {}, {}, id);
        HY_LOG_TRACE ("JSAPI: PSTN startCall() =" + answer);
        return answer;
    }

    // Counts of 0, 1, 2 and 4 end here.
    if (count < 5)
    {
        HY_LOG_ERROR ("JSAPI: startCall(): Invalid number of parameters");
        reportWrongCount ("Invalid number of parameters passed to startCall()");
        return {};
    }

    const auto a0 = text (args, 0), a1 = text (args, 1), a2 = text (args, 2), a3 = text (args, 3), a4 = text (args, 4);
    // The sixth value is optional: five arguments leave it empty, and so do seven or more, since
    // only a count of exactly six fills it.
    const auto a5 = count == 6 ? text (args, 5) : juce::String();

    HY_LOG_TRACE ("JSAPI: startCall(" + a0 + ", " + a1 + ", " + a2 + ", " + a3 + ", " + a4 + ", " + a5 + ", " + id +
                  " )");
    const auto answer = client().StartCall (a0, a1, a2, a3, a4, a5, id);
    HY_LOG_TRACE ("JSAPI: startCall() =" + answer);
    return answer;
}

juce::var VelmoPluginJuceAdapter::answerCall (const Args& args)
{
    HY_SCOPE_TRACE;

    if (args.numArguments < 2)
    {
        HY_LOG_ERROR ("JSAPI: answerCall(): Invalid number of parameters");
        reportWrongCount ("Invalid number of parameters passed to answerCall()");
        return {};
    }

    // Arguments beyond the second are ignored; the check above sets only a lower limit.
    const auto a0 = text (args, 0), a1 = text (args, 1);
    const auto id = plugin->getPluginId();

    HY_LOG_TRACE ("JSAPI: answerCall(" + a0 + ", " + a1 + ", " + id + ")");
    client().AnswerCall (a0, a1, id);
    return {};
}

juce::var VelmoPluginJuceAdapter::answeredCall (const Args& args)
{
    HY_SCOPE_TRACE;

    if (args.numArguments < 1)
    {
        HY_LOG_ERROR ("JSAPI: answeredCall(): Invalid number of parameters");
        reportWrongCount ("Invalid number of parameters passed to answeredCall()");
        return {};
    }

    const auto a0 = text (args, 0);
    const auto id = plugin->getPluginId();

    HY_LOG_TRACE ("JSAPI: answeredCall(" + a0 + ", " + id + ")");
    client().AnsweredCall (a0, id);
    return {};
}

juce::var VelmoPluginJuceAdapter::awaitCall (const Args& args)
{
    HY_SCOPE_TRACE;

    if (args.numArguments < 4)
    {
        HY_LOG_ERROR ("JSAPI: awaitCall(): Invalid number of parameters");
        reportWrongCount ("Invalid number of parameters passed to awaitCall()");
        return {};
    }

    const auto a0 = text (args, 0), a1 = text (args, 1), a2 = text (args, 2);
    // At least four arguments are certain here. A call with exactly four fills a3; a longer one
    // leaves it empty.
    const auto a3 = args.numArguments == 4 ? text (args, 3) : juce::String();
    const auto id = plugin->getPluginId();

    HY_LOG_TRACE ("JSAPI: awaitCall (" + a0 + ", " + a1 + ", " + a2 + ", " + a3 + ", " + id + ")");
    const auto answer = client().AwaitCall (a0, a1, a2, a3, id);
    HY_LOG_TRACE ("JSAPI: awaitCall()=" + answer);
    return answer;
}

juce::var VelmoPluginJuceAdapter::hangUp (const Args& args)
{
    HY_SCOPE_TRACE;

    // Missing arguments become empty text, so hangUp() without arguments still sends EndCall, with
    // two empty values and the id, and no error is reported.
    const auto a0 = text (args, 0), a1 = text (args, 1);
    const auto id = plugin->getPluginId();

    HY_LOG_TRACE ("JSAPI: hangUp(" + a0 + ", " + a1 + ", " + id + ")");
    client().EndCall (a0, a1, id);
    return {};
}

juce::var VelmoPluginJuceAdapter::isLoggedIn (const Args&)
{
    HY_SCOPE_TRACE;

    const auto answer = client().IsLoggedIn();
    HY_LOG_TRACE (juce::String ("JSAPI: isLoggedIn()= ") + digit (answer));
    return answer;
}

juce::var VelmoPluginJuceAdapter::isInCall (const Args&)
{
    HY_SCOPE_TRACE;

    // The answer is text, not a flag as in isLoggedIn, so it is compared with "0" below; an empty
    // answer would reach the page as empty text.
    const auto answer = client().IsInCall();
    HY_LOG_TRACE ("JSAPI: isInCall()= " + answer);

    // "0" means no call; the page then sees undefined, while any other answer is passed on as text.
    if (answer == "0")
        return {};

    return answer;
}

juce::var VelmoPluginJuceAdapter::isRingingIn (const Args&)
{
    HY_SCOPE_TRACE;

    const auto answer = client().IsRingingIn();
    HY_LOG_TRACE (juce::String ("JSAPI: isRingingIn()= ") + digit (answer));
    return answer;
}

juce::var VelmoPluginJuceAdapter::isRingingOut (const Args&)
{
    HY_SCOPE_TRACE;

    const auto answer = client().IsRingingOut();
    HY_LOG_TRACE (juce::String ("JSAPI: isRingingOut()= ") + digit (answer));
    return answer;
}

juce::var VelmoPluginJuceAdapter::getVersion (const Args&)
{
    HY_SCOPE_TRACE;

    juce::String answer;
    // The client fills answer through its parameter. If it writes nothing, the page gets an empty
    // string, not undefined.
    client().GetVersion (answer);
    HY_LOG_TRACE ("JSAPI: getVersion()= " + answer);
    return answer;
}

juce::var VelmoPluginJuceAdapter::getNodeInfo (const Args&)
{
    HY_SCOPE_TRACE;

    juce::String answer;
    // Filled by the client in the same way as in getVersion, with empty text as the starting
    // value.
    client().GetNodeInfo (answer);
    HY_LOG_TRACE ("JSAPI: getNodeInfo()= " + answer);
    return answer;
}
