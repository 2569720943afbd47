// The reference runtime as a real process, driven through its protocol port by a client built like the
// plug-in's end (FramedSocket + MessageCodec over the published key) and through its control port.

#include "ProtocolTestClient.h"
#include "RuntimeProcess.h"
#include "protocol/StatusCodes.h"

#include <gtest/gtest.h>

#if ! JUCE_WINDOWS
#include <csignal>
#include <sys/stat.h>
#endif

namespace
{
// Upper bound in milliseconds for a wait. The polling loops here stop as soon as their condition
// holds, so a long bound costs time only when something fails.
constexpr int waitMs = 20000;

/** Short delays and no quality reports, so event sequences come quickly and stay exact. */
juce::StringArray quickRuntime (juce::StringArray more = {})
{
    // The defaults come first and the caller's arguments after them.
    // CallsGoThroughTheStatusesAPageReactsTo relies on this order: it passes --quality-interval-ms
    // a second time with 10, and that later value has to win over the 0 given here.
    juce::StringArray arguments ({ "--event-delay-ms", "5", "--quality-interval-ms", "0" });
    arguments.addArray (more);
    return arguments;
}

// Makes a fresh key for each run, so a test can't read a line that another runtime published. The
// mask keeps the low 47 bits, which makes the number non-negative: the text is digits only,
// without a leading minus.
juce::String uniqueSharedMemKey()
{
    return juce::String ((juce::int64) (juce::Random::getSystemRandom().nextInt64() & 0x7fffffffffffll));
}

// Checks the published form of the key: two lowercase hex digits for each byte, with single spaces
// between bytes. Uppercase digits, other separators and a trailing space are all refused.
bool isHexKeyText (const juce::String& text)
{
    // 215 characters are 72 bytes: 72 * 2 digits plus 71 spaces between them.
    if (text.length() != 215)
        return false;

    for (int i = 0; i < text.length(); ++i)
    {
        const auto c = text[i];
        // Every third position, 2, 5, 8 up to 212, must be a space. The last index, 214, gives 214
        // % 3 = 1 and so is a digit again.
        const auto ok = (i % 3 == 2) ? c == ' ' : juce::String ("0123456789abcdef").containsChar (c);

        if (! ok)
            return false;
    }

    return true;
}

// Polls the condition on the calling thread until it holds or the time is up. The condition is
// evaluated at least once, and it may be evaluated often, so it must be free of side effects that
// matter to the test.
bool waitUntil (const std::function<bool()>& condition, int timeoutMs = waitMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

    while (! condition())
    {
        // The condition gets one last look after the deadline, so a change that came during the
        // final sleep still counts as success.
        if (juce::Time::getMillisecondCounter() > deadline)
            return condition();

        juce::Thread::sleep (10);
    }

    return true;
}

// Builds the exact text of a call event: status, call id, then the other party's name. Tests
// compare whole texts, so the field order and the field syntax must match what the runtime sends.
juce::String callEvent (int status, const juce::String& callId, const juce::String& data)
{
    juce::String text ("OnCallStatusChange");
    appendUIntField (text, (juce::uint32)status);
    appendStringField (text, callId);
    appendStringField (text, data);
    return text;
}

// The same for a login event, which carries only the status and the login name.
juce::String loginEvent (int status, const juce::String& login)
{
    juce::String text ("OnLoginStatusChange");
    appendUIntField (text, (juce::uint32)status);
    appendStringField (text, login);
    return text;
}

/** A runtime and one connected client. */
struct ConnectedRuntime
{
    // False means that either the process did not publish in time or the connection failed. In the
    // first case client is still null, so a test must stop there (ASSERT_TRUE) before it uses the
    // client.
    bool start (const juce::StringArray& arguments = quickRuntime())
    {
        if (! runtime.start (arguments))
            return false;

        // The client can only be made now, because the key is known only once the runtime has
        // published its info line.
        client = std::make_unique<ProtocolTestClient> (runtime.getInfo().key);
        return client->connect (runtime.getInfo().port);
    }

    /** A synchronous request's only answer string ("<no answer>" if the completion is not as it must be). */
    juce::String ask (const juce::String& method, const juce::StringArray& fields = {})
    {
        ProtocolTestClient::Completion completion;

        // A failed call, a non-zero status and any number of results other than one all end in the
        // same marker text. A plain comparison with the expected answer then fails and shows the
        // marker.
        if (! client->call (method, fields, completion) || completion.status != 0 || completion.results.size() != 1)
            return "<no answer>";

        return completion.results[0];
    }

    bool waitForText (const juce::String& text, int nth = 0)
    {
        // The whole text must be equal, so the same status for another call id or another name
        // does not match.
        return client->waitForText ([&text] (const juce::String& t) { return t == text; }, waitMs, nullptr, nth);
    }

    // Declared before the client, so it is destroyed after it: the client's connection goes first,
    // and only then is a process that still runs killed.
    RuntimeProcess runtime;
    // Null until start() succeeds in launching the runtime. Some tests never call start() and put
    // in a client connected to a separate RuntimeProcess, just to use ask().
    std::unique_ptr<ProtocolTestClient> client;
};
} // namespace

//==============================================================================
TEST (ReferenceRuntime, PublishesWhereThePluginLooksAndWithdrawsItOnCleanExit)
{
    // The first three endings are orderly and must withdraw everything that was published. The
    // crash is the counterpart that must leave the port file behind.
    enum class Ending
    {
        forceQuitServer,
        controlQuit,
        terminateSignal,
        crash
    };

    struct Case
    {
        const char* name;
        Ending ending;
        // True leaves out --port-file and expects the file at the default place beside the
        // executable's folder. The other cases keep theirs in the test's private temporary folder.
        bool defaultPortFile;
    };

    const Case cases[] = {
        { "ForceQuitServer", Ending::forceQuitServer, true },
        { "control quit", Ending::controlQuit, false },
#if ! JUCE_WINDOWS
        { "SIGTERM", Ending::terminateSignal, false },
#endif
        { "control die", Ending::crash, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RuntimeProcess runtime;
        // A new key for each case, since the crash case doesn't check what becomes of its shared
        // memory.
        const auto sharedMemKey = uniqueSharedMemKey();

        // The runtime lies in the plug-in's folder; the plug-in reads <its folder>/../Common/port.
        const auto portFile = c.defaultPortFile ? RuntimeProcess::executable()
                                                      .getParentDirectory()
                                                      .getParentDirectory()
                                                      .getChildFile ("Common")
                                                      .getChildFile ("port")
                                                : runtime.getFolder().getChildFile ("Common").getChildFile ("port");
        // The two positional arguments: the logging token first, then the shared-memory key. Any
        // options follow them.
        juce::StringArray arguments ("token", sharedMemKey);

        if (! c.defaultPortFile)
            arguments.addArray ({ "--port-file", portFile.getFullPathName() });

        ASSERT_TRUE (runtime.start (quickRuntime (arguments)));
        const auto& info = runtime.getInfo();

        // The checks up to the port range look at the parsed info line alone; the next ones prove
        // that the same line is found where the plug-in looks for it.
        EXPECT_TRUE (isHexKeyText (info.keyText)) << info.keyText;
        EXPECT_EQ (info.key.getSize(), (size_t)CryptUtils::keySize);
        EXPECT_TRUE (SystemUtils::isProcessRunning (info.processId));
        EXPECT_GT (info.port, 0);
        EXPECT_LT (info.port, 65536);

        // One line is published in three places: start() read it from the info file, and the port
        // file and the shared memory must hold exactly the same text.
        EXPECT_EQ (SystemUtils::readFirstLine (portFile.getFullPathName()), info.line);
        EXPECT_EQ (SystemUtils::readSharedMemWin32 (sharedMemKey), info.line);
#if ! JUCE_WINDOWS
        struct stat status
        {
        };
        ASSERT_EQ (stat (portFile.getFullPathName().toRawUTF8(), &status), 0);
        // The mask drops the file type bits and leaves the permissions: a regular file's mode
        // 0100600 becomes 0600, read and write for the owner and nothing for others.
        EXPECT_EQ (status.st_mode & 0777, 0600u) << "the key is for this user only";
#endif

        // Connected before the ending starts, so that the loss of a live connection can be
        // observed in every case.
        ProtocolTestClient client (info.key);
        ASSERT_TRUE (client.connect (info.port));

        switch (c.ending)
        {
            case Ending::forceQuitServer:
            {
                // The request is sent and its completion awaited separately, because the answer
                // has to get out before the process ends.
                const auto xid = client.request ("ForceQuitServer", { "true", "p1" });
                ProtocolTestClient::Completion completion;
                EXPECT_TRUE (client.waitForCompletion (xid, completion)) << "answered before it goes";
                break;
            }
            case Ending::controlQuit:
                EXPECT_EQ (runtime.controlLine ("quit"), "ok");
                break;
            case Ending::terminateSignal:
#if ! JUCE_WINDOWS
                ::kill (info.processId, SIGTERM);
#endif
                break;
            case Ending::crash:
                // The answer is ignored: a process that dies at once need not send one, and
                // control() then returns an empty array.
                runtime.control ("die");
                break;
        }

        // The exit must come before the checks of files and shared memory. Until the process has
        // ended, its cleanup may still be under way and the results would depend on timing.
        ASSERT_TRUE (runtime.waitForExit());
        EXPECT_TRUE (client.waitForLoss (waitMs));

        if (c.ending == Ending::crash)
        {
            // Exit code 3 tells the simulated crash from an orderly end, which gives 0.
            EXPECT_EQ (runtime.getExitCode(), 3u);
            EXPECT_EQ (SystemUtils::readFirstLine (portFile.getFullPathName()), info.line) << "a crash cleans nothing";
            // The runtime left the file, so the test removes it. The continue then skips the
            // checks that hold only for a clean exit.
            portFile.deleteFile();
            continue;
        }

        EXPECT_EQ (runtime.getExitCode(), 0u);
        // After a clean exit nothing may point to the dead process: the port file and the info
        // file are gone and the shared memory reads as empty.
        EXPECT_FALSE (portFile.exists());
        EXPECT_EQ (SystemUtils::readSharedMemWin32 (sharedMemKey), "");
        EXPECT_FALSE (runtime.getInfoFile().exists());
    }
}

// Starts the runtime through startReadingOutput(), which adds no --info-file of its own. The test
// therefore names the file itself, and getInfo() stays unfilled: port and key must come from the
// printed line.
TEST (ReferenceRuntime, PrintInfoPrintsTheLinesItWritesToTheInfoFile)
{
    RuntimeProcess runtime;
    const auto infoFile = runtime.getFolder().getChildFile ("printed-info");
    ASSERT_TRUE (runtime.startReadingOutput ({ "--print-info", "--info-file", infoFile.getFullPathName() }));

    const auto printed = runtime.readOutputLines (2);
    ASSERT_EQ (printed.size(), 2) << printed.joinIntoString ("|");
    // Trimming the end removes the final line break, so the file splits into exactly the printed
    // lines without an empty one after them.
    EXPECT_EQ (juce::StringArray::fromLines (infoFile.loadFileAsString().trimEnd()), printed);

    RuntimeProcess::Info info;
    ASSERT_TRUE (RuntimeProcess::parseInfoLine (printed[0], info));
    EXPECT_TRUE (isHexKeyText (info.keyText));
    EXPECT_TRUE (printed[1].startsWith ("control:"));
    EXPECT_GT (printed[1].fromFirstOccurrenceOf (":", false, false).getIntValue(), 0);

    // Parsing alone would not prove the printed data right. Connecting with the printed key and
    // port, and getting an answer, does.
    ProtocolTestClient client (info.key);
    ASSERT_TRUE (client.connect (info.port));
    ProtocolTestClient::Completion completion;
    ASSERT_TRUE (client.call ("ForceQuitServer", { "false", "p1" }, completion));
    EXPECT_TRUE (runtime.waitForExit());
}

// Each token is passed in the first position and the runtime must treat it as plain text. Were
// "--help" or "--print-info" taken as an option, the runtime would not publish, answer and exit in
// the way checked below.
TEST (ReferenceRuntime, APluginStartTakesItsTwoArgumentsAsDataWhateverTheyHold)
{
    // The logging token is a page's "L" parameter: none of these may act as an option, and a token
    // outside the system's 8-bit code page arrives as it was sent.
    for (const auto& token :
         { juce::String ("--print-info"), juce::String ("--help"), juce::String ("--never-answer"),
           juce::String ("--close-on-accept"), juce::String ("--info-file"), juce::String ("--port"),
           juce::String ("--corrupt-next"), juce::String::fromUTF8 ("\xce\xa9-\xc3\xa9t\xc3\xa9") })
    {
        SCOPED_TRACE (token);
        RuntimeProcess runtime;
        const auto sharedMemKey = uniqueSharedMemKey();
        // No --info-file can be added here, since the point is a command line of exactly two
        // arguments. That is why the test polls the shared memory itself instead of calling
        // start().
        ASSERT_TRUE (runtime.startReadingOutput ({ token, sharedMemKey }));

        // Started the plug-in's way, it publishes where the plug-in looks.
        RuntimeProcess::Info info;
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;

        // An empty or incomplete line doesn't parse and leaves info untouched, so the loop goes on
        // until a full line is there or the time is up.
        while (! RuntimeProcess::parseInfoLine (SystemUtils::readSharedMemWin32 (sharedMemKey), info) &&
               juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (20);

        // The port starts at 0 and is set only by a successful parse, so 0 here means that no
        // valid line ever appeared.
        ASSERT_GT (info.port, 0) << "nothing published under the shared-memory key";

        ProtocolTestClient client (info.key);
        ASSERT_TRUE (client.connect (info.port));

        ProtocolTestClient::Completion completion;
        ASSERT_TRUE (client.call ("GetNodeInfo", {}, completion)) << "no answer";
        ASSERT_EQ (completion.results.size(), 1);
        // The angle brackets are part of the comparison, so a token that was cut short or extended
        // would be noticed too.
        EXPECT_TRUE (completion.results[0].contains ("logging token <" + token + ">")) << completion.results[0];

        ASSERT_TRUE (client.call ("ForceQuitServer", { "false", "p1" }, completion));
        EXPECT_TRUE (runtime.waitForExit());
        EXPECT_EQ (runtime.getExitCode(), 0u);
    }
}

// Reads the version from the executable file without starting it. The same number is what a
// running runtime answers to GetVersion in other tests.
TEST (ReferenceRuntime, CarriesTheFileVersionThePluginChecks)
{
    const auto version = SystemUtils::getFileVersion (RuntimeProcess::executable().getFullPathName());
    EXPECT_TRUE (version.valid);
    EXPECT_EQ (SystemUtils::versionToString (version, "."), "2.0.0.447");
}

//==============================================================================
TEST (ReferenceRuntime, SynchronousRequestsAreAnsweredWithExactlyOneString)
{
    ConnectedRuntime r;
    // A logging token holding the field syntax's own marks must not break the answer it appears in.
    ASSERT_TRUE (r.start (quickRuntime ({ "tok]en%|%x", "--publish", "none" })));

    struct Case
    {
        const char* method;
        juce::StringArray fields;
        juce::String answer;
    };

    // Six arguments of the call plus "p1", the plug-in instance id that follows them, so seven
    // strings in all.
    const juce::StringArray sixArguments ({ "bob", "a2", "a3", "a4", "a5", "a6", "p1" });

    // The order of the rows matters. The queries expect an idle runtime, so they come before
    // StartCall. AwaitCall comes last because call-1 then occupies the runtime and the answer must
    // be "0" instead of a new call id.
    const Case cases[] = {
        { "IsLoggedIn", {}, "FALSE" },
        { "IsInCall", {}, "0" },
        { "IsRingingIn", {}, "FALSE" },
        { "IsRingingOut", {}, "FALSE" },
        { "GetVersion", {}, "2.0.0.447" },
        { "StartCall", sixArguments, "call-1" },
        { "AwaitCall", { "a1", "a2", "a3", "a4", "p1" }, "0" }, // one call at a time
    };

    for (const auto& c : cases)
        EXPECT_EQ (r.ask (c.method, c.fields), c.answer) << c.method;

    const auto nodeInfo = r.ask ("GetNodeInfo");
    EXPECT_TRUE (nodeInfo.contains ("reference runtime")) << nodeInfo;
    // The marks that would break the field syntax come back as underscores while the percent signs
    // stay: "tok]en%|%x" becomes "tok_en%_%x".
    EXPECT_TRUE (nodeInfo.contains ("logging token <tok_en%_%x>")) << nodeInfo;
}

TEST (ReferenceRuntime, AsynchronousRequestsAreCompletedAndUnknownOnesRefused)
{
    ConnectedRuntime r;
    ASSERT_TRUE (r.start());

    struct Case
    {
        const char* method;
        juce::StringArray fields;
        int status;
    };

    // Only the completion status is compared. Call ids such as "a1" name no existing call, yet the
    // request is known and so completes with 0. Status 1 is for a method name the runtime doesn't
    // know.
    const Case cases[] = {
        { "Setup", { "s1", "s2", "1", "http://host/page", "agent", "p1" }, 0 },
        { "TryLogin", { "c1", "alice", "http://host/page", "p1" }, 0 },
        { "CompleteImprint", { "c1", "alice", "third", "p1" }, 0 },
        { "Logout", {}, 0 },
        { "AnswerCall", { "a1", "a2", "p1" }, 0 },
        { "AnsweredCall", { "a1", "p1" }, 0 },
        { "EndCall", { "a1", "a2", "p1" }, 0 },
        { "SetHYData", { "data" }, 0 },
        { "GetHYData", {}, 0 },
        { "SendRoadBlock", { "t1", "t2" }, 0 },
        { "DestroyClient", { "p1" }, 0 },
        { "NoSuchRequest", { "x" }, 1 },
    };

    for (const auto& c : cases)
    {
        ProtocolTestClient::Completion completion;
        ASSERT_TRUE (r.client->call (c.method, c.fields, completion)) << c.method;
        EXPECT_EQ (completion.status, c.status) << c.method;
    }

    // Cancel's leading token is the page's second argument, not the client id.
    ProtocolTestClient cancelClient (r.runtime.getInfo().key, "second-argument");
    // This client is given the id that Cancel carries as its second argument, so the leading token
    // of the request matches that argument.
    ASSERT_TRUE (cancelClient.connect (r.runtime.getInfo().port));
    ProtocolTestClient::Completion completion;
    ASSERT_TRUE (cancelClient.call ("Cancel", { "first", "second-argument", "p1" }, completion));
    EXPECT_EQ (completion.status, 0);
}

TEST (ReferenceRuntime, ARepeatedTransactionIdIsAnsweredAgainButActedOnOnce)
{
    ConnectedRuntime r;
    ASSERT_TRUE (r.start());

    // The id is made by the test, because both requests must carry the same one; by default each
    // request would get its own.
    const auto xid = ProtocolTestClient::newXid();
    const juce::StringArray fields ({ "bob", "a2", "a3", "a4", "a5", "a6", "p1" });
    r.client->request ("StartCall", fields, xid);
    r.client->request ("StartCall", fields, xid);

    ProtocolTestClient::Completion first, second;
    ASSERT_TRUE (r.client->waitForCompletion (xid, first, waitMs, 0));
    // The last argument picks the match by its position, counted from 0: this waits for the second
    // completion with the same id.
    ASSERT_TRUE (r.client->waitForCompletion (xid, second, waitMs, 1));
    EXPECT_EQ (first.results, juce::StringArray ("call-1"));
    EXPECT_EQ (second.results, first.results) << "the same answer, not a second call";

    // Waiting until the call is connected gives a wrongly started second call time to show up
    // before the calls are counted.
    ASSERT_TRUE (r.waitForText (callEvent (CallStatus::inProgress, "call-1", "bob")));
    // The spaces on both sides keep the match exact: " calls=1 " is not found in a state with
    // calls=12.
    EXPECT_TRUE (r.runtime.controlLine ("state").contains (" calls=1 "));
    // The record holds what arrived, not what was acted on, so the repeated request is in it as
    // well.
    EXPECT_EQ (r.runtime.control ("received").size(), 2);

    // Unanswered, as a client that times out sees it; its resend gets the answer remembered for the id.
    ASSERT_EQ (r.runtime.controlLine ("never-answer on"), "ok");
    const auto unanswered = r.client->request ("GetVersion");
    // The request must have reached the runtime while answers are off. Switching them on again
    // earlier could let this request be answered, and the test would prove nothing.
    ASSERT_TRUE (waitUntil ([&r] { return r.runtime.control ("received").size() == 3; }));
    ASSERT_EQ (r.runtime.controlLine ("never-answer off"), "ok");
    const auto answeredXid = r.client->request ("IsLoggedIn");
    ProtocolTestClient::Completion completion;
    ASSERT_TRUE (r.client->waitForCompletion (answeredXid, completion));
    // A timeout of 0 only looks at what has already arrived. A later request has been answered by
    // now, so with answers kept in order, one for the earlier request would be here already.
    EXPECT_FALSE (r.client->waitForCompletion (unanswered, completion, 0)) << "answers keep their order";
    // Sent again with the old id, the request now gets its answer, as a client's resend would.
    r.client->request ("GetVersion", {}, unanswered);
    ASSERT_TRUE (r.client->waitForCompletion (unanswered, completion));
    EXPECT_EQ (completion.results, juce::StringArray ("2.0.0.447"));
}

//==============================================================================
TEST (ReferenceRuntime, CallsGoThroughTheStatusesAPageReactsTo)
{
    ConnectedRuntime r;
    // Repeats the interval option with 10 ms, because this test needs the quality reports that
    // quickRuntime() turns off.
    ASSERT_TRUE (r.start (quickRuntime ({ "--quality-interval-ms", "10" })));

    // Outgoing: initializing, ringingOut, inProgress; quality reports while connected; finished.
    ASSERT_EQ (r.ask ("StartCall", { "bob", "a2", "a3", "a4", "a5", "a6", "p1" }), "call-1");
    ASSERT_TRUE (r.waitForText (callEvent (CallStatus::inProgress, "call-1", "bob")));
    // The list is compared only after the last expected event has come. It then has to hold
    // exactly these three in this order, which also rules out extra or repeated events.
    EXPECT_EQ (r.client->textsStartingWith ("OnCallStatusChange"),
               juce::StringArray (callEvent (CallStatus::initializing, "call-1", "bob"),
                                  callEvent (CallStatus::ringingOut, "call-1", "bob"),
                                  callEvent (CallStatus::inProgress, "call-1", "bob")));
    // IsInCall answers with the id of the current call, or "0" when there is none.
    EXPECT_EQ (r.ask ("IsInCall"), "call-1");
    EXPECT_TRUE (r.client->waitForText (
        [] (const juce::String& t) { return t.startsWith ("OnCallQuality [string:call-1] [string:"); }, waitMs));

    // The completion isn't waited for. What counts for a page is the finished event, and the next
    // query runs only after it has arrived.
    r.client->request ("EndCall", { "call-1", "", "p1" });
    ASSERT_TRUE (r.waitForText (callEvent (CallStatus::finished, "call-1", "bob")));
    EXPECT_EQ (r.ask ("IsInCall"), "0");

    // Incoming: a simulated peer rings, the page answers, then cancels.
    ASSERT_EQ (r.ask ("AwaitCall", { "a1", "a2", "a3", "a4", "p1" }), "call-2");
    ASSERT_TRUE (r.waitForText (callEvent (CallStatus::ringingIn, "call-2", "simulated-peer")));
    EXPECT_EQ (r.ask ("IsRingingIn"), "TRUE");
    r.client->request ("AnswerCall", { "call-2", "", "p1" });
    ASSERT_TRUE (r.waitForText (callEvent (CallStatus::inProgress, "call-2", "simulated-peer")));
    r.client->request ("Cancel", { "call-2", "451", "p1" });
    EXPECT_TRUE (r.waitForText (callEvent (CallStatus::canceled, "call-2", "simulated-peer")));
}

TEST (ReferenceRuntime, LoginFollowsTheDocumentedRules)
{
    ConnectedRuntime r;
    ASSERT_TRUE (r.start());

    // The event for a login that needs an imprint: the login name and a fixed message, without a
    // status.
    auto externalRequest = [] (const juce::String& login)
    {
        juce::String text ("OnExternalLoginRequest");
        appendStringField (text, login);
        appendStringField (text, "imprint required");
        return text;
    };

    struct Step
    {
        const char* method;
        juce::StringArray fields;
        juce::String event;
    };

    // The steps share one login state, so their order counts. The beginning of a name selects the
    // simulated outcome. Once imprint-carol is logged in, alice is refused; after the Logout the
    // same name succeeds. All expected texts differ, so an event from an earlier step can't
    // satisfy a later one.
    const Step steps[] = {
        { "TryLogin", { "c1", "fail-bob", "url", "p1" }, loginEvent (LoginStatus::loginFailed, "fail-bob") },
        { "TryLogin",
          { "c1", "other-dave", "url", "p1" },
          loginEvent (LoginStatus::loginFailAlreadyLoggedIn, "other-dave") },
        { "TryLogin", { "c1", "imprint-carol", "url", "p1" }, externalRequest ("imprint-carol") },
        { "CompleteImprint",
          { "c1", "imprint-carol", "x", "p1" },
          loginEvent (LoginStatus::loggedIn, "imprint-carol") },
        { "TryLogin", { "c2", "alice", "url", "p1" }, loginEvent (LoginStatus::loginFailAlreadyLoggedIn, "alice") },
        { "Logout", {}, loginEvent (LoginStatus::loggedOut, "imprint-carol") },
        { "TryLogin", { "c3", "alice", "url", "p1" }, loginEvent (LoginStatus::loggedIn, "alice") },
    };

    for (const auto& step : steps)
    {
        r.client->request (step.method, step.fields);
        EXPECT_TRUE (r.waitForText (step.event)) << step.event;
    }

    EXPECT_EQ (r.ask ("IsLoggedIn"), "TRUE");
}

//==============================================================================
namespace
{
/** Reads from a plain socket by the framed link's reading rule (a bad header is dropped and reading
    goes on 8 bytes later) and says why each header or frame was refused, until a good frame comes. */
struct RawFrameReader
{
    // Both are references, so the socket and the codec must outlive the reader.
    juce::StreamingSocket& socket;
    const MessageCodec& codec;
    std::vector<MessageCodec::FrameRefusal> refusals;

    // Collects exactly size bytes, over as many partial reads as it takes. False means that the
    // connection ended or failed, or that the time ran out; part of the buffer may be filled by
    // then.
    bool readExactly (void* buffer, int size)
    {
        auto* bytes = static_cast<char*> (buffer);
        int done = 0;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)waitMs;

        while (done < size && juce::Time::getMillisecondCounter() < deadline)
        {
            // Waits in slices of 100 ms so that the deadline is looked at regularly. Anything but
            // "ready" just leads to the next slice.
            if (socket.waitUntilReady (true, 100) != 1)
                continue;

            // The last argument asks for a read that takes what is there instead of blocking until
            // the whole size has come.
            const auto n = socket.read (bytes + done, size - done, false);

            // A socket that is ready to read but yields no bytes has been closed by the other end;
            // a negative count is an error.
            if (n <= 0)
                return false;

            done += n;
        }

        return done == size;
    }

    // Reads on past refused headers and frames and notes the reason for each one. It returns false
    // only when bytes run out or the time is up.
    bool readGoodFrame (juce::String& text)
    {
        for (;;)
        {
            juce::uint8 header[MessageFrame::headerSize];

            if (! readExactly (header, (int)sizeof (header)))
                return false;

            juce::uint32 length = 0;
            const auto status = MessageFrame::checkHeader (header, length);

            if (status != MessageFrame::HeaderStatus::valid)
            {
                // Only the header has been consumed, so the next round reads the following 8 bytes
                // as a header. If 40 bytes of the broken frame are left, that makes five more
                // refusals, provided none of them looks like a valid header, before the next real
                // frame is reached.
                refusals.push_back (MessageCodec::frameRefusalFor (status));
                continue;
            }

            juce::MemoryBlock frame (header, sizeof (header));
            // Growing the block keeps the header already in it. The codec expects the complete
            // frame, so the content is read in directly behind the header.
            frame.setSize (sizeof (header) + length);

            if (! readExactly (static_cast<char*> (frame.getData()) + sizeof (header), (int)length))
                return false;

            auto why = MessageCodec::FrameRefusal::none;

            if (codec.readFrame (frame.getData(), frame.getSize(), text, &why))
                return true;

            // A frame refused here was read to its end, so the next read starts at a header and
            // the link is still in step.
            refusals.push_back (why);
        }
    }
};
} // namespace

TEST (ReferenceRuntime, EachCorruptionModeIsRefusedForItsReasonAndTheLinkStaysInStep)
{
    struct Case
    {
        const char* mode;
        MessageCodec::FrameRefusal refusal;
        bool byOption;
    };

    // The first two modes are noticed in the header, the others only when the whole frame is read.
    // Padding runs twice, to show that the command line option works like the control command.
    const Case cases[] = {
        { "magic", MessageCodec::FrameRefusal::badMagicNumber, false },
        { "length", MessageCodec::FrameRefusal::badLength, false },
        { "mac", MessageCodec::FrameRefusal::macMismatch, false },
        { "padding", MessageCodec::FrameRefusal::padding, false },
        { "padding", MessageCodec::FrameRefusal::padding, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.mode) + (c.byOption ? " (--corrupt-next)" : " (control)"));
        RuntimeProcess runtime;
        ASSERT_TRUE (runtime.start (
            quickRuntime (c.byOption ? juce::StringArray ({ "--corrupt-next", c.mode }) : juce::StringArray())));

        if (! c.byOption)
        {
            ASSERT_EQ (runtime.controlLine ("corrupt " + juce::String (c.mode)), "ok");
        }

        // A plain socket with its own codec is used so that the exact refusal reason of each frame
        // can be seen.
        const CryptUtils crypt ((int)runtime.getInfo().key.getSize(), runtime.getInfo().key.getData());
        const MessageCodec codec (crypt);
        juce::StreamingSocket socket;
        ASSERT_TRUE (socket.connect ("127.0.0.1", runtime.getInfo().port, 5000));

        // The first answer goes out broken; the resend (same id, as a client resends) gets a good one.
        ProtocolTestClient textMaker (runtime.getInfo().key);
        const auto xid = ProtocolTestClient::newXid();
        const auto request = codec.makeFrame (textMaker.requestText ("IsLoggedIn", {}, xid));
        ASSERT_EQ (socket.write (request.getData(), (int)request.getSize()), (int)request.getSize());

        RawFrameReader reader { socket, codec, {} };
        // The first answer is taken apart by hand instead of by readGoodFrame(), which would skip
        // it and mix its reason with those of the leftover bytes.
        juce::uint8 first[MessageFrame::headerSize];
        ASSERT_TRUE (reader.readExactly (first, (int)sizeof (first)));
        juce::uint32 length = 0;
        const auto headerStatus = MessageFrame::checkHeader (first, length);

        // With a bad header the rest of the frame stays unread in the socket, and readGoodFrame()
        // has to work through it later. In the other branch the frame is consumed completely.
        if (headerStatus != MessageFrame::HeaderStatus::valid)
        {
            EXPECT_EQ (MessageCodec::frameRefusalFor (headerStatus), c.refusal);
        }
        else
        {
            juce::MemoryBlock frame (first, sizeof (first));
            frame.setSize (sizeof (first) + length);
            ASSERT_TRUE (reader.readExactly (static_cast<char*> (frame.getData()) + sizeof (first), (int)length));
            juce::String text;
            auto why = MessageCodec::FrameRefusal::none;
            EXPECT_FALSE (codec.readFrame (frame.getData(), frame.getSize(), text, &why));
            EXPECT_EQ (why, c.refusal);
        }

        // The very same bytes again, and so the same transaction id. The corruption applies to one
        // frame only, so this answer must be readable.
        ASSERT_EQ (socket.write (request.getData(), (int)request.getSize()), (int)request.getSize());
        juce::String text;
        ASSERT_TRUE (reader.readGoodFrame (text));
        ProtocolTestClient::Completion completion;
        ASSERT_TRUE (ProtocolTestClient::parseCompletion (text, completion)) << text;
        EXPECT_EQ (completion.xid, xid);
        EXPECT_EQ (completion.results, juce::StringArray ("FALSE"));

        // Leftover content read as headers can fail only by its magic number or its length.
        // Another reason here would mean that a second complete frame was broken.
        for (auto refusal : reader.refusals)
            EXPECT_TRUE (refusal == MessageCodec::FrameRefusal::badMagicNumber ||
                         refusal == MessageCodec::FrameRefusal::badLength)
                << "only the padded rest of a bad header is skipped";
    }
}

TEST (ReferenceRuntime, CloseOnAcceptClosesNewConnectionsUntilSwitchedOff)
{
    RuntimeProcess runtime;
    ASSERT_TRUE (runtime.start (quickRuntime ({ "--close-on-accept" })));

    ProtocolTestClient refused (runtime.getInfo().key);
    // The result of connect is not checked: the connection may be made before the runtime closes
    // it. Only the loss is certain.
    refused.connect (runtime.getInfo().port);
    EXPECT_TRUE (refused.waitForLoss (waitMs));

    ASSERT_EQ (runtime.controlLine ("close-on-accept off"), "ok");
    // Serves only for its ask() helper. Its own runtime member is never started; the client talks
    // to the runtime above.
    ConnectedRuntime accepted;
    accepted.client = std::make_unique<ProtocolTestClient> (runtime.getInfo().key);
    ASSERT_TRUE (accepted.client->connect (runtime.getInfo().port));
    EXPECT_EQ (accepted.ask ("GetVersion"), "2.0.0.447");

    ASSERT_EQ (runtime.controlLine ("close-on-accept on"), "ok");
    ProtocolTestClient refusedAgain (runtime.getInfo().key);
    refusedAgain.connect (runtime.getInfo().port);
    EXPECT_TRUE (refusedAgain.waitForLoss (waitMs));
    EXPECT_TRUE (accepted.client->isConnected()) << "only new connections are closed";
}

TEST (ReferenceRuntime, RefusedConnectionsFailAtOnceUntilTheRuntimeListensAgain)
{
    RuntimeProcess runtime;
    ASSERT_TRUE (runtime.start (quickRuntime ({ "--refuse-connections" })));
    const auto port = runtime.getInfo().port;
    ASSERT_GT (port, 0) << "the port is published while connections are refused";

    juce::StreamingSocket refused;
    // Unlike with close-on-accept, here the connection attempt itself must fail, because nothing
    // listens on the port.
    EXPECT_FALSE (refused.connect ("127.0.0.1", port, 1000));

    ASSERT_EQ (runtime.controlLine ("refuse-connections off"), "ok");
    ConnectedRuntime accepted;
    accepted.client = std::make_unique<ProtocolTestClient> (runtime.getInfo().key);
    // The port published at the start must still be the right one once the runtime listens again.
    ASSERT_TRUE (accepted.client->connect (port));
    EXPECT_EQ (accepted.ask ("GetVersion"), "2.0.0.447");

    ASSERT_EQ (runtime.controlLine ("refuse-connections on"), "ok");
    juce::StreamingSocket refusedAgain;
    EXPECT_FALSE (refusedAgain.connect ("127.0.0.1", port, 1000));
    EXPECT_EQ (accepted.ask ("GetVersion"), "2.0.0.447") << "a connection already made is served on";
}

TEST (ReferenceRuntime, BadInputIsRefusedAndTheRuntimeServesOn)
{
    ConnectedRuntime r;
    ASSERT_TRUE (r.start());
    auto& client = *r.client;

    // It differs from the two headers below in its first byte only. The last four bytes are the
    // length with the lowest byte first, here 4.
    const juce::uint8 badMagic[8] = { 0x2d, 0x9e, 0xb4, 0xf2, 4, 0, 0, 0 };
    const juce::uint8 zeroLength[8] = { 0x2c, 0x9e, 0xb4, 0xf2, 0, 0, 0, 0 };
    // The length bytes 0, 0, 0xa0, 0 read as 0x00a00000, which is 10485760 bytes. The header has
    // to be refused before such an amount is waited for.
    const juce::uint8 tooLong[8] = { 0x2c, 0x9e, 0xb4, 0xf2, 0, 0, 0xa0, 0 };
    // Each of the three is 8 bytes long, so after refusing one the runtime's next read begins
    // exactly at the next.
    client.sendRaw (badMagic, sizeof (badMagic));
    client.sendRaw (zeroLength, sizeof (zeroLength));
    client.sendRaw (tooLong, sizeof (tooLong));

    juce::MemoryBlock noise (52);
    // The fixed seed makes the noise the same in every run, so a failure can be repeated.
    juce::Random (7).fillBitsRandomly (noise.getData(), noise.getSize());
    // makeFrame() puts a correct header before content that was never encrypted, so the frame
    // passes the header check and is refused only later.
    const auto noiseFrame = MessageFrame::makeFrame (noise.getData(), noise.getSize());
    client.sendRaw (noiseFrame.getData(), noiseFrame.getSize()); // fails its MAC
    const juce::uint8 tiny[19] = {};
    const auto tinyFrame = MessageFrame::makeFrame (tiny, sizeof (tiny)); // shorter than a MAC
    client.sendRaw (tinyFrame.getData(), tinyFrame.getSize());

    // These go out through the client's own text sending, so they decrypt well and fail only as
    // requests: no structure, an unclosed field, an unknown field type and no transaction id.
    for (const auto* garbage :
         { "hello", "451 StartCall [string:no end", "451 IsLoggedIn [bogus:x]", "451 IsLoggedIn" })
        client.sendText (garbage);

    EXPECT_EQ (r.ask ("IsLoggedIn"), "FALSE") << "the same connection still serves";

    {
        // A client that goes away in the middle of a frame.
        juce::StreamingSocket halfFrame;
        ASSERT_TRUE (halfFrame.connect ("127.0.0.1", r.runtime.getInfo().port, 5000));
        // The header announces 100 bytes, but only 10 follow before the end of the block closes
        // the socket. The runtime must give up this connection without harm to the others.
        const juce::uint8 announce[8] = { 0x2c, 0x9e, 0xb4, 0xf2, 100, 0, 0, 0 };
        halfFrame.write (announce, sizeof (announce));
        halfFrame.write (tiny, 10);
    }

    ConnectedRuntime next;
    next.client = std::make_unique<ProtocolTestClient> (r.runtime.getInfo().key);
    ASSERT_TRUE (next.client->connect (r.runtime.getInfo().port));
    EXPECT_EQ (next.ask ("GetVersion"), "2.0.0.447");
    EXPECT_TRUE (r.runtime.isRunning());
    EXPECT_TRUE (r.runtime.control ("received").contains ("hello")) << "texts that decrypt are recorded";
}

TEST (ReferenceRuntime, TheControlPortDrivesEveryClient)
{
    ConnectedRuntime r;
    ASSERT_TRUE (r.start());
    ProtocolTestClient second (r.runtime.getInfo().key);
    ASSERT_TRUE (second.connect (r.runtime.getInfo().port));
    // A connect can succeed on the client's side before the runtime has counted the connection.
    // Without this wait, the events below could go to one client only.
    ASSERT_TRUE (waitUntil ([&r] { return r.runtime.controlLine ("clients") == "ok 2"; }));

    // Setup and DestroyClient announce and forget a plug-in instance (its id is the field before the xid).
    ProtocolTestClient::Completion completion;
    ASSERT_TRUE (r.client->call ("Setup", { "s1", "s2", "1", "url", "agent", "p7" }, completion));
    EXPECT_EQ (r.runtime.controlLine ("plugins"), "ok p7");
    ASSERT_TRUE (r.client->call ("DestroyClient", { "p7" }, completion));
    EXPECT_EQ (r.runtime.controlLine ("plugins"), "ok");

    const juce::String error ("OnError [string:SOME_CODE] [string:a message]");
    // The number in the answer is how many clients the event was sent to, so both must then
    // receive the same text.
    EXPECT_EQ (r.runtime.controlLine ("event " + error), "ok 2");
    EXPECT_TRUE (r.waitForText (error));
    EXPECT_TRUE (second.waitForText ([&error] (const juce::String& t) { return t == error; }, waitMs));

    // This is the first call of this runtime, hence call-1. The name given in the command appears
    // as the data of the event.
    EXPECT_EQ (r.runtime.controlLine ("incoming carol"), "ok call-1");
    EXPECT_TRUE (r.waitForText (callEvent (CallStatus::ringingIn, "call-1", "carol")));

    EXPECT_EQ (r.runtime.controlLine ("deactivate"), "ok 2");
    EXPECT_TRUE (r.waitForText ("Deactivate"));

    // Only Setup and DestroyClient came in as requests. Events going out and commands on the
    // control port are not recorded.
    EXPECT_EQ (r.runtime.control ("received").size(), 2);
    EXPECT_EQ (r.runtime.controlLine ("clear"), "ok");
    EXPECT_TRUE (r.runtime.control ("received").isEmpty());

    EXPECT_EQ (r.runtime.controlLine ("drop"), "ok 2");
    EXPECT_TRUE (r.client->waitForLoss (waitMs));
    EXPECT_TRUE (second.waitForLoss (waitMs));
    // Dropping must also take the connections out of the runtime's own count, not just close the
    // sockets.
    EXPECT_EQ (r.runtime.controlLine ("clients"), "ok 0");

    // A known command with an unknown mode and an unknown command both get an error line in reply,
    // not silence.
    EXPECT_TRUE (r.runtime.controlLine ("corrupt sideways").startsWith ("error"));
    EXPECT_TRUE (r.runtime.controlLine ("no-such-command").startsWith ("error"));
}
