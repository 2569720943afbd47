// The connection's life: connecting, deactivation by the runtime, a lost socket, the proxy switch,
// and the client instance's own lifetime.

#include "ClientTestSupport.h"
#include "protocol/ProxyTransport.h"
#include "protocol/StatusCodes.h"

#include <thread>

namespace
{
using ConnectionTest = ConnectedClientTest;

TEST_F (ConnectionTest, DeactivateRetiresTheConnectionAndDetachesIt)
{
    auto* connection = api->getConnection();
    ASSERT_NE (connection, nullptr);

    ASSERT_TRUE (peer.sendEvent ("Deactivate"));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return api->getConnection() == nullptr; }, 10000));
    EXPECT_FALSE (connection->isActive());
    EXPECT_FALSE (api->isConnected());
    EXPECT_EQ (log.countStartingWith ("IPC: Deactivating connection " + logAddress (connection)), 1);

    // Its link is closed, and the connection takes nothing more that its transport might still hand it.
    ASSERT_TRUE (peer.waitForClosedByClients (1));
    connection->messageReceived (juce::MemoryBlock ("late", 4));
    ASSERT_TRUE (pumpMessagesUntil (
        [&] { return log.countStartingWith ("IPC: Trying to process data by inactive connection!") == 1; }, 10000));
    EXPECT_EQ (log.levelOf ("IPC: Trying to process data by inactive connection!"), "ERROR");

    // A request now finds no connection object: logged, and the listeners are not told.
    api->Logout();
    EXPECT_EQ (log.countStartingWith ("ClientAPI: No RPC Conection! Failed to send async message: "), 1);
    EXPECT_EQ (log.levelOf ("ClientAPI: No RPC Conection!"), "ERROR");
    pumpMessagesFor (20);
    EXPECT_EQ (journalSnapshot(), juce::StringArray());

    // The next connect makes a new connection.
    ASSERT_TRUE (api->connect (peer.getPort(), peer.getKeyText()));
    EXPECT_NE (api->getConnection(), nullptr);
    EXPECT_NE (api->getConnection(), connection);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: connection is null when trying to connect! Re-creating connection!"),
               1);
}

TEST_F (ConnectionTest, ARetiredConnectionClosesItsLinkAtOnce)
{
    // Each round the runtime retires the connection and the client connects anew: the retired link
    // (a socket and a reading thread) must not stay open until the client goes.
    std::vector<RPCClientConnection*> retired;
    const auto closedBefore = peer.getNumClosedByClients();

    for (int round = 1; round <= 5; ++round)
    {
        SCOPED_TRACE (round);
        auto* connection = api->getConnection();
        ASSERT_TRUE (peer.sendEvent ("Deactivate"));
        ASSERT_TRUE (pumpMessagesUntil ([&] { return api->getConnection() == nullptr; }, 10000));
        ASSERT_TRUE (peer.waitForClosedByClients (closedBefore + round)) << "the retired link stayed open";
        retired.push_back (connection);

        // The next round's "Deactivate" goes to the newest link the peer has taken.
        ASSERT_TRUE (api->connect (peer.getPort(), peer.getKeyText()));
        ASSERT_TRUE (peer.waitForClients (1 + round));
    }

    for (auto* connection : retired)
        EXPECT_FALSE (connection->isTransportConnected());

    EXPECT_TRUE (api->isConnected());
    pumpMessagesFor (20);
    EXPECT_FALSE (journalSnapshot().contains ("OnClientDisconnected")) << "a retirement is not a lost link";
}

TEST_F (ConnectionTest, ALostSocketPostsExactlyOneDisconnection)
{
    auto* connection = api->getConnection();
    peer.dropClient();

    ASSERT_TRUE (waitForJournal ("OnClientDisconnected"));
    EXPECT_FALSE (connection->isActive());
    EXPECT_EQ (api->getConnection(), nullptr);
    // (Links of earlier tests' connections may end and log meanwhile; only this connection counts.)
    EXPECT_EQ (log.countStartingWith ("IPC: Deactivating connection " + logAddress (connection)), 1);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: client API disconnected!"), 1);

    // A second loss report, after deactivation, posts nothing.
    connection->connectionLost();
    ASSERT_TRUE (peer.waitForClients (1));
    pumpMessagesFor (50);
    EXPECT_EQ (journalSnapshot(), juce::StringArray ("OnClientDisconnected"));
}

TEST_F (ConnectionTest, SendingOnARetiredConnectionIsRefused)
{
    auto* connection = api->getConnection();
    connection->deactivate();
    log.clear();

    EXPECT_FALSE (connection->sendMessage (juce::MemoryBlock ("abcd", 4)));
    EXPECT_EQ (log.countStartingWith ("IPC: Trying to send data from inactive connection!"), 1);
    EXPECT_EQ (log.levelOf ("IPC: Trying to send data from inactive connection!"), "ERROR");
}

TEST_F (ConnectionTest, EmptyMessagesAreRefusedBothWays)
{
    auto* connection = api->getConnection();

    EXPECT_FALSE (connection->sendMessage ({}));
    EXPECT_EQ (log.countStartingWith ("IPC: Trying to send empty message"), 1);

    connection->messageReceived ({});
    EXPECT_EQ (log.countStartingWith ("IPC: Received empty message"), 1);
    EXPECT_EQ (log.levelOf ("IPC: Received empty message"), "ERROR");
    EXPECT_TRUE (api->isConnected());
}

TEST_F (ConnectionTest, AMessageWhoseProtectedFormExceedsAFrameIsRefusedWithItsLine)
{
    // 10,485,727 plain bytes are protected into 10,485,748, which a frame carries; one byte more
    // gives 10,485,764, which no frame can carry.
    auto* connection = api->getConnection();

    EXPECT_TRUE (connection->sendMessage (juce::MemoryBlock (10485727, true)));
    EXPECT_EQ (log.countStartingWith ("IPC: Data encryption failed"), 0);

    for (const size_t tooLarge : { (size_t)10485728, (size_t)10485759, (size_t)10485760 })
    {
        log.clear();
        EXPECT_FALSE (connection->sendMessage (juce::MemoryBlock (tooLarge, true))) << tooLarge;
        EXPECT_EQ (log.countStartingWith ("IPC: Data encryption failed"), 1) << tooLarge;
        EXPECT_EQ (log.levelOf ("IPC: Data encryption failed"), "ERROR");
    }

    EXPECT_TRUE (api->isConnected());
}

TEST_F (ConnectionTest, ARetiredConnectionMakesRequestsFailWithApiCallFailed)
{
    // Holding the connection lock keeps the deactivated connection current for a moment: the reading
    // thread has retired it but waits to detach it, which is when a request meets a connection
    // object that is no longer active.
    auto* connection = api->getConnection();

    {
        const juce::ScopedLock cl (api->getConnectionLock());
        ASSERT_TRUE (peer.sendEvent ("Deactivate"));

        for (int i = 0; i < 1000 && connection->isActive(); ++i)
            juce::Thread::sleep (5);

        ASSERT_FALSE (connection->isActive());
        EXPECT_EQ (api->getConnection(), connection);

        api->Logout();
        EXPECT_EQ (api->IsInCall(), "");
    }

    EXPECT_EQ (journalSnapshot(),
               juce::StringArray ("OnError API_CALL_FAILED Failed to send message - no RPC connection",
                                  "OnError API_CALL_FAILED Failed to send message - no RPC connection"));
    EXPECT_EQ (log.countStartingWith ("ClientAPI: No RPC Conection! Failed to send sync message: "), 1);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return api->getConnection() == nullptr; }, 10000));
}

TEST_F (ConnectionTest, ATimedOutRequestDoesNotDeadlockAListenerThatMakesARequestMeanwhile)
{
    // Thread B's request times out while the message thread, inside a fan-out, waits to make its own
    // request. B's error must not wait for the fan-out while holding the connection lock.
    api->setSyncTimeoutMs (100);
    juce::String answerOfB = "unset", answerOfListener = "unset";
    std::thread requester;

    listener.onCallStatus = [&]
    {
        requester = std::thread ([&] { answerOfB = api->IsInCall(); });
        peer.waitForRequests (1);
        answerOfListener = api->IsInCall();
    };

    ASSERT_TRUE (peer.sendEvent ("OnCallStatusChange [uint:2] [string:c] [string:d]"));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return answerOfListener != "unset"; }, 30000));
    requester.join();

    EXPECT_EQ (answerOfB, "");
    EXPECT_EQ (answerOfListener, "");
    EXPECT_EQ (peer.getRequests().size(), 8);
    int timeouts = 0;

    for (const auto& line : journalSnapshot())
        timeouts += line.startsWith ("OnError CALL_TIMED_OUT ") ? 1 : 0;

    EXPECT_EQ (timeouts, 2);
}

TEST_F (ConnectionTest, ConnectingAgainAfterTheClientWasReleasedMakesAFreshClient)
{
    const auto uuid = api->getClientUUID();
    QuarnClientAPI::ReleaseInstance();
    EXPECT_EQ (QuarnClientAPI::getInstanceWithoutCreating(), nullptr);
    QuarnClientAPI::ReleaseInstance(); // nothing to release

    api = QuarnClientAPI::GetInstance();
    EXPECT_NE (api->getClientUUID(), uuid);
    EXPECT_EQ (api, QuarnClientAPI::GetInstance());
    EXPECT_FALSE (api->isConnected()); // its connection is new and not connected
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Destroying..."), 1);
}

//==============================================================================
class UnconnectedClientTest : public ClientFixture
{
protected:
    void SetUp() override
    {
        captureLog();
        createClient();
    }

    static int closedPort()
    {
        LoopbackListener closedSoon;
        return closedSoon.getPort();
    }
};

TEST_F (UnconnectedClientTest, TheClientUUIDIsASigned64BitDecimalLoggedAtDebug)
{
    const auto& uuid = api->getClientUUID();
    EXPECT_TRUE (uuid.isNotEmpty() && uuid.length() <= 20);
    EXPECT_EQ (juce::String (uuid.getLargeIntValue()), uuid);

    QuarnClientAPI::ReleaseInstance();
    api = QuarnClientAPI::GetInstance();
    EXPECT_EQ (log.countStartingWith ("ClientAPI: client UUID: " + api->getClientUUID()), 1);
    EXPECT_EQ (log.levelOf ("ClientAPI: client UUID: " + api->getClientUUID()), "DEBUG");
}

TEST_F (UnconnectedClientTest, BothConnectionConstructorsOpenTheirScopeTrace)
{
    // The client made its first connection while the log was captured.
    const auto text = log.lines().joinIntoString ("\n");

    for (auto* scope : { "\t(RPCClientConnection::RPCClientConnection:", "\t(DirectConnection::DirectConnection:" })
        EXPECT_TRUE (text.contains (juce::String ("SCOPE: \t\tEnter: ") + scope)) << scope;
}

TEST_F (UnconnectedClientTest, TransactionIdsAreLowerCaseHexadecimalWithoutLeadingZeros)
{
    for (int i = 0; i < 200; ++i)
    {
        const auto xid = api->generateXid();
        ASSERT_TRUE (xid.startsWith ("XID:")) << xid;
        const auto digits = xid.substring (4);
        ASSERT_TRUE (digits.isNotEmpty() && digits.length() <= 16 && digits.containsOnly ("0123456789abcdef")) << xid;
        ASSERT_TRUE (digits == "0" || ! digits.startsWith ("0")) << xid;
    }
}

TEST_F (UnconnectedClientTest, RequestsWithoutAConnectionFailQuietly)
{
    EXPECT_FALSE (api->isConnected());
    api->Logout();
    EXPECT_FALSE (api->IsLoggedIn());
    EXPECT_EQ (log.countStartingWith ("ClientAPI: No RPC Conection! Failed to send async message: "), 1);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: No RPC Conection! Failed to send sync message: "), 1);
    EXPECT_EQ (journal, juce::StringArray()); // a connection that is still active raises no error
}

TEST_F (UnconnectedClientTest, AFailedConnectSwitchesToTheProxyOnlyWhereThereIsOneAndOnlyOnce)
{
    auto* connection = api->getConnection();
    const auto port = closedPort();

    EXPECT_FALSE (api->connect (port, "00"));
    EXPECT_FALSE (api->connect (port, "00"));
    EXPECT_EQ (api->getConnection(), connection);

    const auto switches =
        log.countStartingWith ("IPC: switching to proxy connection, since direct connection failed to "
                               "connect! " +
                               logAddress (connection));

    if (proxyTransportAvailable())
    {
        EXPECT_EQ (switches, 1);
        EXPECT_TRUE (connection->isUsingProxy());
        EXPECT_FALSE (connection->hasTransport()); // no proxy class is registered while these tests run
        EXPECT_EQ (
            log.countStartingWith ("Failed to construct proxy connection: Failed to create COMProxyCallback object"),
            1);
        api->Logout();
        EXPECT_EQ (log.countStartingWith ("ClientAPI: No RPC Conection!"), 1);
    }
    else
    {
        EXPECT_EQ (switches, 0);
        EXPECT_FALSE (connection->isUsingProxy());
        EXPECT_TRUE (connection->hasTransport());

        // The direct transport stays, so a runtime that comes up later is reached.
        TestRuntimePeer peer;
        EXPECT_TRUE (api->connect (peer.getPort(), peer.getKeyText()));
        EXPECT_TRUE (api->isConnected());
    }
}

TEST_F (UnconnectedClientTest, ARuntimeThatClosesAtOnceMakesTheConnectFail)
{
    TestRuntimePeer peer;
    peer.setCloseOnAccept (true);

    // "At once" means within the 50 ms after the connect; a busy machine may let the peer's close come
    // later, which is then an ordinary loss. A few attempts make sure one of them sees an immediate close.
    bool failed = false;
    RPCClientConnection* connection = nullptr;

    for (int attempt = 0; attempt < 5 && ! failed; ++attempt)
    {
        log.clear();
        failed = ! api->connect (peer.getPort(), peer.getKeyText());
        connection = api->getConnection();

        if (! failed)
        {
            ASSERT_TRUE (pumpMessagesUntil ([&] { return api->getConnection() == nullptr; }, 10000));
        }
    }

    ASSERT_TRUE (failed);
    EXPECT_EQ (log.countStartingWith ("IPC: signalling about disconnect event from connection "), 1);
    EXPECT_GT (log.indexOfStartingWith ("IPC: signalling about disconnect event from connection "),
               log.indexOfStartingWith ("IPC: Lost RPC connection "));

    // The loss was signalled to the connect, not reported: the connection stays active and current.
    EXPECT_TRUE (connection->isActive());
    EXPECT_EQ (api->getConnection(), connection);
    EXPECT_FALSE (api->isConnected());
}

TEST_F (UnconnectedClientTest, AConnectThatFailedReportsNeitherAConnectionNorItsLoss)
{
    TestRuntimePeer peer;
    peer.setCloseOnAccept (true);

    // Only a connect that succeeded made a link that counts, and only its loss is reported (on a busy
    // machine the peer's close may come after the 50 ms, and such a connect succeeds).
    int succeeded = 0, failed = 0;

    for (int attempt = 0; attempt < 4; ++attempt)
    {
        if (api->connect (peer.getPort(), peer.getKeyText()))
        {
            ++succeeded;
            ASSERT_TRUE (
                pumpMessagesUntil ([&] { return journalSnapshot().contains ("OnClientDisconnected"); }, 10000));
        }
        else
        {
            ++failed;
        }

        pumpMessagesFor (30);
    }

    ASSERT_GT (failed, 0);
    pumpMessagesFor (100);
    const auto journalNow = journalSnapshot();
    int connected = 0, lost = 0;

    for (const auto& line : journalNow)
    {
        connected += line == "OnClientConnected" ? 1 : 0;
        lost += line == "OnClientDisconnected" ? 1 : 0;
    }

    EXPECT_EQ (connected, succeeded) << journalNow.joinIntoString (", ");
    EXPECT_EQ (lost, succeeded) << journalNow.joinIntoString (", ");
}

TEST_F (UnconnectedClientTest, AnEventTheRuntimeSendsTheMomentItAcceptsIsNotLost)
{
    TestRuntimePeer peer;
    peer.setGreeting ("OnLoginStatusChange [uint:11] [string:hello]");

    ASSERT_TRUE (api->connect (peer.getPort(), peer.getKeyText()));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return journal.contains ("OnLoginStatusChange 11 hello"); }, 10000));
    EXPECT_EQ (log.countStartingWith ("IPC: Bad message received"), 0);
    EXPECT_EQ (journal, juce::StringArray ("OnClientConnected", "OnLoginStatusChange 11 hello"));
}

TEST_F (UnconnectedClientTest, AWrongKeyMakesEveryMessageACryptographicError)
{
    TestRuntimePeer peer, other;
    ASSERT_TRUE (api->connect (peer.getPort(), other.getKeyText()));
    ASSERT_TRUE (peer.waitForClients (1));
    ASSERT_TRUE (peer.sendEvent ("OnError [string:E] [string:m]"));

    ASSERT_TRUE (pumpMessagesUntil (
        [&] { return log.countStartingWith ("IPC: Bad message received; Cryptographic error! connection ") == 1; },
        10000));
    EXPECT_EQ (log.levelOf ("IPC: Bad message received"), "TRACE");
    EXPECT_TRUE (api->isConnected());
}
} // namespace
