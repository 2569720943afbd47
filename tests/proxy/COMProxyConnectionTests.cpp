// The proxy transport against a small in-test proxy object: the hexadecimal form both ways, the
// results of the proxy's calls, the construction's failures, and reports that come late or while the
// connection is being destroyed.

#include "ProxyTestSupport.h"
#include "protocol/ProxyTransport.h"
#include "support/LogCapture.h"

using namespace ProxyTestSupport;

namespace
{
/** The type library is registered (by the proxy executable), since the callback object is reached
    across apartments; the in-test proxy stands in for the proxy class. */
class COMProxyConnectionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ (runProxy ("/RegServer"), 0);
    }

    static void TearDownTestSuite()
    {
        EXPECT_EQ (runProxy ("/UnregServer"), 0);
        EXPECT_TRUE (keysPresent().isEmpty()) << "left behind: " << keysPresent().joinIntoString (", ");
    }

    void SetUp() override
    {
        LoggerRegistry::deleteInstance();
        log.attach();
        ASSERT_TRUE (fakeClass.ok) << "the in-test proxy class could not be registered";
    }

    void TearDown() override
    {
        // Connections let the proxy go on their call threads, after their destruction: the in-test proxy
        // must outlive those releases.
        EXPECT_TRUE (proxy.waitUntilReleasedBy (referencesBefore, 10000));
        EXPECT_TRUE (waitForTransportThreads (threadsBefore));
        LoggerRegistry::deleteInstance();
    }

    std::unique_ptr<ClientConnection> connect()
    {
        return createCOMProxyConnection (recorder);
    }

    LogCapture log;
    FakeProxy proxy;
    ScopedFakeProxyClass fakeClass { proxy };
    const ULONG referencesBefore = proxy.references;
    const int threadsBefore = runningTransportThreads();
    RecordingCallback recorder;
};

juce::MemoryBlock bytesOf (std::initializer_list<juce::uint8> bytes)
{
    return juce::MemoryBlock (bytes.begin(), bytes.size());
}
} // namespace

TEST_F (COMProxyConnectionTest, IsMadeFromTheProxyClassAndRegistersItsCallback)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);
    EXPECT_EQ (proxy.creations, 1);
    EXPECT_EQ (proxy.callsSoFar(), juce::StringArray ("registerCallback"));
    ASSERT_TRUE (proxy.callback);
    EXPECT_EQ (log.countStartingWith ("Failed"), 0);
}

TEST_F (COMProxyConnectionTest, SendsBytesAsUpperCaseHexadecimalDigits)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);
    proxy.clearCalls();

    EXPECT_TRUE (connection->con_sendMessage (bytesOf ({ 0x00, 0x0A, 0xFF })));
    EXPECT_TRUE (connection->con_sendMessage (bytesOf ({ 0x12, 0xab, 0xcd, 0xef, 0x90 })));
    EXPECT_EQ (proxy.callsSoFar(), juce::StringArray ({ "sendMessage 000AFF", "sendMessage 12ABCDEF90" }));
}

TEST_F (COMProxyConnectionTest, ReceivedDigitsReachTheConnectionAsBytes)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);

    const struct
    {
        const char* text;
        const char* reported;
    } cases[] = {
        { "48656C6C6F", "message:48656C6C6F" }, // "Hello"
        { "4", "message:" },                    // shorter than two digits: no bytes
        { "", "message:" },
        { "48656", "message:4865" },            // an odd last digit is ignored
        { "48656c6c6f", "message:48656C6C6F" }, // lower case reads the same
        { "48 65", "message:" },                // not hexadecimal: no bytes, which the RPC connection refuses
        { "4G", "message:" },
    };

    for (const auto& c : cases)
    {
        recorder.events.clear();
        EXPECT_EQ (proxy.sendToCallback (c.text), S_OK) << c.text;
        EXPECT_EQ (recorder.events, juce::StringArray (c.reported)) << c.text;
    }

    EXPECT_TRUE (proxy.sendToCallback ("48656C6C6F") == S_OK);
    EXPECT_EQ (recorder.lastMessage.toString(), "Hello");
}

TEST_F (COMProxyConnectionTest, ATextLongerThanTheLargestFrameIsPassedOnEmpty)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);

    // One byte more than the largest frame holds; the same text one byte shorter is read whole.
    const auto longest = ProxyMessageText::maximumDigits;
    BSTR tooLong = ::SysAllocStringLen (nullptr, (UINT)(longest + 2));
    ASSERT_NE (tooLong, nullptr);
    std::fill (tooLong, tooLong + longest + 2, L'A');

    EXPECT_EQ (proxy.callback->messageReceived (tooLong), S_OK);
    ASSERT_EQ (recorder.events, juce::StringArray ("message:"));

    tooLong[longest] = 0;
    ::SysReAllocStringLen (&tooLong, tooLong, (UINT)longest);
    EXPECT_EQ (proxy.callback->messageReceived (tooLong), S_OK);
    EXPECT_EQ (recorder.lastMessage.getSize(), longest / 2);
    ::SysFreeString (tooLong);
}

TEST_F (COMProxyConnectionTest, ConnectSucceedsOnlyWhenTheProxyAnswersZero)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);
    proxy.clearCalls();

    proxy.answer = 1;
    EXPECT_FALSE (connection->con_connectToSocket ("localhost", 4711, 1000))
        << "the call succeeded, the connect did not";
    proxy.answer = 0;
    EXPECT_TRUE (connection->con_connectToSocket ("localhost", 4711, 1000));

    EXPECT_EQ (proxy.callsSoFar(),
               juce::StringArray ({ "connectToSocket localhost 4711 1000", "connectToSocket localhost 4711 1000" }));
    EXPECT_EQ (log.countStartingWith ("Failed"), 0);
}

TEST_F (COMProxyConnectionTest, ResultsOfTheOtherCallsAreRead)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);

    proxy.answer = 1;
    EXPECT_TRUE (connection->con_isConnected());
    EXPECT_FALSE (connection->con_sendMessage (bytesOf ({ 1 }))) << "result 1: not sent";
    proxy.answer = 0;
    EXPECT_FALSE (connection->con_isConnected());
    EXPECT_TRUE (connection->con_sendMessage (bytesOf ({ 1 })));
    // A disconnect is handed over without waiting for it.
    connection->con_disconnect();
    EXPECT_TRUE (pumpMessagesUntil ([&] { return proxy.callsSoFar().contains ("disconnect"); }, 10000));
    EXPECT_EQ (proxy.callsSoFar()[proxy.callsSoFar().size() - 1], "disconnect");
    EXPECT_FALSE (connection->con_isConnected()) << "a disconnected connection is retired";
}

TEST_F (COMProxyConnectionTest, FailedCallsAreLoggedAndReadAsFailures)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);
    proxy.callResult = E_FAIL; // a failed call, not a proxy that is gone
    proxy.answer = 0;

    EXPECT_FALSE (connection->con_connectToSocket ("localhost", 1, 1000));
    EXPECT_FALSE (connection->con_sendMessage (bytesOf ({ 1 })));
    EXPECT_FALSE (connection->con_isConnected());
    connection->con_disconnect();
    pumpMessagesUntil ([&] { return log.count ("TRACE", "Failed to call disconnect") > 0; }, 10000);

    for (const auto* text : { "Failed to call connectToSocket", "Failed to call sendMessage",
                              "Failed to call isConnected", "Failed to call disconnect" })
        EXPECT_EQ (log.count ("TRACE", text), 1) << text;

    // Each line names the transport's method in its suffix.
    EXPECT_TRUE (log.contains ("Failed to call sendMessage\t(COMProxyConnection::con_sendMessage:"));
    EXPECT_TRUE (recorder.events.isEmpty()) << "a failed call is no lost link";
}

TEST_F (COMProxyConnectionTest, ACallThatFindsTheProxyGoneIsALostLink)
{
    for (const auto gone : { RPC_E_DISCONNECTED, RPC_E_SERVER_DIED, HRESULT_FROM_WIN32 (RPC_S_SERVER_UNAVAILABLE) })
    {
        RecordingCallback lostOne;
        auto connection = createCOMProxyConnection (lostOne);
        ASSERT_NE (connection, nullptr);
        proxy.callResult = gone;

        EXPECT_FALSE (connection->con_sendMessage (bytesOf ({ 1 })));
        EXPECT_TRUE (pumpMessagesUntil ([&] { return lostOne.events.contains ("lost"); }, 10000));
        EXPECT_EQ (lostOne.events, juce::StringArray ("lost")) << juce::String::toHexString ((int)gone);
        proxy.callResult = S_OK;
        connection.reset();
        ASSERT_TRUE (waitForTransportThreads (threadsBefore)); // before the next registration lets this view go
    }
}

TEST_F (COMProxyConnectionTest, AFailedRegistrationEndsTheConstruction)
{
    proxy.registerResult = E_FAIL;
    EXPECT_EQ (connect(), nullptr);
    EXPECT_EQ (log.count ("TRACE", "Failed to construct proxy connection: Failed to register callback object"), 1);
    EXPECT_TRUE (log.contains ("\t(createCOMProxyConnection:"));

    // The callback object the proxy still holds reports to nobody.
    ASSERT_TRUE (waitForTransportThreads (threadsBefore));
    proxy.sendToCallback ("00");
    proxy.callback->connectionLost();
    EXPECT_TRUE (recorder.events.isEmpty());
}

TEST_F (COMProxyConnectionTest, ReportsAfterTheConnectionIsGoneReachNobody)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);
    EXPECT_EQ (proxy.callback->connectionMade(), S_OK);
    ASSERT_EQ (recorder.events, juce::StringArray ("made"));

    // The proxy is let go on the connection's call thread, which nobody waits for.
    connection.reset();
    EXPECT_TRUE (pumpMessagesUntil ([&] { return proxy.references == referencesBefore; }, 10000))
        << "the connection let go of the proxy";
    ASSERT_TRUE (waitForTransportThreads (threadsBefore));

    // The proxy still holds the callback object; whether its calls succeed or find the object
    // disconnected, none reaches the connection's callback.
    proxy.callback->connectionMade();
    proxy.callback->connectionLost();
    proxy.sendToCallback ("48656C6C6F");
    EXPECT_EQ (recorder.events, juce::StringArray ("made"));
}

TEST_F (COMProxyConnectionTest, AConnectionDestroyedDuringACallIsNotReachedAgain)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);

    // The proxy reports a loss from its own thread while the send is under way, and the client lets the
    // connection go in its loss report, before the send returns; the send then returns into the
    // destroyed connection, and a later report reaches nobody.
    recorder.onLost = [&] { connection.reset(); };
    proxy.duringSend = [&]
    {
        if (auto callback = proxy.callbackForThisThread())
            callback->connectionLost();
    };

    auto* const sending = connection.get();
    EXPECT_TRUE (sending->con_sendMessage (bytesOf ({ 7 })));
    EXPECT_EQ (connection, nullptr);
    ASSERT_TRUE (waitForTransportThreads (threadsBefore));
    proxy.callback->connectionLost();
    EXPECT_EQ (recorder.events, juce::StringArray ("lost"));
}

TEST_F (COMProxyConnectionTest, ALostLinkRetiresTheConnectionAndEndsItsThreads)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);
    EXPECT_EQ (runningTransportThreads(), threadsBefore + 2);

    // The loss is reported, and the connection, though its owner keeps it, lets the proxy and its threads go.
    EXPECT_EQ (proxy.callback->connectionLost(), S_OK);
    EXPECT_EQ (recorder.events, juce::StringArray ("lost"));
    EXPECT_TRUE (pumpMessagesUntil (
        [&] { return proxy.references == referencesBefore && runningTransportThreads() == threadsBefore; }, 10000))
        << "proxy references " << proxy.references.load() << ", threads " << ProxyCallThread::getRunningThreadCount()
        << " + " << ProxyCallbackThread::getRunningThreadCount();

    proxy.clearCalls();
    EXPECT_FALSE (connection->con_sendMessage (bytesOf ({ 1 })));
    EXPECT_FALSE (connection->con_isConnected());
    EXPECT_TRUE (proxy.callsSoFar().isEmpty()) << "a retired connection calls nobody";
}

TEST_F (COMProxyConnectionTest, AProxyThatDoesNotAnswerInTimeIsALostLink)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);

    // The proxy's answer comes only once the test lets it (the call thread finishes the call on its own).
    auto release = std::make_shared<juce::WaitableEvent>();
    auto answered = std::make_shared<std::atomic<bool>> (false);
    proxy.duringSend = [release, answered]
    {
        release->wait (COMProxyConnection::callTimeoutMs + 5000);
        *answered = true;
    };

    EXPECT_FALSE (connection->con_sendMessage (bytesOf ({ 1 }))) << "the wait ran out";
    EXPECT_TRUE (pumpMessagesUntil ([&] { return recorder.events.contains ("lost"); }, 10000));
    EXPECT_EQ (recorder.events, juce::StringArray ("lost"));
    release->signal();
    EXPECT_TRUE (pumpMessagesUntil ([&] { return answered->load(); }, 10000));
}

// As a library's unload does it: DllMain runs with the loader lock held, and no thread can end meanwhile.
TEST_F (COMProxyConnectionTest, DestroyingAConnectionUnderTheLoaderLockWaitsForNoThread)
{
    std::unique_ptr<ClientConnection> connection = connect();
    ASSERT_NE (connection, nullptr);
    ASSERT_TRUE (connection->con_connectToSocket ("localhost", 4711, 1000));

    const auto took = millisecondsToDestroyUnderTheLoaderLock (connection);
    ASSERT_GE (took, 0) << "the loader lock could not be taken";
    EXPECT_LT (took, 2000) << "the destruction waited for a thread that cannot end under the loader lock";
    EXPECT_TRUE (waitForTransportThreads (threadsBefore)) << "the threads end once the lock is free";
}
