// HalcyraVideoCallingProxy.exe for real: its registration, the plug-in without it, and the plug-in's
// whole job through it against the reference runtime when the direct connect fails.
//
// The proxy is registered in this Wine prefix's registry for each test that needs it and removed
// again afterwards; CTest runs this program alone, so no other test sees the proxy class meanwhile.

#include <winsock2.h> // before <windows.h>: the test fills a listener's backlog itself

#include "support/ChildOutput.h"
#include "support/UnopenableProcess.h"
#include "ProxyTestSupport.h"
#include "integration/core/PluginRuntimeFixture.h"
#include "protocol/ProxyProcessCheck.h"
#include "protocol/ProxyTransport.h"
#include "protocol/RPCClientConnection.h"

#include <atomic>
#include <thread>

using namespace PluginTestKit;
using namespace ProxyTestSupport;

namespace
{
using Lines = std::vector<std::string>;

/** The id of a running proxy process, 0 when none runs. */
int runningProxy()
{
    return SystemUtils::findProcessByExeName (SystemUtils::getProxyExeName());
}

bool waitUntilNoProxyRuns (int timeoutMs)
{
    return pumpMessagesUntil ([] { return runningProxy() == 0; }, timeoutMs);
}

/** The log's messages other than the scope lines. */
juce::StringArray messagesWithoutScopes (const LogCapture& log)
{
    juce::StringArray found;

    for (const auto& line : log.lines())
        if (! line.contains ("\t\tEnter: ") && ! line.contains ("\t\tLeave: "))
            found.add (LogCapture::strip (line));

    return found;
}

class ProxyAbsentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (runProxy ("/UnregServer"), 0);
        ASSERT_TRUE (keysPresent().isEmpty()) << keysPresent().joinIntoString (", ");
        LoggerRegistry::deleteInstance();
        log.attach();
    }

    void TearDown() override
    {
        LoggerRegistry::deleteInstance();
    }

    LogCapture log;
};

/** The proxy registered for the test's length; nothing of it is left afterwards. */
class ProxyRegisteredTest : public PluginCoreTest
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (runProxy ("/RegServer"), 0);
        PluginCoreTest::SetUp();
        QuarnClientAPI::ReleaseInstance();
    }

    void TearDown() override
    {
        plugins.clear();
        QuarnClientAPI::ReleaseInstance();
        PluginCoreTest::TearDown();

        EXPECT_EQ (runProxy ("/UnregServer"), 0);
        EXPECT_TRUE (keysPresent().isEmpty()) << "left behind: " << keysPresent().joinIntoString (", ");
    }

    /** Starts a runtime of the test's own (no call-quality reports) and links to it through the proxy. */
    static void connectThroughProxy (RuntimeProcess& runtime, RecordingCallback& recorder,
                                     std::unique_ptr<ClientConnection>& connection)
    {
        ASSERT_TRUE (runtime.start ({ "--quality-interval-ms", "0" }));
        connection = createCOMProxyConnection (recorder);
        ASSERT_NE (connection, nullptr);
        ASSERT_TRUE (connection->con_connectToSocket ("localhost", runtime.getInfo().port, 1000));
    }

    juce::OwnedArray<HostedPlugin> plugins;
};

class ProxyFallbackTest : public ProxyRegisteredTest
{
protected:
    void SetUp() override
    {
        ProxyRegisteredTest::SetUp();

        if (HasFatalFailure())
            return;

        portFile().deleteFile();

        // Published, but refusing: the plug-in's direct connect fails at once.
        ASSERT_TRUE (
            runtime.start ({ "--publish", "port-file", "--port-file", portFile().getFullPathName(), "--event-delay-ms",
                             "10", "--quality-interval-ms", "0", "--refuse-connections" }));
    }

    void TearDown() override
    {
        plugins.clear();
        QuarnClientAPI::ReleaseInstance();

        if (runtime.isRunning())
        {
            runtime.control ("quit");
            runtime.waitForExit (10000);
        }

        portFile().deleteFile();
        ProxyRegisteredTest::TearDown();
    }

    static juce::File portFile()
    {
        return juce::File (SystemUtils::getCommonDirectory()).getChildFile (SystemUtils::portFileName);
    }

    /** A page whose plug-in is set up through the proxy: the first setup is refused (the direct
        connect failed), the next one after the proxy connected succeeds. */
    void setUpPageThroughProxy()
    {
        auto* hosted = plugins.add (new HostedPlugin (&host));
        (*hosted)->OnPluginCreated ("");
        script = hosted->script();

        // Once the plug-in has switched, the runtime lets connections in; the proxy's is the next one.
        ASSERT_TRUE (pumpMessagesUntil ([this] { return log.countStartingWith (switchLine) > 0; }, 10000));
        ASSERT_EQ (runtime.controlLine ("refuse-connections off"), "ok");

        ASSERT_TRUE (pumpMessagesUntil (
            []
            {
                auto* client = QuarnClientAPI::getInstanceWithoutCreating();
                return client != nullptr && client->isConnected();
            },
            30000))
            << "the plug-in did not connect through the proxy";

        ASSERT_EQ (callScript (script, "setup", { "page-key", juce::var (page) }), juce::var (true));
        ASSERT_TRUE (waitForPage ("onConnected()"));
    }

    bool pageSaw (const std::string& call) const
    {
        for (const auto& received : page->received())
            if (received == call)
                return true;

        return false;
    }

    bool waitForPage (const std::string& call)
    {
        return pumpMessagesUntil ([&] { return pageSaw (call); }, 20000);
    }

    static constexpr const char* switchLine =
        "IPC: switching to proxy connection, since direct connection failed to connect! ";

    RuntimeProcess runtime;
    TestHost host;
    PageCallbacks* page = new PageCallbacks();
    juce::var pageObject { page };
    juce::var script;
};
} // namespace

TEST (ProxyExecutable, ABadCommandLineGetsTheUsageText)
{
    const auto keysBefore = keysPresent();

    for (const auto* argument : { "/Bogus", "RegServer", "" })
    {
        juce::String output;
        EXPECT_EQ (runProxy (argument, &output), 2) << argument;
        EXPECT_TRUE (output.startsWith ("usage: HalcyraVideoCallingProxy")) << output;
    }

    EXPECT_EQ (keysPresent(), keysBefore) << "a bad command line changes no registration";
}

TEST (ProxyExecutable, CarriesThePluginVersion)
{
    const auto version = SystemUtils::getFileVersion (SystemUtils::getProxyExePath());
    EXPECT_EQ (SystemUtils::versionToString (version, "."), "2.0.0.447");
    EXPECT_TRUE (version.valid);
}

TEST_F (ProxyAbsentTest, WithoutTheProxyClassThereIsNoTransportAndNothingIsSent)
{
    RecordingCallback recorder;
    EXPECT_EQ (createCOMProxyConnection (recorder), nullptr);
    EXPECT_EQ (log.count ("TRACE", "Failed to construct proxy connection: Failed to create COMProxyCallback object"),
               1);

    juce::StreamingSocket probe;
    ASSERT_TRUE (probe.createListener (0, "127.0.0.1"));
    const auto closedPort = probe.getBoundPort();
    probe.close();

    auto connection = std::make_unique<RPCClientConnection>();
    EXPECT_FALSE (
        connection->connectToSocket ("localhost", closedPort, juce::String::repeatedString ("00 ", 72), 1000));
    EXPECT_TRUE (connection->isUsingProxy());
    EXPECT_FALSE (connection->hasTransport());
    EXPECT_EQ (log.count ("TRACE", "Failed to construct proxy connection: Failed to create COMProxyCallback object"),
               2);

    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE (connection->sendMessage (juce::MemoryBlock ("x", 1)));

    EXPECT_EQ (log.count ("ERROR", "IPC: Trying to send data from inactive connection!"), 3);
}

TEST_F (ProxyAbsentTest, TheProcessCheckSaysNoWithoutALogLine)
{
    EXPECT_FALSE (proxyIsProcessRunning ((int)::GetCurrentProcessId()));
    EXPECT_TRUE (messagesWithoutScopes (log).isEmpty()) << messagesWithoutScopes (log).joinIntoString ("\n");
}

TEST_F (ProxyRegisteredTest, RegistrationWritesTheClassAndTheTypeLibraryAndUnregistrationRemovesThem)
{
    EXPECT_EQ (keysPresent(), proxyKeys());

    // Registering twice is harmless; one unregistration still removes everything.
    EXPECT_EQ (runProxy ("/RegServer"), 0);
    EXPECT_EQ (runProxy ("/UnregServer"), 0);
    EXPECT_TRUE (keysPresent().isEmpty()) << keysPresent().joinIntoString (", ");
    EXPECT_EQ (runProxy ("/UnregServer"), 0) << "nothing to remove is no failure";
}

TEST_F (ProxyRegisteredTest, ALivenessCheckStartsNoProxy)
{
    ASSERT_TRUE (waitUntilNoProxyRuns (15000)) << "a proxy of an earlier test still runs";

    // A stale port file names a process that has ended: each of the timer's checks asks for a second
    // opinion, and none may start a proxy process for it.
    const int endedProcess = 0x7ffffff0;
    ASSERT_FALSE (SystemUtils::isProcessRunning (endedProcess));

    // A proxy started for a check ends soon after it, so another thread watches for one meanwhile.
    std::atomic<bool> checking { true }, proxySeen { false };
    std::thread watcher (
        [&]
        {
            while (checking && ! proxySeen)
                proxySeen = runningProxy() != 0;
        });

    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE (proxyIsProcessRunning (endedProcess));

    checking = false;
    watcher.join();
    EXPECT_FALSE (proxySeen.load() || runningProxy() != 0) << "a liveness check started a proxy";
}

TEST_F (ProxyRegisteredTest, TheProxyAnswersWhetherAProcessRuns)
{
    // Only a proxy this process already uses is asked.
    RecordingCallback recorder;
    auto connection = createCOMProxyConnection (recorder);
    ASSERT_NE (connection, nullptr);

    EXPECT_TRUE (proxyIsProcessRunning ((int)::GetCurrentProcessId()));
    EXPECT_FALSE (proxyIsProcessRunning (0));
    EXPECT_TRUE (messagesWithoutScopes (log).isEmpty()) << messagesWithoutScopes (log).joinIntoString ("\n");
}

TEST_F (ProxyRegisteredTest, AProcessTheProxyMayNotOpenDoesNotCountAsRunning)
{
    UnopenableProcess other;

    if (! other.isUnopenable())
        GTEST_SKIP() << "this system lets the test open a process whose DACL is empty";

    RecordingCallback recorder;
    auto connection = createCOMProxyConnection (recorder);
    ASSERT_NE (connection, nullptr);

    EXPECT_FALSE (proxyIsProcessRunning ((int)other.info.dwProcessId));
    EXPECT_TRUE (proxyIsProcessRunning ((int)::GetCurrentProcessId())) << "a process it may open still does";
}

TEST_F (ProxyRegisteredTest, TheCallbackAnswersThroughIDispatchFromTheTypeLibrary)
{
    FakeProxy fake;
    ScopedFakeProxyClass fakeClass (fake);
    ASSERT_TRUE (fakeClass.ok);
    const auto referencesBefore = fake.references.load();
    const auto threadsBefore = runningTransportThreads();
    RecordingCallback recorder;
    auto connection = createCOMProxyConnection (recorder);
    ASSERT_NE (connection, nullptr);

    ComPtr<IDispatch> dispatch;
    ASSERT_EQ (fake.callback->QueryInterface (IID_IDispatch, reinterpret_cast<void**> (dispatch.put())), S_OK);

    UINT count = 0;
    ASSERT_EQ (dispatch->GetTypeInfoCount (&count), S_OK);
    EXPECT_EQ (count, 1u);

    const struct
    {
        const wchar_t* name;
        DISPID id;
    } members[] = { { L"connectionMade", 1 }, { L"connectionLost", 2 }, { L"messageReceived", 3 } };

    for (const auto& member : members)
    {
        auto* name = const_cast<LPOLESTR> (member.name);
        DISPID id = 0;
        ASSERT_EQ (dispatch->GetIDsOfNames (IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
        EXPECT_EQ (id, member.id);
    }

    VARIANT argument;
    ::VariantInit (&argument);
    argument.vt = VT_BSTR;
    argument.bstrVal = ::SysAllocString (L"4869");
    DISPPARAMS parameters { &argument, nullptr, 1, 0 };
    EXPECT_EQ (
        dispatch->Invoke (3, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &parameters, nullptr, nullptr, nullptr),
        S_OK);
    ::VariantClear (&argument);

    DISPPARAMS none {};
    EXPECT_EQ (dispatch->Invoke (2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
               S_OK);
    EXPECT_EQ (recorder.events, juce::StringArray ({ "message:4869", "lost" }));
    dispatch.reset();
    connection.reset();
    EXPECT_TRUE (fake.waitUntilReleasedBy (referencesBefore, 10000)); // the in-test proxy outlives its releases
    EXPECT_TRUE (waitForTransportThreads (threadsBefore));
}

TEST_F (ProxyRegisteredTest, EachClientHasItsOwnLinkAndBrokenInputIsRefused)
{
    RuntimeProcess runtime;
    ASSERT_TRUE (runtime.start ({ "--quality-interval-ms", "0" }));
    const auto port = runtime.getInfo().port;

    RecordingCallback first, second;
    auto one = createCOMProxyConnection (first);
    auto two = createCOMProxyConnection (second);
    ASSERT_NE (one, nullptr);
    ASSERT_NE (two, nullptr);

    EXPECT_TRUE (one->con_connectToSocket ("localhost", port, 1000));
    EXPECT_TRUE (two->con_connectToSocket ("localhost", port, 1000));
    EXPECT_TRUE (one->con_isConnected());
    EXPECT_EQ (runtime.controlLine ("clients"), "ok 2");
    EXPECT_EQ (first.events, juce::StringArray ("made"));
    EXPECT_EQ (second.events, juce::StringArray ("made"));

    // Text that is not whole bytes of digits never reaches the link.
    ComPtr<IRPCProxy> raw = createProxyObject();
    ASSERT_TRUE (raw);
    LONG result = 0;
    ASSERT_EQ (raw->connectToSocket (::SysAllocString (L"localhost"), port, 1000, &result), S_OK);
    ASSERT_EQ (result, 0);

    for (const auto* text : { L"ABC", L"zz", L"", L"0 11" })
    {
        BSTR data = ::SysAllocString (text);
        result = 0;
        EXPECT_EQ (raw->sendMessage (data, &result), S_OK);
        EXPECT_EQ (result, 1) << juce::String (text);
        ::SysFreeString (data);
    }

    // Digits of bytes that are no protected message are carried; the runtime refuses them and serves on.
    BSTR garbage = ::SysAllocString (L"00112233");
    EXPECT_EQ (raw->sendMessage (garbage, &result), S_OK);
    EXPECT_EQ (result, 0);
    ::SysFreeString (garbage);
    raw.reset(); // the third client goes, and its link with it

    EXPECT_TRUE (pumpMessagesUntil ([&] { return runtime.controlLine ("clients") == "ok 2"; }, 10000));

    // Ending one link leaves the other.
    one->con_disconnect();
    EXPECT_TRUE (pumpMessagesUntil ([&] { return first.events.contains ("lost"); }, 10000));
    EXPECT_FALSE (one->con_isConnected());
    EXPECT_TRUE (two->con_isConnected());
    EXPECT_TRUE (pumpMessagesUntil ([&] { return runtime.controlLine ("clients") == "ok 1"; }, 10000));
    EXPECT_FALSE (second.events.contains ("lost"));

    runtime.control ("drop");
    EXPECT_TRUE (pumpMessagesUntil ([&] { return second.events.contains ("lost"); }, 10000));
}

/** A loopback listener that accepts nothing and whose backlog is full: a connect to it waits. */
struct FullListener
{
    FullListener()
    {
        listener = ::socket (AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ::htonl (INADDR_LOOPBACK);
        int length = sizeof (address);

        if (listener == INVALID_SOCKET || ::bind (listener, (sockaddr*)&address, sizeof (address)) != 0 ||
            ::listen (listener, 1) != 0 || ::getsockname (listener, (sockaddr*)&address, &length) != 0)
            return;

        port = ::ntohs (address.sin_port);

        // Connections the listener never accepts fill its queue; the first one that cannot get in shows it is full.
        for (int i = 0; i < 16 && ! full; ++i)
        {
            auto filler = std::make_unique<juce::StreamingSocket>();
            full = ! filler->connect ("127.0.0.1", port, 300);
            fillers.push_back (std::move (filler));
        }
    }

    ~FullListener()
    {
        fillers.clear();

        if (listener != INVALID_SOCKET)
            ::closesocket (listener);
    }

    SOCKET listener = INVALID_SOCKET;
    int port = 0;
    bool full = false;
    std::vector<std::unique_ptr<juce::StreamingSocket>> fillers;
};

TEST_F (ProxyRegisteredTest, TheProxyConnectsOnlyToTheLoopbackInterface)
{
    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0)); // every interface
    const auto port = listener.getBoundPort();

    ComPtr<IRPCProxy> raw = createProxyObject();
    ASSERT_TRUE (raw);

    const auto connect = [&] (const juce::String& host, int toPort = -1)
    {
        BSTR text = ::SysAllocString (host.toWideCharPointer());
        LONG result = -1;
        const auto called = raw->connectToSocket (text, toPort < 0 ? port : toPort, 1000, &result);
        ::SysFreeString (text);
        return called == S_OK ? (int)result : -1;
    };

    for (const auto* host : { "localhost", "LocalHost", "127.0.0.1", "127.1.2.3" })
        EXPECT_EQ (connect (host), 0) << host;

    for (const auto* host : { "0.0.0.0", "127.0.0.256", "127.0.0", "127.0.0.1.", " 127.0.0.1", "127.0.0.1 ",
                              "0x7f.0.0.1", "localhost.", "example.invalid", "" })
        EXPECT_EQ (connect (host), 1) << "'" << host << "'";

    EXPECT_EQ (connect ("127.0.0.1", 0), 1);
    EXPECT_EQ (connect ("127.0.0.1", 65536), 1);

    // This machine's own address on another interface is no loopback either.
    juce::String external;

    for (const auto& address : juce::IPAddress::getAllAddresses (false))
        if (! address.isNull() && address.address[0] != 127)
            external = address.toString();

    if (external.isEmpty())
        GTEST_SKIP() << "this machine has no address besides the loopback interface to try";

    EXPECT_EQ (connect (external), 1) << external;
}

TEST_F (ProxyRegisteredTest, AConnectWaitsNoLongerThanTheProxysBound)
{
    FullListener listener;
    ASSERT_TRUE (listener.full) << "the listener's backlog could not be filled";

    std::atomic<bool> done { false };
    std::atomic<LONG> result { -1 };
    std::thread caller (
        [&]
        {
            const auto entered = SUCCEEDED (::CoInitializeEx (nullptr, COINIT_MULTITHREADED));

            if (auto raw = createProxyObject())
            {
                BSTR host = ::SysAllocString (L"127.0.0.1");
                LONG answer = -1;
                raw->connectToSocket (host, listener.port, -1, &answer);
                ::SysFreeString (host);
                result = answer;
            }

            if (entered)
                ::CoUninitialize();

            done = true;
        });

    // A timeout of -1 would wait for good; the proxy's bound is a few seconds.
    const auto finished = pumpMessagesUntil ([&] { return done.load(); }, 30000);

    if (! finished)
    {
        caller.detach(); // still inside the proxy's connect: the process's end takes it
        FAIL() << "the proxy was still connecting after 30 s";
    }

    caller.join();
    EXPECT_EQ (result.load(), 1);
}

TEST_F (ProxyRegisteredTest, TheServerEndsWhenItsLastObjectAndLockAreGone)
{
    ASSERT_TRUE (waitUntilNoProxyRuns (15000)) << "a proxy of an earlier test still runs";
    RuntimeProcess runtime;
    RecordingCallback recorder;
    std::unique_ptr<ClientConnection> connection;
    ASSERT_NO_FATAL_FAILURE (connectThroughProxy (runtime, recorder, connection));
    const auto server = runningProxy();
    ASSERT_NE (server, 0);

    ComPtr<IClassFactory> factory;
    ASSERT_EQ (::CoGetClassObject (CLSID_RPCProxy, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**> (factory.put())),
               S_OK);

    // Wine's proxy of a remote class object answers LockServer itself (E_NOTIMPL) and never passes it on.
    const auto locksReachTheServer = factory->LockServer (TRUE) != E_NOTIMPL;

    if (locksReachTheServer)
    {
        // An unlock without a lock is refused: it must not end a server whose object is in use.
        EXPECT_EQ (factory->LockServer (FALSE), S_OK);
        EXPECT_FALSE (SUCCEEDED (factory->LockServer (FALSE)));
        pumpMessagesUntil ([] { return false; }, 500);
        EXPECT_TRUE (connection->con_isConnected()) << "the server ended under its client";
        EXPECT_EQ (runningProxy(), server);

        // A lock keeps the server once its last object is gone; the last unlock ends it.
        EXPECT_EQ (factory->LockServer (TRUE), S_OK);
        connection.reset();
        pumpMessagesUntil ([] { return false; }, 1000);
        EXPECT_EQ (runningProxy(), server) << "the lock did not keep the server";
        EXPECT_EQ (factory->LockServer (FALSE), S_OK);
    }
    else
    {
        std::cout << "note: this system's class-object proxy does not pass LockServer on; the lock checks did not run"
                  << std::endl;
    }

    connection.reset();
    factory.reset();
    EXPECT_TRUE (waitUntilNoProxyRuns (15000)) << "the proxy outlived its last object and lock";
    EXPECT_TRUE (pumpMessagesUntil ([&] { return runtime.controlLine ("clients") == "ok 0"; }, 10000));
}

// Under Internet Explorer the page's script thread, where requests are sent, need not be the thread that
// made the link: the transport is used from another apartment as well.
TEST_F (ProxyRegisteredTest, TheTransportServesCallsFromAnotherApartment)
{
    RuntimeProcess runtime;
    RecordingCallback recorder;
    std::unique_ptr<ClientConnection> connection;
    ASSERT_NO_FATAL_FAILURE (connectThroughProxy (runtime, recorder, connection));

    std::atomic<bool> done { false };
    bool connectedThere = false, sentThere = false;

    // This thread goes on serving its apartment meanwhile, as a browser's message thread does.
    std::thread other (
        [&]
        {
            const auto entered = SUCCEEDED (::CoInitializeEx (nullptr, COINIT_APARTMENTTHREADED));
            connectedThere = connection->con_isConnected();
            const juce::uint8 bytes[] = { 0, 1, 2, 3 }; // no protected message: the runtime drops it and serves on
            sentThere = connection->con_sendMessage (juce::MemoryBlock (bytes, sizeof (bytes)));

            if (entered)
                ::CoUninitialize();

            done = true;
        });
    const auto finished = pumpMessagesUntil ([&] { return done.load(); }, 20000);
    other.join();
    ASSERT_TRUE (finished);

    EXPECT_TRUE (connectedThere);
    EXPECT_TRUE (sentThere);
    EXPECT_EQ (log.countStartingWith ("Failed to call"), 0);
    EXPECT_TRUE (connection->con_isConnected()) << "the creating thread still uses it";
    EXPECT_EQ (runtime.controlLine ("clients"), "ok 1");
}

// Run as a child process by the test below: a client that connects through the proxy and vanishes,
// with neither a disconnect nor a release.
TEST (ProxyChild, DISABLED_ConnectsThroughTheProxyAndVanishes)
{
    RecordingCallback recorder;
    auto connection = createCOMProxyConnection (recorder);
    ASSERT_NE (connection, nullptr);
    const auto port = juce::SystemStats::getEnvironmentVariable ("HY_PROXY_TEST_PORT", "0").getIntValue();
    ASSERT_TRUE (connection->con_connectToSocket ("localhost", port, 1000));
    std::cout << "connected" << std::endl;
    ::TerminateProcess (::GetCurrentProcess(), 0);
}

TEST_F (ProxyRegisteredTest, AClientThatVanishesWithoutDisconnectLosesItsLink)
{
    RuntimeProcess runtime;
    ASSERT_TRUE (runtime.start ({ "--quality-interval-ms", "0" }));
    ::SetEnvironmentVariableW (L"HY_PROXY_TEST_PORT", juce::String (runtime.getInfo().port).toWideCharPointer());

    juce::ChildProcess child;
    ASSERT_TRUE (child.start (
        juce::StringArray { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                            "--gtest_also_run_disabled_tests", "--gtest_filter=ProxyChild.*" }));
    juce::String output;
    ASSERT_TRUE (readOutputUntilEnded (child, output, 20000));
    ASSERT_TRUE (output.contains ("connected")) << output;
    EXPECT_EQ (runtime.controlLine ("clients"), "ok 1") << "the link stays until the proxy learns its client is gone";

    // The next message for the vanished client shows the proxy that it is gone, and the link ends.
    runtime.control ("event OnError [string:x] [string:y]");
    EXPECT_TRUE (pumpMessagesUntil ([&] { return runtime.controlLine ("clients") == "ok 0"; }, 15000));
}

TEST_F (ProxyFallbackTest, APageLogsInCallsAndHangsUpThroughTheProxy)
{
    ASSERT_NO_FATAL_FAILURE (setUpPageThroughProxy());

    EXPECT_EQ (log.countStartingWith (switchLine), 1);
    auto* client = QuarnClientAPI::getInstanceWithoutCreating();
    ASSERT_NE (client, nullptr);
    ASSERT_NE (client->getConnection(), nullptr);
    EXPECT_TRUE (client->getConnection()->isUsingProxy());
    EXPECT_TRUE (VelmoWebPlugin::verifyVersion()) << "runtime, plug-in and proxy carry one version";

    auto loginCalls = std::make_shared<CallLog>();
    callScript (script, "tryLogin", { "c1", "alice", juce::var (new LoginFunction ("login", loginCalls)) });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! loginCalls->empty(); }, 20000));
    EXPECT_EQ (callScript (script, "isLoggedIn"), juce::var (true));

    EXPECT_EQ (callScript (script, "startCall", { "bob", "b", "c", "d", "e" }), juce::var ("call-1"));
    ASSERT_TRUE (waitForPage ("onCallConnected(call-1)"));
    EXPECT_EQ (callScript (script, "isInCall"), juce::var ("call-1"));
    callScript (script, "hangUp", { "call-1" });
    ASSERT_TRUE (waitForPage ("onCallFinished(call-1)"));

    EXPECT_EQ (page->received(), (Lines { "onConnected()", "onOutGoingCall(call-1)", "onCallConnected(call-1)",
                                          "onCallFinished(call-1)" }));
    EXPECT_EQ (describe (*loginCalls), Lines { "login(SUCCESS, 2)" });
    EXPECT_EQ (log.countStartingWith ("onError"), 0);
    EXPECT_FALSE (log.contains ("WRONG_VERSION"));
    EXPECT_EQ (runtime.controlLine ("clients"), "ok 1");

    // Answers reach a synchronous request while it waits: none is sent twice.
    EXPECT_EQ (log.count ("TRACE", "ClientAPI: Synchronous request timed out, send one more time"), 0);
    EXPECT_EQ (log.count ("TRACE", "ClientAPI: Synchronous request completed."), 3);
}

TEST_F (ProxyFallbackTest, ADroppedProxyLinkIsReportedAsALostConnection)
{
    ASSERT_NO_FATAL_FAILURE (setUpPageThroughProxy());
    page->calls.clear();

    runtime.control ("drop");
    ASSERT_TRUE (waitForPage ("onError(PLUGIN_DISCONNECTED, Plugin disconnected)"));
    EXPECT_EQ (page->received(), Lines { "onError(PLUGIN_DISCONNECTED, Plugin disconnected)" });
    EXPECT_TRUE (log.contains ("IPC: Deactivating connection "));
}

// Last of its suite: Wine's COM runtime may take a while to let go of a killed server's class.
TEST_F (ProxyFallbackTest, AKilledProxyIsALostConnectionAndTheTimerReconnects)
{
    ASSERT_NO_FATAL_FAILURE (setUpPageThroughProxy());
    page->calls.clear();
    auto* client = QuarnClientAPI::getInstanceWithoutCreating();
    ASSERT_NE (client, nullptr);
    auto* const throughProxy = client->getConnection();

    // A second client of the same proxy, which makes no call after the kill.
    RecordingCallback other;
    std::unique_ptr<ClientConnection> otherConnection = createCOMProxyConnection (other);
    ASSERT_NE (otherConnection, nullptr);
    ASSERT_TRUE (otherConnection->con_connectToSocket ("localhost", runtime.getInfo().port, 1000));

    const auto server = runningProxy();
    ASSERT_NE (server, 0);
    auto* process = ::OpenProcess (PROCESS_TERMINATE | SYNCHRONIZE, FALSE, (DWORD)server);
    ASSERT_NE (process, nullptr);
    ::TerminateProcess (process, 9);
    ::WaitForSingleObject (process, 10000);
    ::CloseHandle (process);

    // Reported as a direct link's loss is, at once and without a call from the page ...
    ASSERT_TRUE (waitForPage ("onError(PLUGIN_DISCONNECTED, Plugin disconnected)"));
    EXPECT_EQ (page->received(), Lines { "onError(PLUGIN_DISCONNECTED, Plugin disconnected)" });

    EXPECT_FALSE (client->isConnected());

    // The other client learns it from its own check of the link, and its connection, like one left to the
    // library's unload, goes under the loader lock without waiting for anything.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return other.events.contains ("lost"); }, 15000));
    EXPECT_FALSE (otherConnection->con_isConnected());
    const auto took = millisecondsToDestroyUnderTheLoaderLock (otherConnection);
    EXPECT_GE (took, 0) << "the loader lock could not be taken";
    EXPECT_LT (took, 2000);

    // ... and, as after a direct link's loss, the next connect attempt runs the timer, which connects
    // again (directly: the runtime lets connections in now).
    client->tryConnect ("proxy-test");
    EXPECT_TRUE (
        pumpMessagesUntil ([&] { return client->isConnected() && client->getConnection() != throughProxy; }, 30000))
        << "no reconnect after the proxy died";
}
