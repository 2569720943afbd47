/*
 * Simulates a calling node: it parses request texts, applies them to one login and at most one
 * call, answers them and broadcasts the events that follow. A request passes through
 * requestReceived, parseRequest, act and sendCompletion, then remember files its answer by
 * transaction id. State changes that take time go through later(), whose tasks run on the
 * scheduler and take stateLock themselves when they touch the state. Each call step carries the
 * callGeneration it was scheduled under; beginCall and endCall raise that number, so steps of an
 * ended call do nothing.
 */
#include "CallSimulator.h"
#include "RuntimePlatform.h"
#include "diagnostics/Log.h"
#include "protocol/MessageFields.h"
#include "protocol/StatusCodes.h"

namespace
{
constexpr int maximumFields = 64;
constexpr size_t maximumRememberedAnswers = 4096;
constexpr int maximumReceivedTexts = 20000;
// The caller when AwaitCall asks for a call, and when simulateIncomingCall is given no peer.
constexpr const char* simulatedPeer = "simulated-peer";
constexpr const char* imprintData = "imprint required";

// Answers carry yes and no as upper-case text, unlike the "true" and "false" that parseRequest
// stores for bool fields.
const juce::String yesNo (bool value)
{
    return value ? "TRUE" : "FALSE";
}

/** The type name of the field starting at the cursor ("" when there is none). */
juce::String fieldTypeAt (const juce::String& parameters, int cursor)
{
    if (cursor < 0 || parameters[cursor] != '[')
        return {};

    // A field opens with its type, so with the cursor on the "[" of "[bool:" this yields "bool".
    // Without a colon the type stays empty and parseRequest refuses the text.
    const auto colon = parameters.indexOfChar (cursor, ':');
    return colon < 0 ? juce::String() : parameters.substring (cursor + 1, colon);
}

/** A text as a field value can carry it: "]" would end the value, "%|%" split a list. */
juce::String carriable (const juce::String& text)
{
    return text.replace ("]", "_").replace ("%|%", "%_%");
}

// Keeps log lines short: a text of 201 characters or more is cut to its first 200 and "...".
juce::String abbreviated (const juce::String& text)
{
    return text.length() <= 200 ? text : text.substring (0, 200) + "...";
}
} // namespace

// Negative delays count as zero. The quality interval is kept as given, because zero or less means
// no quality reports.
CallSimulator::CallSimulator (Output& o, const Settings& settings)
    : output (o)
    , eventDelayMs (juce::jmax (0, settings.eventDelayMs))
    , qualityIntervalMs (settings.qualityIntervalMs)
    , answerDelayMs (juce::jmax (0, settings.answerDelayMs))
    , neverAnswer (settings.neverAnswer)
    , loggingToken (settings.loggingToken)
{
}

CallSimulator::~CallSimulator()
{
    // Members are destroyed in reverse order of declaration, so the scheduler outlives the lock
    // and the state its tasks use. It has to be stopped here, while they still exist.
    stop();
}

void CallSimulator::start()
{
    scheduler.start();
}

void CallSimulator::stop()
{
    scheduler.stop();
}

//==============================================================================
void CallSimulator::requestReceived (int sessionId, const juce::String& text)
{
    Request request;
    // Parsing touches no shared state, so it can run before the lock is taken.
    const auto isRequest = parseRequest (text, request);
    bool repeated = false, quit = false;

    {
        // Recording, deciding and (without a delay) answering happen under one lock: a request seen in
        // the received list has been dealt with, a settings change applies to the requests after it,
        // and an answer leaves before the events its request scheduled.
        const juce::ScopedLock sl (stateLock);

        // Drops the oldest tenth in one go: at 20000 texts 2000 leave, and the next 2000 requests
        // need no removal.
        if (received.size() >= maximumReceivedTexts)
            received.removeRange (0, maximumReceivedTexts / 10);

        // Added before the request check, so texts that turn out to be no request are listed too.
        received.add (text);

        if (isRequest)
        {
            juce::String completion;
            const auto found = answered.find (request.xid);

            // The stored text goes out unchanged. A resent StartCall gets its "call-1" again,
            // where acting on it a second time would find the call in place and answer "0".
            if (found != answered.end())
            {
                completion = found->second;
                repeated = true;
            }
            else
            {
                const auto reply = act (request);
                completion = completionText (request.xid, reply.status, reply.results);
                quit = reply.quitAfterAnswer;
            }

            sendCompletion (sessionId, completion);

            // Remembered once the answer is on its way (the lock is still held): the caller waits for it.
            if (! repeated)
                remember (request.xid, completion);

            // Only act() sets quit, so a repeated ForceQuitServer is answered without asking to
            // quit again. The quit waits as long as the answer does, and it is scheduled even when
            // answers are switched off.
            if (quit)
                scheduler.schedule (answerDelayMs, [this] { output.quitRequested(); });
        }
    }

    // Logging happens after the lock is released, so writing the log does not hold up other
    // requests or scheduled events.
    if (! isRequest)
    {
        HY_LOG_ERROR ("Runtime: refused a text from client " + juce::String (sessionId) +
                      " that is no request: " + abbreviated (text));
        return;
    }

    HY_LOG_DEBUG ("Runtime: " + request.method + " " + request.xid + " from " + request.leadingToken +
                  " on connection " + juce::String (sessionId) +
                  (repeated ? " (seen before: answered again, not acted on)" : ""));
}

// Splits the text into method and fields and takes the last field as transaction id. False means
// the text is refused without an answer, and the request may then be partly filled.
bool CallSimulator::parseRequest (const juce::String& text, Request& request)
{
    juce::String parameters;
    splitRequestText (text, request.leadingToken, request.method, parameters);

    // Even a request without arguments carries its transaction id, so empty parameters cannot be a
    // request.
    if (request.method.isEmpty() || parameters.isEmpty())
        return false;

    int cursor = 0;

    // The readers move the cursor to the next field and make it negative after the last one, which
    // ends the loop.
    for (int i = 0; cursor >= 0; ++i)
    {
        // Reached only when another field follows the 64th: 64 fields pass, 65 are refused.
        if (i == maximumFields)
            return false;

        // The type picks the reader, and types other than string and bool refuse the whole text.
        // Bools are stored as text so that all arguments sit in one array.
        const auto type = fieldTypeAt (parameters, cursor);
        const auto before = cursor;

        if (type == "string")
            request.fields.add (readStringField (cursor, parameters));
        else if (type == "bool")
            request.fields.add (readBoolField (cursor, parameters) ? "true" : "false");
        else
            return false;

        // A field without its closing "]" sends the reader back to the first field: no request.
        if (cursor >= 0 && cursor <= before)
            return false;
    }

    // The loop has added at least one field by now, so the last index is valid.
    request.xid = request.fields[request.fields.size() - 1];

    if (request.xid.isEmpty())
        return false;

    // For a method that sends no plug-in id this is simply its last argument. That does no harm,
    // as only Setup and DestroyClient read pluginId.
    if (request.fields.size() >= 2)
        request.pluginId = request.fields[request.fields.size() - 2];

    return true;
}

void CallSimulator::sendCompletion (int sessionId, const juce::String& completion)
{
    // The request has still been acted on and its answer is still remembered, so a resend after
    // answers are switched back on gets the stored result.
    if (neverAnswer)
        return;

    // Without a delay the answer is sent on the calling thread, under the caller's lock. Otherwise
    // the scheduler sends it later from its own copy of the text.
    if (answerDelayMs <= 0)
        output.sendTo (sessionId, completion);
    else
        scheduler.schedule (answerDelayMs, [this, sessionId, completion] { output.sendTo (sessionId, completion); });
}

void CallSimulator::remember (const juce::String& xid, const juce::String& completion)
{
    // Called only for ids not in the table, so map and queue hold the same ids, each once. A
    // repeat does not renew an id's place.
    answered[xid] = completion;
    answeredOrder.push_back (xid);

    // The 4097th answer pushes out the oldest. A request resent after that counts as new and is
    // acted on again.
    while (answeredOrder.size() > maximumRememberedAnswers)
    {
        answered.erase (answeredOrder.front());
        answeredOrder.pop_front();
    }
}

//==============================================================================
CallSimulator::Reply CallSimulator::act (const Request& r)
{
    // Page arguments come first; the plug-in id (where there is one) and the transaction id follow.
    auto argument = [&r] (int index) { return index < r.fields.size() - 1 ? r.fields[index] : juce::String(); };
    // Wraps a single result with status 0, for the methods that return a value at once.
    auto answer = [] (const juce::String& text)
    {
        Reply reply;
        reply.results.add (text);
        return reply;
    };

    const auto& m = r.method;

    if (m == "IsLoggedIn")
        return answer (yesNo (loggedIn));

    // Answers with the call id instead of yes or no. A call that is still ringing gives "0", just
    // like no call.
    if (m == "IsInCall")
        return answer (callStatus == CallStatus::inProgress ? callId : juce::String ("0"));

    if (m == "IsRingingIn")
        return answer (yesNo (callStatus == CallStatus::ringingIn));

    if (m == "IsRingingOut")
        return answer (yesNo (callStatus == CallStatus::ringingOut));

    if (m == "GetVersion")
        return answer (versionText);

    if (m == "GetNodeInfo")
        return answer ("HalcyraVideoCalling reference runtime " + juce::String (versionText) +
                       ", simulated node, process " + juce::String (RuntimePlatform::getProcessId()) +
                       ", logging token <" + carriable (loggingToken) + ">");

    // The id is returned at once, while the call's status changes arrive later as events.
    if (m == "StartCall")
        return answer (startOutgoingCall (argument (0)));

    if (m == "AwaitCall")
        return answer (awaitIncomingCall (simulatedPeer));

    // The remaining methods mostly answer with status 0 and no result, which says only that the
    // request was taken. Whether a login succeeded, for example, is told by a later event.
    Reply done;

    if (m == "TryLogin")
        tryLogin (argument (1));
    else if (m == "CompleteImprint")
        completeImprint (argument (1));
    else if (m == "Logout")
        logout();
    else if (m == "AnswerCall")
        answerCall();
    else if (m == "EndCall")
        endCall (false);
    else if (m == "Cancel")
        endCall (true);
    else if (m == "Setup")
        pluginIds.addIfNotAlreadyThere (r.pluginId);
    else if (m == "DestroyClient")
        pluginIds.removeString (r.pluginId);
    else if (m == "ForceQuitServer")
        done.quitAfterAnswer = true;
    else if (m == "SetHYData")
        hyData = argument (0);
    else if (m == "GetHYData")
        done.results.add (hyData);
    else if (m != "AnsweredCall" && m != "SendRoadBlock")
    {
        // AnsweredCall and SendRoadBlock do not get here: they are accepted without effect. Other
        // unknown names get status 1, and that answer is remembered like the rest.
        HY_LOG_ERROR ("Runtime: unknown request " + abbreviated (m));
        done.status = 1;
        done.results.add ("unknown request");
    }

    return done;
}

void CallSimulator::later (int steps, std::function<juce::String()> makeEvent)
{
    // With an event delay of 100 ms, step 3 runs 300 ms from now. makeEvent releases any lock it
    // took when it returns, so the broadcast happens without stateLock; an empty text means there
    // is nothing to send.
    scheduler.schedule (steps * eventDelayMs,
                        [this, makeEvent]
                        {
                            const auto text = makeEvent();

                            if (text.isNotEmpty())
                                output.broadcast (text);
                        });
}

void CallSimulator::tryLogin (const juce::String& login)
{
    // The outcome is decided when the event is due, against the login state of that moment, not
    // the state when the request came.
    later (1,
           [this, login]
           {
               const juce::ScopedLock sl (stateLock);

               // The order of the tests matters: "other-imprint" is refused here and
               // "fail-imprint" by the next test, before an imprint is considered. Logging in
               // again under the current name passes.
               if ((loggedIn && login != loginId) || login.startsWithIgnoreCase ("other"))
                   return loginStatusEvent (LoginStatus::loginFailAlreadyLoggedIn, login);

               if (login.startsWithIgnoreCase ("fail"))
                   return loginStatusEvent (LoginStatus::loginFailed, login);

               // The user is not logged in yet; the login waits in pendingImprints until
               // completeImprint names it. Someone already logged in under such a name skips this
               // and is confirmed again.
               if (! loggedIn && login.containsIgnoreCase ("imprint"))
               {
                   pendingImprints.addIfNotAlreadyThere (login);
                   juce::String event ("OnExternalLoginRequest");
                   appendStringField (event, login);
                   appendStringField (event, imprintData);
                   return event;
               }

               loggedIn = true;
               loginId = login;
               return loginStatusEvent (LoginStatus::loggedIn, login);
           });
}

void CallSimulator::completeImprint (const juce::String& login)
{
    later (1,
           [this, login]
           {
               const juce::ScopedLock sl (stateLock);

               // The login must be one that tryLogin left waiting. If another user is logged in
               // the attempt fails but the login stays pending, so it can be completed after a
               // logout.
               if (! pendingImprints.contains (login) || (loggedIn && login != loginId))
                   return loginStatusEvent (LoginStatus::loginFailed, login);

               pendingImprints.removeString (login);
               loggedIn = true;
               loginId = login;
               return loginStatusEvent (LoginStatus::loggedIn, login);
           });
}

void CallSimulator::logout()
{
    // Ends the call first, so its final status is scheduled ahead of the logout event. Without a
    // call this does nothing.
    endCall (false);

    later (1,
           [this]
           {
               const juce::ScopedLock sl (stateLock);
               // Read when the event runs, so it names whoever is logged in then; it is empty if
               // nobody is.
               const auto previous = loginId;
               loggedIn = false;
               loginId = {};
               return loginStatusEvent (LoginStatus::loggedOut, previous);
           });
}

juce::uint32 CallSimulator::beginCall (const juce::String& peer)
{
    // A non-empty callId marks the one call slot as taken right away, although the status stays 0
    // until the first step runs. Ids count up from "call-1" and are not reused.
    callId = "call-" + juce::String (++callsStarted);
    callPeer = peer;
    callStatus = 0;
    callAnswered = false;
    return ++callGeneration;
}

juce::String CallSimulator::startOutgoingCall (const juce::String& callee)
{
    if (callId.isNotEmpty())
        return "0";

    // All three steps are scheduled now, at one, two and three event delays. They share one
    // generation, so ending the call cancels whichever have not run.
    const auto generation = beginCall (callee);
    advanceCall (generation, 1, CallStatus::initializing);
    advanceCall (generation, 2, CallStatus::ringingOut);
    advanceCall (generation, 3, CallStatus::inProgress);
    return callId;
}

juce::String CallSimulator::awaitIncomingCall (const juce::String& peer)
{
    if (callId.isNotEmpty())
        return "0";

    const auto generation = beginCall (peer);
    advanceCall (generation, 1, CallStatus::ringingIn);
    return callId;
}

void CallSimulator::answerCall()
{
    // An answer counts only once the ringingIn step has run. callAnswered stops a second one sent
    // before the status changes, which would otherwise start a second chain of quality reports.
    if (callId.isEmpty() || callAnswered || callStatus != CallStatus::ringingIn)
        return;

    callAnswered = true;
    advanceCall (callGeneration, 1, CallStatus::inProgress);
}

void CallSimulator::endCall (bool cancel)
{
    if (callId.isEmpty())
        return;

    // Only a call in progress that is ended without cancel counts as finished; EndCall on a
    // ringing call reports canceled.
    const auto status =
        (! cancel && callStatus == CallStatus::inProgress) ? CallStatus::finished : CallStatus::canceled;
    // Built before the fields are cleared, and the task keeps its own copy. A new call may
    // therefore start before this event goes out without changing its id or peer.
    const auto event = callStatusEvent (status, callId, callPeer);

    // A new generation stops the steps and reports still scheduled for this call.
    ++callGeneration;
    callId = {};
    callPeer = {};
    callStatus = 0;
    later (1, [event] { return event; });
}

void CallSimulator::advanceCall (juce::uint32 generation, int steps, int status)
{
    later (steps,
           [this, generation, status]
           {
               const juce::ScopedLock sl (stateLock);

               // The call has ended or been replaced since this step was scheduled. The empty text
               // makes later() send nothing.
               if (generation != callGeneration)
                   return juce::String();

               callStatus = status;

               if (status == CallStatus::inProgress)
                   scheduleQualityReport (generation);

               return callStatusEvent (status, callId, callPeer);
           });
}

void CallSimulator::scheduleQualityReport (juce::uint32 generation)
{
    if (qualityIntervalMs <= 0)
        return;

    // Each report schedules the next, so one chain runs per call in progress. It ends at the first
    // report that finds another generation or status.
    scheduler.schedule (qualityIntervalMs,
                        [this, generation]
                        {
                            juce::String event;

                            {
                                const juce::ScopedLock sl (stateLock);

                                if (generation != callGeneration || callStatus != CallStatus::inProgress)
                                    return;

                                // Counts across all calls and is not reset. The rtt follows it:
                                // report 1 gives 31 ms, report 19 gives 49 ms and report 20 is
                                // back at 30 ms.
                                ++qualityReports;
                                event = "OnCallQuality";
                                appendStringField (event, callId);
                                appendStringField (event,
                                                   "quality=good rtt=" + juce::String (30 + qualityReports % 20) +
                                                       "ms loss=0.0% report=" + juce::String (qualityReports));
                                scheduleQualityReport (generation);
                            }

                            // Sent after the lock is released, so a slow client does not block
                            // requests.
                            output.broadcast (event);
                        });
}

//==============================================================================
juce::StringArray CallSimulator::getReceivedRequests() const
{
    const juce::ScopedLock sl (stateLock);
    return received;
}

void CallSimulator::clearReceivedRequests()
{
    const juce::ScopedLock sl (stateLock);
    received.clear();
}

void CallSimulator::setAnswerDelay (int milliseconds)
{
    // Waits for a request being handled, so that its answer and its quit use the same delay.
    const juce::ScopedLock sl (stateLock);
    answerDelayMs = juce::jmax (0, milliseconds);
}

void CallSimulator::setNeverAnswer (bool shouldNeverAnswer)
{
    const juce::ScopedLock sl (stateLock);
    neverAnswer = shouldNeverAnswer;
}

juce::String CallSimulator::describeState() const
{
    const juce::ScopedLock sl (stateLock);
    // Before any request this reads "login=- loggedIn=0 call=0 status=0 calls=0 plugins=0".
    return "login=" + (loggedIn ? loginId : juce::String ("-")) + " loggedIn=" + juce::String (loggedIn ? 1 : 0) +
           " call=" + (callId.isEmpty() ? juce::String ("0") : callId) + " status=" + juce::String (callStatus) +
           " calls=" + juce::String (callsStarted) + " plugins=" + juce::String (pluginIds.size());
}

juce::StringArray CallSimulator::getPluginIds() const
{
    const juce::ScopedLock sl (stateLock);
    return pluginIds;
}

juce::String CallSimulator::simulateIncomingCall (const juce::String& peer)
{
    // awaitIncomingCall expects the lock to be held, and this is called from outside the request
    // path. Its "0" for a call already in place becomes an empty string here.
    const juce::ScopedLock sl (stateLock);
    const auto id = awaitIncomingCall (peer.isEmpty() ? juce::String (simulatedPeer) : peer);
    return id == "0" ? juce::String() : id;
}

//==============================================================================
juce::String CallSimulator::completionText (const juce::String& xid, juce::uint32 status,
                                            const juce::StringArray& results)
{
    // The field order is part of the message: transaction id, status, then the list of results.
    juce::String text ("CallCompleted");
    appendStringField (text, xid);
    appendUIntField (text, status);
    appendStringVectField (text, results);
    return text;
}

juce::String CallSimulator::loginStatusEvent (int status, const juce::String& login)
{
    juce::String text ("OnLoginStatusChange");
    appendUIntField (text, (juce::uint32)status);
    appendStringField (text, login);
    return text;
}

juce::String CallSimulator::callStatusEvent (int status, const juce::String& id, const juce::String& data)
{
    // The events built here pass the other party's name as data.
    juce::String text ("OnCallStatusChange");
    appendUIntField (text, (juce::uint32)status);
    appendStringField (text, id);
    appendStringField (text, data);
    return text;
}
