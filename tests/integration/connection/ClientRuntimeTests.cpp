// The runtime client against the reference runtime started as a real process: requests as the
// runtime receives them, answers and time-outs, events to listeners, broken frames, retirement and
// lost links. The runtime is driven through its control port.

#include "integration/RuntimeProcess.h"
#include "protocol/ProxyTransport.h"
#include "protocol/RPCClientConnection.h"
#include "support/MessageLoop.h"
#include "unit/connection/ClientFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
// Every test gets a runtime process of its own, a client already connected to it and an empty
// journal, so a test can compare the whole journal and the full list of received requests with
// exact expectations.
class ClientRuntimeTest : public ClientFixture
{
protected:
    ClientRuntimeTest()
        : ClientFixture (20000)
    {
    }

    void SetUp() override
    {
        // The log is captured before the client exists, so lines from the first connect are in it
        // too. Counts in the tests therefore match on the start of a specific line.
        captureLog();
        ASSERT_TRUE (runtime.start ({ "--event-delay-ms", "20", "--quality-interval-ms", "0" }));
        createClient();
        ASSERT_TRUE (api->connect (runtime.getInfo().port, runtime.getInfo().keyText));
        // The connected event comes through the message loop after connect() has returned. It has
        // to be waited for before the journal is cleared, or it could turn up later in the middle
        // of a test and break its exact comparison.
        ASSERT_TRUE (waitForJournal ("OnClientConnected"));
        journalClear();
    }

    /** Sends an event through the runtime, then a marker event, and waits until the marker arrived:
        by then everything sent before it has been handled on the message thread. */
    void sendEventAndSettle (const juce::String& text)
    {
        // The number after "ok" is how many clients the event went to, so "ok 1" also shows that
        // the link is up. A failed ASSERT leaves just this helper: the calling test runs on,
        // already marked as failed.
        ASSERT_EQ (runtime.controlLine ("event " + text), "ok 1");
        ASSERT_EQ (runtime.controlLine ("event " + marker), "ok 1");
        ASSERT_TRUE (waitForJournal (markerCall));
    }

    // One line for each request in order of arrival, read afresh from the runtime on every call. A
    // request that is sent again adds another line.
    juce::StringArray receivedRequests() const
    {
        return runtime.control ("received");
    }

    // Waits for at least this many requests, asking the runtime again while messages are pumped.
    // More may have come, so a test that needs an exact number checks the size itself.
    bool waitForRequests (int count)
    {
        return pumpMessagesUntil ([&] { return receivedRequests().size() >= count; }, 20000);
    }

    // The event as the runtime is told to send it; markerCall is the same event as the journal
    // records it. Change both together, or sendEventAndSettle waits for a line that does not come.
    const juce::String marker = "OnCallQuality [string:end] [string:end]";
    const juce::String markerCall = "OnCallQuality end end";

    RuntimeProcess runtime;
};

juce::StringArray lines (std::initializer_list<juce::String> items)
{
    juce::StringArray result;

    for (const auto& item : items)
        result.add (item);

    return result;
}

// Each call is paired with the text the runtime should have received for it. The calls run one
// after another on this thread, so entry i of the received list belongs to case i.
TEST_F (ClientRuntimeTest, EveryRequestReachesTheRuntimeAsItsText)
{
    struct Case
    {
        std::function<void()> call;
        juce::String expected; // "U" stands for the client UUID
    };

    auto& a = *api;
    const juce::String p = "plugin7";

    // The order of the rows matters: the runtime numbers its calls, so StartCall gets "call-1" and
    // the later AwaitCall "call-2". Two rows differ from the pattern: Cancel is sent under its
    // second argument instead of the client UUID, and Destroy goes out as DestroyClient.
    const std::vector<Case> cases {
        { [&] { a.Setup ("s1", "s2", 3, "http://h/p", "agent", p); },
          "U Setup [string:s1] [string:s2] [string:3] [string:http://h/p] [string:agent] [string:plugin7]" },
        { [&] { a.TryLogin ("c1", "bob", "http://h/", p); },
          "U TryLogin [string:c1] [string:bob] [string:http://h/] [string:plugin7]" },
        { [&] { a.CompleteImprint ("c1", "bob", "t3", p); },
          "U CompleteImprint [string:c1] [string:bob] [string:t3] [string:plugin7]" },
        { [&] { a.IsLoggedIn(); }, "U IsLoggedIn" },
        { [&] { EXPECT_EQ (a.StartCall ("callee", "a2", "a3", "a4", "a5", "a6", p), "call-1"); },
          "U StartCall [string:callee] [string:a2] [string:a3] [string:a4] [string:a5] [string:a6] [string:plugin7]" },
        { [&] { a.IsInCall(); }, "U IsInCall" },
        { [&] { a.IsRingingIn(); }, "U IsRingingIn" },
        { [&] { a.IsRingingOut(); }, "U IsRingingOut" },
        { [&] { a.EndCall ("call-1", "a2", p); }, "U EndCall [string:call-1] [string:a2] [string:plugin7]" },
        { [&] { EXPECT_EQ (a.AwaitCall ("a1", "a2", "a3", "a4", p), "call-2"); },
          "U AwaitCall [string:a1] [string:a2] [string:a3] [string:a4] [string:plugin7]" },
        { [&] { a.AnswerCall ("call-2", "a2", p); }, "U AnswerCall [string:call-2] [string:a2] [string:plugin7]" },
        { [&] { a.AnsweredCall ("call-2", p); }, "U AnsweredCall [string:call-2] [string:plugin7]" },
        { [&] { a.Cancel ("first", "second", p); }, "second Cancel [string:first] [string:second] [string:plugin7]" },
        { [&] { a.SetHYData ("d1"); }, "U SetHYData [string:d1]" },
        { [&] { a.GetHYData(); }, "U GetHYData" },
        { [&] { a.SendRoadBlock ("r1", "r2"); }, "U SendRoadBlock [string:r1] [string:r2]" },
        { [&]
          {
              juce::String info;
              a.GetNodeInfo (info);
              EXPECT_TRUE (info.startsWith ("HalcyraVideoCalling reference runtime")) << info;
          },
          "U GetNodeInfo" },
        { [&]
          {
              juce::String version;
              a.GetVersion (version);
              EXPECT_EQ (version, "2.0.0.447");
          },
          "U GetVersion" },
        { [&] { a.Logout(); }, "U Logout" },
        { [&] { a.Destroy (p); }, "U DestroyClient [string:plugin7]" },
    };

    for (const auto& c : cases)
        c.call();

    // Not every call waits for an answer, so the last requests may still be under way when the
    // loop ends.
    ASSERT_TRUE (waitForRequests ((int)cases.size()));
    const auto received = receivedRequests();
    // The wait above is content with more requests than cases. The exact size catches one that was
    // sent twice, which would shift all the comparisons after it.
    ASSERT_EQ (received.size(), (int)cases.size()) << received.joinIntoString ("\n");

    for (size_t i = 0; i < cases.size(); ++i)
    {
        // This replaces every capital U followed by a space, so no argument in the table may
        // contain that pair. The Cancel row has none and stays as it is.
        const auto expected = cases[i].expected.replace ("U ", api->getClientUUID() + " ");
        // The transaction ID cannot be written into the table, so it is cut out for the
        // comparison; the next check makes sure that it was there.
        EXPECT_EQ (withoutXid (received[(int)i]), expected);
        EXPECT_TRUE (received[(int)i].contains (" [string:XID:")) << received[(int)i];
    }

    // The last of the 21: the runtime takes it and quits.
    api->ForceQuitServer (true, p);
    // Quitting is tested apart from the table because the received list is read from the running
    // runtime, which is gone after this request.
    EXPECT_TRUE (runtime.waitForExit());
    EXPECT_EQ (runtime.getExitCode(), 0u);
}

TEST_F (ClientRuntimeTest, ALoginAnswersTrueOnceTheRuntimeHasLoggedIn)
{
    EXPECT_FALSE (api->IsLoggedIn());
    api->TryLogin ("c1", "bob", "http://h/", "p1");
    // TryLogin returns before the login is done, and the outcome comes as this event. Asking
    // IsLoggedIn without waiting for it could still get the old answer.
    ASSERT_TRUE (waitForJournal ("OnLoginStatusChange 2 bob"));
    EXPECT_TRUE (api->IsLoggedIn());
}

TEST_F (ClientRuntimeTest, AnAnswerDuringTheThirdWaitEndsTheRequestAfterThreeSends)
{
    // Waits of 1000 ms; the answer to the first send comes after 2500 ms, inside the third wait.
    api->setSyncTimeoutMs (1000);
    ASSERT_EQ (runtime.controlLine ("answer-delay 2500"), "ok");

    juce::String version;
    api->GetVersion (version);

    EXPECT_EQ (version, "2.0.0.447");
    // The sends go out at about 0, 1000 and 2000 ms, and the answer comes at 2500 ms. Two waits
    // have run out by then and the third ends with the answer: two time-out lines, one completion,
    // three requests received.
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request timed out, send one more time"), 2);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request completed."), 1);

    const auto received = receivedRequests();
    ASSERT_EQ (received.size(), 3);
    // The texts are compared with their transaction IDs. A repeat keeps the ID of the first send,
    // which is why the answer to the first send can still complete the request.
    EXPECT_EQ (received[0], received[1]);
    EXPECT_EQ (received[1], received[2]);
}

TEST_F (ClientRuntimeTest, ARequestWhoseAnswerIsLateLeavesAnotherThreadsRequestAnsweredAtOnce)
{
    // The runtime sends the first answer 1500 ms late (scheduled, its reading goes on), the second at once.
    api->setSyncTimeoutMs (5000);
    ASSERT_EQ (runtime.controlLine ("answer-delay 1500"), "ok");

    juce::String version;
    std::atomic<bool> firstReturned { false };
    // GetVersion blocks its caller until the answer is there, so the slow request needs a thread
    // of its own while this one makes the second request.
    std::thread first (
        [&]
        {
            api->GetVersion (version);
            firstReturned = true;
        });

    // The runtime must have taken the first request while the delay was still 1500 ms. If the
    // delay were reset earlier, both would be answered at once and the test would show nothing.
    ASSERT_TRUE (waitForRequests (1));
    ASSERT_EQ (runtime.controlLine ("answer-delay 0"), "ok");
    const auto loggedIn = api->IsLoggedIn();
    // Read before the join, since after it the flag is true in any case. False here means that the
    // second answer overtook the first.
    const bool firstHadReturned = firstReturned.load();
    // The other thread writes version, so it may be read here only after the join.
    first.join();

    EXPECT_FALSE (loggedIn);
    EXPECT_FALSE (firstHadReturned) << "the second request waited for the first one";
    EXPECT_EQ (version, "2.0.0.447");
    EXPECT_EQ (receivedRequests().size(), 2);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request completed."), 2);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request timed out"), 0);
    EXPECT_EQ (api->getNumPendingRequests(), 0);
}

TEST_F (ClientRuntimeTest, AnUnansweredRequestIsSentFourTimesAndTimesOutAfterAboutEightSeconds)
{
    // The time bounds below are worked out from this default, so a changed default fails here
    // first.
    ASSERT_EQ (api->getSyncTimeoutMs(), 2000);
    ASSERT_EQ (runtime.controlLine ("never-answer on"), "ok");

    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto answer = api->IsInCall();
    const auto waitedMs = juce::Time::getMillisecondCounterHiRes() - started;

    // Four waits of 2000 ms: half or twice that would leave these bounds.
    EXPECT_GE (waitedMs, 6000.0);
    EXPECT_LE (waitedMs, 12000.0);
    // An empty answer is how the caller sees the time-out; a runtime that answers says "0" when
    // there is no call.
    EXPECT_EQ (answer, "");
    const auto received = receivedRequests();
    ASSERT_EQ (received.size(), 4);

    for (const auto& r : received)
        EXPECT_EQ (r, received[0]);

    // The whole journal is compared: four sends lead to a single error report, and its text is the
    // request as sent, with its transaction ID.
    EXPECT_EQ (journalSnapshot(), juce::StringArray ("OnError CALL_TIMED_OUT " + received[0]));
    EXPECT_EQ (api->getNumPendingRequests(), 0);
}

TEST_F (ClientRuntimeTest, ACompletionWithAnUnknownTransactionIdIsLoggedAndIgnored)
{
    api->GetHYData();
    // The client's own request must be finished first. If it were still pending, the final count
    // of zero could fail for a reason that has nothing to do with the stray completion.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return api->getNumPendingRequests() == 0; }, 20000));

    sendEventAndSettle ("CallCompleted [string:XID:abc123] [uint:0] [stringvect:x]");
    EXPECT_EQ (log.countStartingWith ("ClientAPI: CallCompleted with unknown transaction ID XID:abc123"), 1);
    EXPECT_EQ (log.levelOf ("ClientAPI: CallCompleted with unknown transaction ID XID:abc123"), "ERROR");
    // The marker alone in the journal shows that the stray completion was not passed on to the
    // listener as an error or any other event.
    EXPECT_EQ (journalSnapshot(), juce::StringArray (markerCall));
    EXPECT_EQ (api->getNumPendingRequests(), 0);
}

TEST_F (ClientRuntimeTest, EventsReachThreeListenersInDescendingOrderOfIdentity)
{
    std::vector<std::unique_ptr<RecordingClientListener>> listeners;
    const auto byAddress = replaceListenerByWalkOrderedOnes (listeners, 3);

    ASSERT_EQ (runtime.controlLine ("event OnLoginStatusChange [uint:2] [string:alice]"), "ok 1");
    ASSERT_EQ (runtime.controlLine ("event OnError [string:E7] [string:text]"), "ok 1");
    // Three listeners times two events make six lines. The expected order also shows that one
    // event reaches all the listeners before the next event begins.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return journalSnapshot().size() == 6; }, 20000));

    EXPECT_EQ (journalSnapshot(), lines ({ "0: OnLoginStatusChange 2 alice", "1: OnLoginStatusChange 2 alice",
                                           "2: OnLoginStatusChange 2 alice", "0: OnError E7 text", "1: OnError E7 text",
                                           "2: OnError E7 text" }));

    // The listeners end with this test, so the client has to let go of their addresses while they
    // still exist.
    for (auto* l : byAddress)
        api->RemoveListener (l);
}

TEST_F (ClientRuntimeTest, AMyVideoChangeReachesNoListener)
{
    // The marker is sent after this event and arrives, so the event is missing from the journal
    // because it was not passed on, not because it is late.
    sendEventAndSettle ("OnCallMyVideoChange [string:on]");
    EXPECT_EQ (journalSnapshot(), juce::StringArray (markerCall));
}

TEST_F (ClientRuntimeTest, AListenerThatRemovesItselfMidFanOutLeavesTheOthersCalled)
{
    RecordingClientListener a (journal, "a"), b (journal, "b");
    // The fixture's own listener would add lines of its own to the journal and upset the count of
    // three.
    api->RemoveListener (&listener);
    api->AddListener (&a);
    api->AddListener (&b);
    // Listeners are called from the highest address down. Removing the first one during its own
    // call is the telling case, because another listener is still to be called after it.
    auto* remover = std::max (&a, &b); // called first

    remover->onCallStatus = [&] { api->RemoveListener (remover); };
    ASSERT_EQ (runtime.controlLine ("event OnCallStatusChange [uint:2] [string:c1] [string:peer]"), "ok 1");
    ASSERT_EQ (runtime.controlLine ("event OnCallStatusChange [uint:4] [string:c1] [string:peer]"), "ok 1");
    // Two lines from the first event, when both are still registered, and one from the second,
    // when the remover is gone.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return journalSnapshot().size() == 3; }, 20000));

    // Which of the two locals has the higher address is up to the compiler, so the expected names
    // are worked out at run time.
    const auto other = remover == &a ? juce::String ("b") : juce::String ("a");
    const auto self = remover == &a ? juce::String ("a") : juce::String ("b");
    EXPECT_EQ (journalSnapshot(),
               lines ({ self + ": OnCallStatusChange 2 c1 peer", other + ": OnCallStatusChange 2 c1 peer",
                        other + ": OnCallStatusChange 4 c1 peer" }));
    api->RemoveListener (&a);
    api->RemoveListener (&b);
}

// The release is made while the message thread is inside a listener call, and that call waits for
// the releasing thread. So ReleaseInstance must return without waiting for the fan-out, and the
// instance must outlive it until the fan-out is over.
TEST_F (ClientRuntimeTest, AReleaseFromAnotherThreadWaitsForTheRunningFanOut)
{
    bool aliveAfterRelease = false;

    listener.onError = [&]
    {
        std::thread other ([] { QuarnClientAPI::ReleaseInstance(); });
        other.join();
        aliveAfterRelease = QuarnClientAPI::getInstanceWithoutCreating() == api;
        listener.onError = nullptr;
    };

    ASSERT_EQ (runtime.controlLine ("event OnError [string:E] [string:m]"), "ok 1");
    ASSERT_TRUE (waitForJournal ("OnError E m"));
    // The instance goes away later, while messages are pumped, so its end has to be waited for.
    ASSERT_TRUE (pumpMessagesUntil ([] { return QuarnClientAPI::getInstanceWithoutCreating() == nullptr; }, 20000));
    EXPECT_TRUE (aliveAfterRelease);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Destroying..."), 1);
}

struct CorruptionCase
{
    // Sent to the runtime after "corrupt", and also used as the name of the test, so it must be
    // unique and made of letters, digits or underscores.
    const char* mode;
    const char* logged; // a line the refusal leaves, or empty
    const char* absent; // a line another refusal would leave, which this one must not, or empty
};

class ClientRuntimeCorruptionTest : public ClientRuntimeTest, public ::testing::WithParamInterface<CorruptionCase>
{
};

TEST_P (ClientRuntimeCorruptionTest, ABrokenFrameIsDroppedAndTheConnectionStays)
{
    const auto& c = GetParam();
    ASSERT_EQ (runtime.controlLine (juce::String ("corrupt ") + c.mode), "ok");
    // The corruption hits the frame with this OnError, and the marker behind it arrives whole.
    // That shows the client found the start of the next frame again on the same connection.
    sendEventAndSettle ("OnError [string:lost] [string:frame]");

    EXPECT_EQ (journalSnapshot(), juce::StringArray (markerCall));
    EXPECT_TRUE (api->isConnected());

    if (*c.logged != 0)
    {
        EXPECT_EQ (log.countStartingWith (c.logged), 1);
    }

    if (*c.absent != 0)
    {
        EXPECT_EQ (log.countStartingWith (c.absent), 0);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Modes, ClientRuntimeCorruptionTest,
    // A padding refusal comes after a MAC that checked out: it must leave no MAC error behind.
    ::testing::Values (CorruptionCase { "magic", "", "" }, CorruptionCase { "length", "", "" },
                       CorruptionCase { "mac", "MAC error", "" },
                       CorruptionCase { "padding", "IPC: Bad message received; Cryptographic error! connection ",
                                        "MAC error" }),
    [] (const ::testing::TestParamInfo<CorruptionCase>& info) { return std::string (info.param.mode); });

TEST_F (ClientRuntimeTest, DeactivateRetiresTheConnection)
{
    auto* connection = api->getConnection();
    ASSERT_EQ (runtime.controlLine ("deactivate"), "ok 1");
    ASSERT_TRUE (pumpMessagesUntil ([&] { return api->getConnection() == nullptr; }, 20000));
    EXPECT_FALSE (connection->isActive());
    EXPECT_FALSE (api->isConnected());

    // The retired link is closed at once: the runtime's events soon reach no client, and none that the
    // link still carried reaches a listener.
    EXPECT_TRUE (pumpMessagesUntil (
        [&] { return runtime.controlLine ("event OnError [string:E] [string:m]") == "ok 0"; }, 20000));
    pumpMessagesFor (50);
    // An empty journal also means that no OnClientDisconnected was reported: being deactivated by
    // the runtime is not announced to listeners as a lost link is.
    EXPECT_EQ (journalSnapshot(), juce::StringArray());

    // A new connection is made for the next connect, and works.
    ASSERT_TRUE (api->connect (runtime.getInfo().port, runtime.getInfo().keyText));
    EXPECT_NE (api->getConnection(), connection);
    // The "0" is a real answer over the new connection; a request that got none would return an
    // empty text.
    EXPECT_EQ (api->IsInCall(), "0");
}

struct LossCase
{
    // With "drop" the runtime cuts the connection, with "die" the process itself ends. The command
    // is also the name of the test.
    const char* command;
};

class ClientRuntimeLossTest : public ClientRuntimeTest, public ::testing::WithParamInterface<LossCase>
{
};

TEST_P (ClientRuntimeLossTest, ALostLinkPostsExactlyOneDisconnection)
{
    auto* connection = api->getConnection();
    // The reply is not checked, since a runtime that dies may not give one.
    runtime.control (GetParam().command);

    ASSERT_TRUE (waitForJournal ("OnClientDisconnected"));
    EXPECT_FALSE (connection->isActive());
    // Checked without further waiting: by the time listeners hear of the loss, the client has
    // already let go of the connection.
    EXPECT_EQ (api->getConnection(), nullptr);

    connection->connectionLost(); // a second report, after deactivation
    // A second disconnection would come through the message loop, so it is given time to show
    // before the journal is compared.
    pumpMessagesFor (100);
    EXPECT_EQ (journalSnapshot(), juce::StringArray ("OnClientDisconnected"));
    // (Links of earlier tests' connections may end and log meanwhile; only this connection counts.)
    EXPECT_EQ (log.countStartingWith ("IPC: Deactivating connection " + logAddress (connection)), 1);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: client API disconnected!"), 1);
}

INSTANTIATE_TEST_SUITE_P (Losses, ClientRuntimeLossTest, ::testing::Values (LossCase { "drop" }, LossCase { "die" }),
                          [] (const ::testing::TestParamInfo<LossCase>& info)
                          { return std::string (info.param.command); });

TEST_F (ClientRuntimeTest, AConnectThatFailsTwiceSwitchesToTheProxyOnlyOnceAndOnlyWhereThereIsOne)
{
    // The runtime crashes; its port then refuses connections.
    runtime.control ("die");
    ASSERT_TRUE (waitForJournal ("OnClientDisconnected"));
    // The port is sure to be closed only when the process has ended; a connect before that might
    // still get through.
    ASSERT_TRUE (runtime.waitForExit());

    EXPECT_FALSE (api->connect (runtime.getInfo().port, runtime.getInfo().keyText));
    auto* connection = api->getConnection();
    ASSERT_NE (connection, nullptr);
    EXPECT_FALSE (api->connect (runtime.getInfo().port, runtime.getInfo().keyText));
    // A failed connect keeps the connection object and the next attempt uses it again, so what it
    // learned from the first failure is still there at the second.
    EXPECT_EQ (api->getConnection(), connection);

    // Counted after both failures, so a switch made at each of them would give 2.
    const auto switches = log.countStartingWith (
        "IPC: switching to proxy connection, since direct connection failed to connect! " + logAddress (connection));
    EXPECT_EQ (switches, proxyTransportAvailable() ? 1 : 0);
    EXPECT_EQ (connection->isUsingProxy(), proxyTransportAvailable());
    EXPECT_EQ (connection->hasTransport(), ! proxyTransportAvailable()); // no proxy class registered here

    if (! proxyTransportAvailable())
    {
        // Natively the direct transport stays, and reaches the next runtime that comes up.
        RuntimeProcess next;
        ASSERT_TRUE (next.start ({}));
        EXPECT_TRUE (api->connect (next.getInfo().port, next.getInfo().keyText));
        EXPECT_EQ (api->getConnection(), connection);
        EXPECT_EQ (api->IsInCall(), "0");
    }
}
} // namespace
