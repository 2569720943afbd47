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
        LoggerRegistry::deleteInstance();
    }

    std::unique_ptr<ClientConnection> connect()
    {
        return createCOMProxyConnection (recorder);
    }

    LogCapture log;
    FakeProxy proxy;
    ScopedFakeProxyClass fakeClass { proxy };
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
    EXPECT_EQ (proxy.calls, juce::StringArray ("registerCallback"));
    ASSERT_TRUE (proxy.callback);
    EXPECT_EQ (log.countStartingWith ("Failed"), 0);
}

TEST_F (COMProxyConnectionTest, SendsBytesAsUpperCaseHexadecimalDigits)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);
    proxy.calls.clear();

    EXPECT_TRUE (connection->con_sendMessage (bytesOf ({ 0x00, 0x0A, 0xFF })));
    EXPECT_TRUE (connection->con_sendMessage (bytesOf ({ 0x12, 0xab, 0xcd, 0xef, 0x90 })));
    EXPECT_EQ (proxy.calls, juce::StringArray ({ "sendMessage 000AFF", "sendMessage 12ABCDEF90" }));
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
    proxy.calls.clear();

    proxy.answer = 1;
    EXPECT_FALSE (connection->con_connectToSocket ("localhost", 4711, 1000))
        << "the call succeeded, the connect did not";
    proxy.answer = 0;
    EXPECT_TRUE (connection->con_connectToSocket ("localhost", 4711, 1000));

    EXPECT_EQ (proxy.calls,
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
    connection->con_disconnect();
    EXPECT_EQ (proxy.calls[proxy.calls.size() - 1], "disconnect");
}

TEST_F (COMProxyConnectionTest, FailedCallsAreLoggedAndReadAsFailures)
{
    auto connection = connect();
    ASSERT_NE (connection, nullptr);
    proxy.callResult = RPC_E_DISCONNECTED;
    proxy.answer = 0;

    EXPECT_FALSE (connection->con_connectToSocket ("localhost", 1, 1000));
    EXPECT_FALSE (connection->con_sendMessage (bytesOf ({ 1 })));
    EXPECT_FALSE (connection->con_isConnected());
    connection->con_disconnect();

    for (const auto* text : { "Failed to call connectToSocket", "Failed to call sendMessage",
                              "Failed to call isConnected", "Failed to call disconnect" })
        EXPECT_EQ (log.count ("TRACE", text), 1) << text;

    // Each line names the transport's method in its suffix.
    EXPECT_TRUE (log.contains ("Failed to call sendMessage\t(COMProxyConnection::con_sendMessage:"));
}

TEST_F (COMProxyConnectionTest, AFailedRegistrationEndsTheConstruction)
{
    proxy.registerResult = E_FAIL;
    EXPECT_EQ (connect(), nullptr);
    EXPECT_EQ (log.count ("TRACE", "Failed to construct proxy connection: Failed to register callback object"), 1);
    EXPECT_TRUE (log.contains ("\t(createCOMProxyConnection:"));

    // The callback object the proxy still holds reports to nobody.
    proxy.sendToCallback ("00");
    proxy.callback->connectionLost();
    EXPECT_TRUE (recorder.events.isEmpty());
}

TEST_F (COMProxyConnectionTest, ReportsAfterTheConnectionIsGoneReachNobody)
{
    const auto referencesBefore = proxy.references;
    auto connection = connect();
    ASSERT_NE (connection, nullptr);
    EXPECT_EQ (proxy.callback->connectionMade(), S_OK);
    ASSERT_EQ (recorder.events, juce::StringArray ("made"));

    connection.reset();
    EXPECT_EQ (proxy.references, referencesBefore) << "the connection let go of the proxy";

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

    // The proxy reports a loss while the send is under way, and the connection's owner lets it go on its
    // own thread before the send returns (as the client does once the loss reaches it); the send then
    // returns into the destroyed connection, and a later report reaches nobody.
    proxy.duringSend = [&]
    {
        proxy.callback->connectionLost();
        connection.reset();
        proxy.callback->connectionLost();
    };

    auto* const sending = connection.get();
    EXPECT_TRUE (sending->con_sendMessage (bytesOf ({ 7 })));
    EXPECT_EQ (connection, nullptr);
    EXPECT_EQ (recorder.events, juce::StringArray ("lost"));
}
