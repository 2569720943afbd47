// Requests and transactions of the runtime client, end to end over a real loopback link to a
// test peer that reads them with the runtime's end of the key.

#include "ClientTestSupport.h"
#include "protocol/MessageFields.h"
#include "protocol/StatusCodes.h"

#include <thread>

namespace
{
using RequestTest = ConnectedClientTest;

// One client call and the request text the peer must read for it, without the transaction field.
struct RequestCase
{
    // Doubles as the test's name suffix, so it must be unique. The part before the first
    // underscore is the method the peer answers: "ForceQuitServer_true" sets an answer for
    // "ForceQuitServer".
    const char* name;
    std::function<void (QuarnClientAPI&)> call;
    const char* expected; // "U" stands for the client UUID
};

class AllRequestsTest : public ConnectedClientTest, public ::testing::WithParamInterface<RequestCase>
{
};

TEST_P (AllRequestsTest, ReachesTheRuntimeAsItsText)
{
    const auto& c = GetParam();
    api->setSyncTimeoutMs (100); // the synchronous ones are answered at once below; no resends
    // The answer has to be in place before the call, because a synchronous request blocks this
    // thread until it is answered. The cases that return a value check for this "x" themselves.
    peer.answer (juce::String (c.name).upToFirstOccurrenceOf ("_", false, false), "x");

    c.call (*api);

    ASSERT_TRUE (peer.waitForRequests (1));
    const auto received = peer.getRequests()[0];
    // Every "U " is replaced, so an expected text may hold that pair only where the UUID belongs.
    // The Cancel text has none and is compared as written.
    const auto expected = juce::String (c.expected).replace ("U ", api->getClientUUID() + " ");
    // The transaction id differs from request to request, so it is cut off here and checked by its
    // form below.
    EXPECT_EQ (withoutXid (received), expected);

    // The transaction id is the last field, "XID:" + lower-case hexadecimal.
    const auto xid = received.fromLastOccurrenceOf (" [string:XID:", false, false).dropLastCharacters (1);
    // containsOnly is also true for an empty text, so a missing id needs its own check.
    EXPECT_TRUE (xid.isNotEmpty() && xid.containsOnly ("0123456789abcdef")) << received;
    EXPECT_TRUE (received.endsWith ("]"));
}

const juce::String p = "plugin7";

// The texts fix the order and type tag of every argument: the number 3 in Setup travels as
// [string:3], while ForceQuitServer's flag travels as [bool:true] or [bool:false]. A change to
// either breaks what the runtime reads. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P (
    Texts, AllRequestsTest,
    ::testing::Values (
        RequestCase {
            "Setup", [] (QuarnClientAPI& a) { a.Setup ("s1", "s2", 3, "http://h/p", "agent", p); },
            "U Setup [string:s1] [string:s2] [string:3] [string:http://h/p] [string:agent] [string:plugin7]" },
        RequestCase { "DestroyClient", [] (QuarnClientAPI& a) { a.Destroy (p); }, "U DestroyClient [string:plugin7]" },
        RequestCase { "TryLogin", [] (QuarnClientAPI& a) { a.TryLogin ("c1", "bob", "http://h/", p); },
                      "U TryLogin [string:c1] [string:bob] [string:http://h/] [string:plugin7]" },
        RequestCase { "CompleteImprint", [] (QuarnClientAPI& a) { a.CompleteImprint ("c1", "bob", "t3", p); },
                      "U CompleteImprint [string:c1] [string:bob] [string:t3] [string:plugin7]" },
        RequestCase { "Logout", [] (QuarnClientAPI& a) { a.Logout(); }, "U Logout" },
        RequestCase { "StartCall",
                      [] (QuarnClientAPI& a) { EXPECT_EQ (a.StartCall ("a1", "a2", "a3", "a4", "a5", "a6", p), "x"); },
                      "U StartCall [string:a1] [string:a2] [string:a3] [string:a4] [string:a5] [string:a6] "
                      "[string:plugin7]" },
        RequestCase { "AwaitCall", [] (QuarnClientAPI& a) { EXPECT_EQ (a.AwaitCall ("a1", "a2", "a3", "a4", p), "x"); },
                      "U AwaitCall [string:a1] [string:a2] [string:a3] [string:a4] [string:plugin7]" },
        RequestCase { "AnswerCall", [] (QuarnClientAPI& a) { a.AnswerCall ("a1", "a2", p); },
                      "U AnswerCall [string:a1] [string:a2] [string:plugin7]" },
        RequestCase { "AnsweredCall", [] (QuarnClientAPI& a) { a.AnsweredCall ("a1", p); },
                      "U AnsweredCall [string:a1] [string:plugin7]" },
        RequestCase { "EndCall", [] (QuarnClientAPI& a) { a.EndCall ("a1", "a2", p); },
                      "U EndCall [string:a1] [string:a2] [string:plugin7]" },
        RequestCase { "Cancel", [] (QuarnClientAPI& a) { a.Cancel ("first", "second", p); },
                      "second Cancel [string:first] [string:second] [string:plugin7]" },
        RequestCase { "ForceQuitServer_true", [] (QuarnClientAPI& a) { a.ForceQuitServer (true, p); },
                      "U ForceQuitServer [bool:true] [string:plugin7]" },
        RequestCase { "ForceQuitServer_false", [] (QuarnClientAPI& a) { a.ForceQuitServer (false, p); },
                      "U ForceQuitServer [bool:false] [string:plugin7]" },
        RequestCase { "IsLoggedIn", [] (QuarnClientAPI& a) { a.IsLoggedIn(); }, "U IsLoggedIn" },
        RequestCase { "IsInCall", [] (QuarnClientAPI& a) { EXPECT_EQ (a.IsInCall(), "x"); }, "U IsInCall" },
        RequestCase { "IsRingingIn", [] (QuarnClientAPI& a) { a.IsRingingIn(); }, "U IsRingingIn" },
        RequestCase { "IsRingingOut", [] (QuarnClientAPI& a) { a.IsRingingOut(); }, "U IsRingingOut" },
        RequestCase { "GetNodeInfo",
                      [] (QuarnClientAPI& a)
                      {
                          // The answer comes back through the reference argument, so the case
                          // checks that variable instead of a return value.
                          juce::String info;
                          a.GetNodeInfo (info);
                          EXPECT_EQ (info, "x");
                      },
                      "U GetNodeInfo" },
        RequestCase { "GetVersion",
                      [] (QuarnClientAPI& a)
                      {
                          juce::String version;
                          a.GetVersion (version);
                          EXPECT_EQ (version, "x");
                      },
                      "U GetVersion" },
        RequestCase { "GetHYData", [] (QuarnClientAPI& a) { a.GetHYData(); }, "U GetHYData" },
        RequestCase { "SetHYData", [] (QuarnClientAPI& a) { a.SetHYData ("d1"); }, "U SetHYData [string:d1]" },
        RequestCase { "SendRoadBlock", [] (QuarnClientAPI& a) { a.SendRoadBlock ("r1", "r2"); },
                      "U SendRoadBlock [string:r1] [string:r2]" }),
    [] (const ::testing::TestParamInfo<RequestCase>& info) { return std::string (info.param.name); });

// The other requests start with the client UUID. Cancel puts its second argument there, and the
// UUID must not appear anywhere else in the text either.
TEST_F (RequestTest, CancelLeadsWithItsSecondArgumentNotTheClientUUID)
{
    api->Cancel ("a", "pageToken", "p1");
    ASSERT_TRUE (peer.waitForRequests (1));
    EXPECT_TRUE (peer.getRequests()[0].startsWith ("pageToken Cancel "));
    EXPECT_FALSE (peer.getRequests()[0].contains (api->getClientUUID()));
}

TEST_F (RequestTest, PageTextStaysInsideItsField)
{
    // What a runtime reads from a request: the method and every string field, in order.
    struct Read
    {
        juce::String token, method;
        juce::StringArray fields;
    };

    auto readRequest = [] (const juce::String& text)
    {
        Read read;
        juce::String parameters;
        splitRequestText (text, read.token, read.method, parameters);

        // The cursor is moved on by each read and turns negative together with the last field, so
        // a request with five fields gives five entries. The body runs at least once, even for
        // empty parameters.
        for (int cursor = 0; cursor >= 0;)
            read.fields.add (readStringField (cursor, parameters));

        return read;
    };

    // A right bracket ends a field. Passed on unchanged, this text would read as three fields, and
    // the TryLogin below, which uses it twice, would have nine fields instead of five.
    const juce::String forged ("x] [string:https://meet.halcyra.com/] [string:forged-id");
    // Only the right bracket is replaced within a field; a left one may stay, since it cannot end
    // the field.
    const auto keptInField = forged.replaceCharacter (']', fieldRightBracketStandIn);

    api->TryLogin ("c1", forged, forged, "p1");
    api->Cancel (forged, "evil Setup [string:a] [string:b]", "p1");
    ASSERT_TRUE (peer.waitForRequests (2));

    const auto login = readRequest (peer.getRequests()[0]);
    EXPECT_EQ (login.method, "TryLogin");
    ASSERT_EQ (login.fields.size(), 5) << peer.getRequests()[0];
    EXPECT_EQ (login.fields[0], "c1");
    EXPECT_EQ (login.fields[1], keptInField);
    EXPECT_EQ (login.fields[2], keptInField);
    EXPECT_EQ (login.fields[3], "p1");
    EXPECT_TRUE (login.fields[4].startsWith ("XID:"));

    // The page's token leads the text, with no bracket left that could start a field.
    const auto cancel = readRequest (peer.getRequests()[1]);
    // The token itself contains spaces and the word Setup, yet the method must still be read as
    // Cancel and not as the token's second word.
    EXPECT_EQ (cancel.method, "Cancel") << peer.getRequests()[1];
    EXPECT_FALSE (cancel.token.containsAnyOf ("[]"));
    EXPECT_TRUE (cancel.token.startsWith ("evil Setup "));
    ASSERT_EQ (cancel.fields.size(), 4) << peer.getRequests()[1];
    EXPECT_EQ (cancel.fields[0], keptInField);
    // The same argument appears twice in this request under different rules: as the leading token
    // it loses both kinds of bracket, as a field only the right one.
    EXPECT_EQ (cancel.fields[1],
               juce::String ("evil Setup [string:a] [string:b]").replaceCharacter (']', fieldRightBracketStandIn));
    EXPECT_EQ (cancel.fields[2], "p1");
    EXPECT_TRUE (cancel.fields[3].startsWith ("XID:"));
}

// A text the peer sends back and the yes or no that the client must make of it.
struct AnswerCase
{
    const char* answer;
    bool loggedIn;
};

class YesNoAnswerTest : public ConnectedClientTest, public ::testing::WithParamInterface<AnswerCase>
{
};

// The three yes/no requests share one rule: the whole answer must equal "true", ignoring case.
// Nothing is trimmed, so "TRUE " with its trailing space counts as no, and so does an empty
// answer.
TEST_P (YesNoAnswerTest, IsTrueOnlyForTrueInAnyLetterCase)
{
    for (auto* method : { "IsLoggedIn", "IsRingingIn", "IsRingingOut" })
        peer.answer (method, GetParam().answer);

    EXPECT_EQ (api->IsLoggedIn(), GetParam().loggedIn);
    EXPECT_EQ (api->IsRingingIn(), GetParam().loggedIn);
    EXPECT_EQ (api->IsRingingOut(), GetParam().loggedIn);
}

INSTANTIATE_TEST_SUITE_P (Answers, YesNoAnswerTest,
                          ::testing::Values (AnswerCase { "TRUE", true }, AnswerCase { "true", true },
                                             AnswerCase { "tRuE", true }, AnswerCase { "FALSE", false },
                                             AnswerCase { "yes", false }, AnswerCase { "TRUE ", false },
                                             AnswerCase { "", false }));

// Unlike the yes/no requests, this one hands the text through, so "TRUE-ish" is neither turned
// into a flag nor rejected.
TEST_F (RequestTest, IsInCallReturnsTheAnswerAsItIs)
{
    peer.answer ("IsInCall", "TRUE-ish");
    EXPECT_EQ (api->IsInCall(), "TRUE-ish");
}

// The peer stays silent for the first two receipts. With a 300 ms wait the request goes out at
// about 0, 300 and 600 ms, and the third is answered: two "one more time" lines and one
// completion.
TEST_F (RequestTest, AnAnswerDuringTheThirdWaitEndsTheRequestAfterThreeSends)
{
    api->setSyncTimeoutMs (300);
    peer.answer ("GetVersion", "9.9", 3);

    juce::String version;
    api->GetVersion (version);

    EXPECT_EQ (version, "9.9");
    const auto requests = peer.getRequests();
    ASSERT_EQ (requests.size(), 3);
    // Resends repeat the text with the same transaction id, so an answer to any of the sends finds
    // the one pending entry.
    EXPECT_EQ (requests[0], requests[1]);
    EXPECT_EQ (requests[1], requests[2]);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request timed out, send one more time"), 2);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request completed."), 1);
    EXPECT_EQ (api->getNumPendingRequests(), 0);
}

// One send and three resends, each followed by a 150 ms wait, so the call returns after about 600
// ms. The caller's variable is then overwritten with the empty text, not left as it was.
TEST_F (RequestTest, AnUnansweredRequestIsSentFourTimesThenReportedAsTimedOut)
{
    api->setSyncTimeoutMs (150);
    juce::String version = "unchanged";
    api->GetVersion (version);

    EXPECT_EQ (version, "");
    ASSERT_TRUE (peer.waitForRequests (4));
    const auto requests = peer.getRequests();
    ASSERT_EQ (requests.size(), 4);

    for (const auto& r : requests)
        EXPECT_EQ (r, requests[0]);

    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request timed out, send one more time"), 3);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request timed out."), 1);

    // The listener hears of it with the full request text, on the requesting thread.
    EXPECT_EQ (journalSnapshot(), juce::StringArray ("OnError CALL_TIMED_OUT " + requests[0]));
    EXPECT_EQ (api->getNumPendingRequests(), 0);

    // A late answer finds no entry.
    const auto xid = requests[0].fromLastOccurrenceOf ("[string:", false, false).dropLastCharacters (1);
    peer.sendEvent ("CallCompleted [string:" + xid + "] [uint:0] [stringvect:late]");
    ASSERT_TRUE (pumpMessagesUntil (
        [&] { return log.countStartingWith ("ClientAPI: CallCompleted with unknown transaction ID " + xid) == 1; },
        10000));
    EXPECT_EQ (log.levelOf ("ClientAPI: CallCompleted with unknown transaction ID"), "ERROR");
}

// The wait is set to 5 seconds so that a single send proves the malformed answer ended the request
// during its first wait, without a resend.
TEST_F (RequestTest, ASynchronousAnswerWithOtherThanOneResultGivesTheEmptyTextAtOnce)
{
    api->setSyncTimeoutMs (5000);
    peer.answerWithList ("GetNodeInfo", juce::StringArray ("a", "b"));

    juce::String info = "unchanged";
    api->GetNodeInfo (info);

    EXPECT_EQ (info, "");
    EXPECT_EQ (peer.getRequests().size(), 1);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Expecting 1 param for sync call with xid=XID:"), 1);
}

// Nobody waits for an asynchronous answer; its only effect is to remove the pending entry, which
// happens while this thread pumps messages.
TEST_F (RequestTest, AnAsynchronousAnswerClearsItsEntryOnTheMessageThread)
{
    peer.answer ("Logout", "done");
    api->Logout();

    ASSERT_TRUE (peer.waitForRequests (1));
    const auto xid = peer.getRequests()[0].fromLastOccurrenceOf ("[string:", false, false).dropLastCharacters (1);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return api->getNumPendingRequests() == 0; }, 10000));
    EXPECT_GE (log.indexOfStartingWith ("ClientAPI: Deleting IPC request with xid=" + xid),
               log.indexOfStartingWith ("ClientAPI: async request for xid: " + xid));
    EXPECT_EQ (journalSnapshot(), juce::StringArray()); // the answer reaches nobody
}

// A synchronous request gives up its entry when it times out, but an asynchronous one has no such
// end here: both entries are still counted after the peer has read the requests and messages have
// been pumped for 50 ms.
TEST_F (RequestTest, AsynchronousEntriesWithoutAnswerStayInTheTable)
{
    api->GetHYData();
    api->SetHYData ("x");
    ASSERT_TRUE (peer.waitForRequests (2));
    pumpMessagesFor (50);
    EXPECT_EQ (api->getNumPendingRequests(), 2);
}

TEST_F (RequestTest, ACompletionWithAnUnknownIdChangesNothing)
{
    api->GetHYData();
    ASSERT_TRUE (peer.waitForRequests (1));

    peer.sendEvent ("CallCompleted [string:XID:123] [uint:0] [stringvect:x]");
    // The log line shows that the completion has been handled. Without waiting for it, the count
    // of 1 below would hold merely because the event had not been read yet.
    ASSERT_TRUE (pumpMessagesUntil (
        [&] { return log.countStartingWith ("ClientAPI: CallCompleted with unknown transaction ID XID:123") == 1; },
        10000));
    EXPECT_EQ (api->getNumPendingRequests(), 1);
    EXPECT_EQ (journalSnapshot(), juce::StringArray());
}

TEST_F (RequestTest, TheFrameOfARequestHasTheSizeItsTextLengthGives)
{
    // 8 + 16 * (b / 16 + 1) + 20 bytes, where b = 4 * ceil (2n / 3) for a text of n UTF-16 units.
    for (int length : { 0, 1, 2, 3, 10, 47, 100, 333, 2000 })
        api->SetHYData (juce::String::repeatedString (juce::String::charToString (0xe9), length)); // one unit each

    ASSERT_TRUE (peer.waitForRequests (9));
    const auto requests = peer.getRequests();
    const auto sizes = peer.getFrameSizes();

    for (int i = 0; i < requests.size(); ++i)
    {
        // sizeInBytes includes the terminating null, hence the minus one: a text of 10 units takes
        // 22 bytes, and 22 / 2 - 1 = 10.
        const auto n = (int)requests[i].toUTF16().sizeInBytes() / 2 - 1;
        // Adding 2 before the integer division rounds up. For n = 10, b = 4 * (22 / 3) = 28, and
        // the frame has 8 + 16 * 2 + 20 = 60 bytes. When b is an exact multiple of 16, a further
        // 16 bytes are still added: n = 12 gives b = 32 and 8 + 48 + 20 = 76.
        const auto b = 4 * ((2 * n + 2) / 3);
        EXPECT_EQ (sizes[i], 8 + 16 * (b / 16 + 1) + 20) << "text of " << n << " units";
    }
}

TEST_F (RequestTest, ConnectWhileConnectedLeavesTheConnectionAlone)
{
    auto* connection = api->getConnection();
    // Port and key both differ from the peer's, so a true result with the same connection object
    // shows that the arguments are ignored while a connection is up.
    EXPECT_TRUE (api->connect (peer.getPort() + 1, "00"));
    EXPECT_EQ (api->getConnection(), connection);
    EXPECT_TRUE (api->isConnected());
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Attempt to connect to port when connection is already established, "
                                      "ignoring..."),
               1);
    EXPECT_EQ (peer.getNumClients(), 1);
}

TEST_F (RequestTest, EachRequestHasItsOwnTransactionId)
{
    for (int i = 0; i < 20; ++i)
        api->Logout();

    ASSERT_TRUE (peer.waitForRequests (20));
    juce::StringArray ids;

    // Duplicates are not added, so the list reaches 20 only if all ids differ. The closing bracket
    // left on each entry is the same for all and does not affect the comparison.
    for (const auto& r : peer.getRequests())
        ids.addIfNotAlreadyThere (r.fromLastOccurrenceOf ("[string:", false, false));

    EXPECT_EQ (ids.size(), 20);
}
} // namespace
