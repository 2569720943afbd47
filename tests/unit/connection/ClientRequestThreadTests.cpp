// Synchronous requests from several threads: one page's request that waits for its answer (or never
// gets one) holds up neither another thread's request nor a release of the client.

#include "ClientTestSupport.h"

#include <atomic>
#include <thread>

namespace
{
using ClientRequestThreadTests = ConnectedClientTest;

struct WaitingRequestCase
{
    const char* name;
    int syncTimeoutMs;
    int answeredFromReceipt; // 0: never answered
    const char* expectedAnswer;
    int expectedSends;
};

void PrintTo (const WaitingRequestCase& c, std::ostream* os)
{
    *os << c.name;
}

class AWaitingRequest : public ConnectedClientTest, public ::testing::WithParamInterface<WaitingRequestCase>
{
};

TEST_P (AWaitingRequest, LeavesAnotherThreadsRequestAnsweredAtOnce)
{
    const auto& c = GetParam();
    api->setSyncTimeoutMs (c.syncTimeoutMs);
    peer.answer ("IsLoggedIn", "TRUE");

    if (c.answeredFromReceipt > 0)
        peer.answer ("GetVersion", "9.9", c.answeredFromReceipt);

    juce::String firstAnswer = "unchanged";
    std::atomic<bool> firstReturned { false };
    std::thread first (
        [&]
        {
            api->GetVersion (firstAnswer);
            firstReturned = true;
        });

    // Once the first request is on its way (and waiting), this thread asks and is answered at once.
    ASSERT_TRUE (peer.waitForRequests (1));
    const auto secondAnswer = api->IsLoggedIn();
    const bool firstHadReturned = firstReturned.load();
    first.join();

    EXPECT_TRUE (secondAnswer);
    EXPECT_FALSE (firstHadReturned) << "the second request waited for the first one";
    EXPECT_EQ (firstAnswer, c.expectedAnswer);

    auto sends = 0;
    juce::String firstText;

    for (const auto& r : peer.getRequests())
    {
        if (withoutXid (r).endsWith (" GetVersion"))
        {
            ++sends;
            firstText = r;
        }
    }

    EXPECT_EQ (sends, c.expectedSends);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request timed out, send one more time"),
               c.expectedSends - 1);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request completed."), c.answeredFromReceipt > 0 ? 2 : 1);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request timed out."), c.answeredFromReceipt > 0 ? 0 : 1);
    EXPECT_EQ (journalSnapshot(), c.answeredFromReceipt > 0
                                      ? juce::StringArray()
                                      : juce::StringArray ("OnError CALL_TIMED_OUT " + firstText));

    EXPECT_EQ (api->getNumPendingRequests(), 0);
}

INSTANTIATE_TEST_SUITE_P (Cases, AWaitingRequest,
                          ::testing::Values (WaitingRequestCase { "AnsweredAfterItsFirstWait", 1500, 2, "9.9", 2 },
                                             WaitingRequestCase { "NeverAnswered", 500, 0, "", 4 }),
                          [] (const ::testing::TestParamInfo<WaitingRequestCase>& info) { return info.param.name; });

TEST_F (ClientRequestThreadTests, AReleaseOnAnotherThreadIsNotHeldUpByAWaitingRequest)
{
    api->setSyncTimeoutMs (400);
    std::atomic<bool> requestReturned { false };
    juce::String answer = "unchanged";
    std::thread waiting (
        [&]
        {
            answer = api->IsInCall();
            requestReturned = true;
        });

    ASSERT_TRUE (peer.waitForRequests (1));
    QuarnClientAPI::ReleaseInstance();
    const bool returnedBeforeRelease = requestReturned.load();
    api = QuarnClientAPI::GetInstance(); // a new client: the waiting one is no longer handed out
    waiting.join();

    EXPECT_FALSE (returnedBeforeRelease) << "the release waited for the request";
    EXPECT_EQ (answer, "");
    EXPECT_TRUE (peer.waitForRequests (4));
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request timed out."), 1);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Destroying..."), 1);
    EXPECT_NE (QuarnClientAPI::getInstanceWithoutCreating(), nullptr);
}

TEST_F (ClientRequestThreadTests, ALinkLostAndReplacedWhileARequestWaitsEndsItWithATimeOut)
{
    api->setSyncTimeoutMs (400);
    auto* first = api->getConnection();
    juce::String version = "unchanged";
    std::thread waiting ([&] { api->GetVersion (version); });

    // The link goes and a new connection is made while the request waits: its resends stay on the
    // connection it was sent on (now retired), so the new link carries none of them.
    ASSERT_TRUE (peer.waitForRequests (1));
    peer.dropClient();
    ASSERT_TRUE (waitForJournal ("OnClientDisconnected"));
    ASSERT_TRUE (api->connect (peer.getPort(), peer.getKeyText()));
    ASSERT_TRUE (waitForJournal ("OnClientConnected"));
    waiting.join();

    EXPECT_NE (api->getConnection(), first);
    EXPECT_EQ (version, "");
    EXPECT_EQ (peer.getRequests().size(), 1);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Synchronous request timed out."), 1);
    EXPECT_TRUE (journalSnapshot().contains ("OnError CALL_TIMED_OUT " + peer.getRequests()[0]));
    EXPECT_EQ (api->getNumPendingRequests(), 0);
}

// What arrives on the link while a request waits besides its answer goes on as at any other time.
TEST_F (ClientRequestThreadTests, EventsThatArriveWhileARequestWaitsReachTheListenersInOrder)
{
    api->setSyncTimeoutMs (300);
    peer.answer ("IsLoggedIn", "TRUE", 2);
    std::atomic<bool> loggedIn { false };
    std::thread waiting ([&] { loggedIn = api->IsLoggedIn(); });

    EXPECT_TRUE (peer.waitForRequests (1));

    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (peer.sendEvent ("OnError [string:E" + juce::String (i) + "] [string:while waiting]"));

    EXPECT_TRUE (waitForJournal ("OnError E2 while waiting"));
    waiting.join();

    EXPECT_TRUE (loggedIn.load());
    EXPECT_EQ (journalSnapshot(), juce::StringArray ({ "OnError E0 while waiting", "OnError E1 while waiting",
                                                       "OnError E2 while waiting" }));
    EXPECT_EQ (api->getNumPendingRequests(), 0);
}

TEST_F (ClientRequestThreadTests, ADeactivateThatArrivesWhileARequestWaitsEndsTheLinkAndTheRequestTimesOut)
{
    api->setSyncTimeoutMs (200);
    auto* first = api->getConnection();
    juce::String version = "unchanged";
    std::thread waiting ([&] { api->GetVersion (version); });

    EXPECT_TRUE (peer.waitForRequests (1));
    EXPECT_TRUE (peer.sendEvent ("Deactivate"));
    EXPECT_TRUE (peer.waitForClosedByClients (1));

    // A slow machine may let a timeout pass before the Deactivate is read: a resend before it is on the
    // link like the request. Every resend after it goes out on the retired connection: nowhere.
    const auto sentBeforeTheEnd = peer.getRequests().size();
    waiting.join();

    EXPECT_FALSE (first->isActive());
    EXPECT_FALSE (first->isTransportConnected());
    EXPECT_EQ (version, "");
    EXPECT_GE (sentBeforeTheEnd, 1);
    EXPECT_EQ (peer.getRequests().size(), sentBeforeTheEnd);
    EXPECT_TRUE (journalSnapshot().contains ("OnError CALL_TIMED_OUT " + peer.getRequests()[0]));
    EXPECT_EQ (api->getNumPendingRequests(), 0);
}
} // namespace
