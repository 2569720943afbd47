/*  The connection timer against real runtimes in real plug-in folders.

    Each scenario needs its own plug-in folder, because the timer finds the runtime and the port file
    relative to the folder of the code that runs it. So a test lays out a folder (a copy of this test
    program standing in for the plug-in library, optionally a runtime beside it, and "Common" beside
    the folder) and runs the copy on one scenario. The scenarios are the DISABLED_ tests of
    ConnectionTimerScenario, which run only inside such a folder.
*/

#include <gtest/gtest.h>
#include <iostream>
#include <thread>

#include "support/ChildOutput.h"
#include "client/QuarnClientAPI.h"
#include "client/QuarnClientTimer.h"
#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyFileLogger.h"
#include "diagnostics/OsIdentity.h"
#include "integration/RuntimeProcess.h"
#include "protocol/RPCClientConnection.h"
#include "protocol/SystemUtils.h"
#include "support/LogCapture.h"
#include "support/MessageLoop.h"

#if JUCE_WINDOWS
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace
{
//==============================================================================
// The parent side: folders and the scenario runs.

class PluginFolder
{
public:
    enum class Runtime
    {
        none,
        reference,
        neverPublishes // a program that starts, never publishes and ends: argv-echo in the runtime's place
    };

    explicit PluginFolder (Runtime runtime)
        : root (juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getNonexistentChildFile ("hy plugin folder", "", false))
    {
        pluginFolder().createDirectory();
        commonFolder().createDirectory();
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
        copied = copyProgram (self, pluginFolder().getChildFile (self.getFileName()));

        if (runtime == Runtime::reference)
            copied = copied && copyProgram (RuntimeProcess::executable(), runtimeInFolder());
        else if (runtime == Runtime::neverPublishes)
            copied = copied && copyProgram (siblingProgram ("argv-echo"), runtimeInFolder());
    }

    static bool copyProgram (const juce::File& program, const juce::File& target)
    {
#if JUCE_WINDOWS
        return program.copyFileTo (target);
#else
        return program.copyFileTo (target) && target.setExecutePermission (true);
#endif
    }

    ~PluginFolder()
    {
        root.deleteRecursively();
    }

    juce::File pluginFolder() const
    {
        return root.getChildFile ("Plugin");
    }
    juce::File commonFolder() const
    {
        return root.getChildFile ("Common");
    }
    juce::File runtimeInFolder() const
    {
        return pluginFolder().getChildFile (SystemUtils::getRuntimeExeName());
    }

    /** Runs the copy of this program in the folder on one scenario; true when it passed. */
    bool runScenario (const juce::String& scenario, juce::String& output, int timeoutMs = 120000) const
    {
        const auto program = pluginFolder().getChildFile (
            juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName());

        juce::ChildProcess child;
        const juce::StringArray commandLine { program.getFullPathName(), "--gtest_also_run_disabled_tests",
                                              "--gtest_filter=ConnectionTimerScenario.DISABLED_" + scenario };

        if (! child.start (commandLine))
            return false;

        return readOutputUntilEnded (child, output, timeoutMs) && child.getExitCode() == 0 &&
               output.contains ("[  PASSED  ] 1 test");
    }

    bool copied = false;

private:
    juce::File root;
};

void expectScenarioPasses (PluginFolder::Runtime runtime, const juce::String& scenario)
{
    PluginFolder folder (runtime);
    ASSERT_TRUE (folder.copied);

    juce::String output;
    const auto passed = folder.runScenario (scenario, output);

    // A scenario that cannot run on this system says so in its own output.
    if (! passed && output.contains ("[  SKIPPED ] 1 test") && ! output.contains ("[  FAILED  ]"))
        GTEST_SKIP() << output;

    EXPECT_TRUE (passed) << output;
}

//==============================================================================
// The scenario side: helpers for code running inside a laid-out folder.

juce::File portFile()
{
    return juce::File (SystemUtils::getCommonDirectory()).getChildFile (SystemUtils::portFileName);
}

void killProcess (int pid)
{
#if JUCE_WINDOWS
    if (auto* process = OpenProcess (PROCESS_TERMINATE | SYNCHRONIZE, FALSE, (DWORD)pid))
    {
        TerminateProcess (process, 9);
        WaitForSingleObject (process, 10000);
        CloseHandle (process);
    }
#else
    ::kill ((pid_t)pid, SIGKILL);
#endif
}

/** The client with a capturing logger, released at the end (stopping a runtime it started). */
struct ScenarioClient
{
    ScenarioClient()
    {
        log.attach();
        client = QuarnClientAPI::GetInstance();
    }

    ~ScenarioClient()
    {
        // A failed scenario shows what the timer did, since it runs in a process of its own.
        if (::testing::Test::HasFailure())
            for (auto& line : log.lines())
                std::cout << LogCapture::strip (line) << std::endl;

        // A runtime the timer started must not outlive the scenario: it would publish this user's
        // shared-memory section for the next one.
        if (client->isConnected())
            client->ForceQuitServer (true, "connection-timer-test");

        const auto started = timer().startedPid;
        pumpMessagesUntil ([started] { return ! SystemUtils::isProcessRunning (started); }, 5000);

        if (SystemUtils::isProcessRunning (started))
            killProcess (started);

        QuarnClientAPI::ReleaseInstance();
        LoggerRegistry::deleteInstance();
    }

    QuarnClientTimer& timer()
    {
        return client->getTimer();
    }

    bool waitUntilConnected (int timeoutMs = 30000)
    {
        return pumpMessagesUntil ([this] { return client->isConnected(); }, timeoutMs);
    }

    LogCapture log;
    QuarnClientAPI* client = nullptr;
};
} // namespace

//==============================================================================
TEST (ConnectionTimer, SharedMemoryKeyFollowsTheUsersIdentity)
{
    EXPECT_EQ (QuarnClientTimer::computeSharedMemKey (""), "0");
    EXPECT_EQ (QuarnClientTimer::computeSharedMemKey ("A"), "65");
    EXPECT_EQ (QuarnClientTimer::computeSharedMemKey ("AB"), juce::String (65 * 101 + 66));

    // Two users on one machine get two sections. The values were worked out apart from the code; both are
    // beyond 2^63, so they show the value is written unsigned.
    EXPECT_EQ (QuarnClientTimer::computeSharedMemKey ("S-1-5-21-1004336348-1177238915-682003330-1001"),
               "15036034186899100270");
    EXPECT_EQ (QuarnClientTimer::computeSharedMemKey ("S-1-5-21-1004336348-1177238915-682003330-1002"),
               "15036034186899100271");

    // The value wraps modulo 2^64.
    EXPECT_EQ (QuarnClientTimer::computeSharedMemKey (juce::String::repeatedString ("S-1-5-21-", 40)),
               "2951607313018964672");
    EXPECT_EQ (QuarnClientTimer::computeSharedMemKey (juce::String::repeatedString ("S-1-5-21-", 41)),
               "12843826365663540936");

    // Each UTF-16 code unit counts, a surrogate pair as two.
    EXPECT_EQ (QuarnClientTimer::computeSharedMemKey (juce::String::fromUTF8 ("\xf0\x9f\x98\x80")),
               juce::String ((juce::uint64)0xd83d * 101 + 0xde00));
}

TEST (ConnectionTimer, StartsTheRuntimeConnectsAndReconnectsAfterItIsKilled)
{
    expectScenarioPasses (PluginFolder::Runtime::reference, "StartsTheRuntimeConnectsAndReconnectsAfterItIsKilled");
}

TEST (ConnectionTimer, PortFileWithALiveProcessLeadsToAConnectWithItsKey)
{
    expectScenarioPasses (PluginFolder::Runtime::reference, "PortFileWithALiveProcessLeadsToAConnectWithItsKey");
}

TEST (ConnectionTimer, AFailedConnectIsRetriedEveryTwoSeconds)
{
    expectScenarioPasses (PluginFolder::Runtime::none, "AFailedConnectIsRetriedEveryTwoSeconds");
}

TEST (ConnectionTimer, EmptyPortFileFallsBackToTheSharedMemorySection)
{
    expectScenarioPasses (PluginFolder::Runtime::reference, "EmptyPortFileFallsBackToTheSharedMemorySection");
}

TEST (ConnectionTimer, APortFileOfAnotherUserIsIgnoredForTheSharedMemorySection)
{
    expectScenarioPasses (PluginFolder::Runtime::reference, "APortFileOfAnotherUserIsIgnoredForTheSharedMemorySection");
}

TEST (ConnectionTimer, MalformedConnectivityLinesWarnButCountAsRead)
{
    expectScenarioPasses (PluginFolder::Runtime::none, "MalformedConnectivityLinesWarnButCountAsRead");
}

TEST (ConnectionTimer, MissingRuntimeExecutableIsRetriedWithoutCountingStarts)
{
    expectScenarioPasses (PluginFolder::Runtime::none, "MissingRuntimeExecutableIsRetriedWithoutCountingStarts");
}

TEST (ConnectionTimer, TickNowRunsOnlyWhenTheLatestTickWasNotTheTimers)
{
    expectScenarioPasses (PluginFolder::Runtime::none, "TickNowRunsOnlyWhenTheLatestTickWasNotTheTimers");
}

TEST (ConnectionTimer, ARuntimeThatNeverPublishesIsRestartedAndGivenUpOnAfterTheFourthStart)
{
    expectScenarioPasses (PluginFolder::Runtime::neverPublishes,
                          "ARuntimeThatNeverPublishesIsRestartedAndGivenUpOnAfterTheFourthStart");
}

TEST (ConnectionTimerThreadTests, ATimerTickThatStartsWhileADirectTickRunsIsDropped)
{
    expectScenarioPasses (PluginFolder::Runtime::none, "ATimerTickThatStartsWhileADirectTickRunsIsDropped");
}

//==============================================================================
TEST (ConnectionTimerScenario, DISABLED_ATimerTickThatStartsWhileADirectTickRunsIsDropped)
{
    // A page's setup ticks directly on its own thread while the timer ticks on the message thread. The
    // direct tick is held inside its connect (another thread holds the connection lock), so the timer's
    // tick starts while it runs: that one must be dropped, never run beside it.
    ScenarioClient s;
    const auto key = juce::String::repeatedString ("00 ", 71) + "00";
    ASSERT_TRUE (portFile().replaceWithText (juce::String ((int)currentOsProcessId()) + ":1:" + key + "\n"));

    juce::WaitableEvent lockHeld, releaseLock;
    std::thread holder (
        [&]
        {
            const juce::ScopedLock cl (s.client->getConnectionLock());
            lockHeld.signal();
            releaseLock.wait (30000);
        });
    ASSERT_TRUE (lockHeld.wait (10000));

    std::thread direct ([&] { s.timer().tickNow(); });
    const juce::String dropped ("ConnectionTimer: timer callback called while processing previous, ignoring... ");

    EXPECT_TRUE (pumpMessagesUntil ([&] { return s.log.contains ("ConnectionTimer: Trying to connect..."); }, 10000));
    s.timer().startTimer (1);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return s.log.contains (dropped); }, 10000));

    releaseLock.signal();
    holder.join();
    direct.join();
    s.timer().stopTimer();

    EXPECT_EQ (s.log.count ("ConnectionTimer: Getting server connectivity info..."), 1);
    EXPECT_EQ (s.log.count ("ConnectionTimer: Trying to connect..."), 1);
    EXPECT_EQ (s.log.count ("ConnectionTimer:  timerCallback() fired manually!"), 1);
    EXPECT_FALSE (static_cast<bool> (s.timer().lastTickByTimer));
    portFile().deleteFile();
}

TEST (ConnectionTimerScenario, DISABLED_StartsTheRuntimeConnectsAndReconnectsAfterItIsKilled)
{
    // A page's logging token with spaces and quotes must reach the runtime as one argument.
    const juce::String token ("page token \"with\" quotes");
    LoggerRegistry::getInstance()->addLogger (std::make_unique<MyFileLogger> ("webplugin"));
    ScenarioClient s;

    s.client->tryConnect (token);
    ASSERT_TRUE (s.waitUntilConnected()) << "the timer did not start and connect to the runtime";

    const auto firstPid = s.timer().startedPid;
    ASSERT_GT (firstPid, 0);
    EXPECT_EQ (s.timer().serverStarts.load(), 0) << "a successful connect resets the counters";

    juce::String nodeInfo;
    s.client->GetNodeInfo (nodeInfo);
    EXPECT_TRUE (nodeInfo.contains ("logging token <" + token + ">")) << nodeInfo;

    // The log file is named after the first runtime started, beside the plug-in.
    const auto logFile =
        juce::File (SystemUtils::getModuleDirectory()).getChildFile ("webplugin-" + juce::String (firstPid) + ".log");
    EXPECT_TRUE (logFile.existsAsFile());

    // The IPC key is a secret: no log line may carry it.
    const auto keyText =
        SystemUtils::readFirstLine (portFile().getFullPathName()).fromLastOccurrenceOf (":", false, false);
    ASSERT_GE (keyText.length(), 215);
    for (auto& line : s.log.lines())
        EXPECT_FALSE (line.contains (keyText.substring (0, 47))) << line;

    // Killed: the client notices, forgets the connection and resets the timer ...
    killProcess (firstPid);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! s.client->isConnected(); }, 20000));
    EXPECT_TRUE (s.log.contains ("ConnectionTimer: resetting timer... "));

    // ... and the next tryConnect finds the stale info useless and starts a new runtime.
    s.client->tryConnect (token);
    ASSERT_TRUE (s.waitUntilConnected());
    EXPECT_GT (s.timer().startedPid, 0);
    EXPECT_NE (s.timer().startedPid, firstPid);
    EXPECT_FALSE (juce::File (SystemUtils::getModuleDirectory())
                      .getChildFile ("webplugin-" + juce::String (s.timer().startedPid) + ".log")
                      .existsAsFile())
        << "the log file keeps the first runtime's name";

    for (auto& line : s.log.lines())
        EXPECT_FALSE (line.contains (keyText.substring (0, 47))) << line;
}

TEST (ConnectionTimerScenario, DISABLED_PortFileWithALiveProcessLeadsToAConnectWithItsKey)
{
    RuntimeProcess runtime;
    ASSERT_TRUE (runtime.start ({ "--publish", "none" }));
    ASSERT_TRUE (portFile().replaceWithText (runtime.getInfo().line + "\n"));

    ScenarioClient s;
    s.timer().tickNow();

    EXPECT_TRUE (s.client->isConnected()) << "one direct tick connects";
    EXPECT_EQ (s.timer().startedPid, 0) << "nothing was started";
    EXPECT_TRUE (s.log.contains ("ConnectionTimer:  timerCallback() fired manually!"));
    EXPECT_TRUE (s.log.contains ("ConnectionTimer: Trying to connect..."));
    EXPECT_TRUE (s.log.contains ("ClientAPI: trying to connect to port: " + juce::String (runtime.getInfo().port)));
    EXPECT_FALSE (s.log.contains ("Switching to use the data from shared memory."));

    runtime.control ("quit");
    portFile().deleteFile();
}

TEST (ConnectionTimerScenario, DISABLED_AFailedConnectIsRetriedEveryTwoSeconds)
{
    // A live process (this one) and a port nobody listens on: every tick reads the info and fails to
    // connect, and the next one comes afterFailedConnectMs after it.
    int closedPort = 0;

    {
        juce::StreamingSocket listener;
        ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));
        closedPort = listener.getBoundPort();
    }

    const auto line = juce::String ((int)currentOsProcessId()) + ":" + juce::String (closedPort) + ":" +
                      juce::String::repeatedString ("ab", 120);
    ASSERT_TRUE (portFile().replaceWithText (line + "\n"));

    /** When each connect attempt began and each failed one ended. */
    struct AttemptClock final : public MyLogger
    {
        AttemptClock()
            : MyLogger ("attempt-clock")
        {
        }

        void logMessage (const juce::String& text) override
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            const juce::ScopedLock sl (lock);

            if (text.contains ("ConnectionTimer: Trying to connect..."))
                starts.add (now);
            else if (text.contains ("ConnectionTimer: Failed to connect: "))
                failures.add (now);
        }

        void flush() override {}
        void close() override {}

        juce::CriticalSection lock;
        juce::Array<double> starts, failures;
    };

    ScenarioClient s;
    auto* clock =
        static_cast<AttemptClock*> (LoggerRegistry::getInstance()->addLogger (std::make_unique<AttemptClock>()));
    s.client->tryConnect ("");

    const auto attempts = [clock]
    {
        const juce::ScopedLock sl (clock->lock);
        return clock->starts.size();
    };

    EXPECT_TRUE (pumpMessagesUntil ([&] { return attempts() >= 3; }, 15000));
    s.timer().stopTimer();

    // Copies, so that no lock of the test is held while the client logs.
    juce::Array<double> starts, failures;

    {
        const juce::ScopedLock sl (clock->lock);
        starts = clock->starts;
        failures = clock->failures;
    }

    // From the end of each failed attempt to the start of the next: 2000 ms, and half or twice that
    // would leave these bounds. (However long a connect itself takes, as under Wine, is not counted.)
    ASSERT_GE (starts.size(), 3);
    ASSERT_GE (failures.size(), 2);

    for (int i = 0; i < 2; ++i)
    {
        const auto gap = starts[i + 1] - failures[i];
        EXPECT_GE (gap, 1400.0) << "attempt " << i + 2;
        EXPECT_LE (gap, 3500.0) << "attempt " << i + 2;
    }

    EXPECT_FALSE (s.client->isConnected());
    portFile().deleteFile();
}

TEST (ConnectionTimerScenario, DISABLED_EmptyPortFileFallsBackToTheSharedMemorySection)
{
    ScenarioClient s;
    RuntimeProcess runtime;
    ASSERT_TRUE (runtime.start ({ "--publish", "shared-memory", "--shared-mem-key", s.timer().sharedMemKey }));
    ASSERT_TRUE (portFile().replaceWithText (""));

    s.timer().tickNow();

    EXPECT_TRUE (s.client->isConnected());
    EXPECT_TRUE (s.log.contains ("ConnectionTimer: No content from port file, trying shared memory!"));
    EXPECT_TRUE (s.log.contains ("ConnectionTimer: Switching to use the data from shared memory."));
    EXPECT_EQ (s.timer().port, runtime.getInfo().port);

    runtime.control ("quit");
}

TEST (ConnectionTimerScenario, DISABLED_APortFileOfAnotherUserIsIgnoredForTheSharedMemorySection)
{
    // Another user's server, published through a port file of theirs in the shared folder, and this
    // user's own runtime, published only in this user's shared-memory section.
    RuntimeProcess forged, own;
    ScenarioClient s;
    ASSERT_TRUE (forged.start ({ "--publish", "none" }));
    ASSERT_TRUE (own.start ({ "--publish", "shared-memory", "--shared-mem-key", s.timer().sharedMemKey }));
    ASSERT_TRUE (portFile().replaceWithText (forged.getInfo().line + "\n"));

#if JUCE_WINDOWS
    PSID other = nullptr;
    ASSERT_TRUE (ConvertStringSidToSidW (L"S-1-5-21-1004336348-1177238915-682003330-1234", &other));
    const auto set =
        SetNamedSecurityInfoW (const_cast<LPWSTR> (portFile().getFullPathName().toWideCharPointer()), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION, other, nullptr, nullptr, nullptr);
    LocalFree (other);

    // Wine accepts the new owner but keeps reporting the Unix owner's user.
    if (set != ERROR_SUCCESS || SystemUtils::getFileOwnerSID (portFile().getFullPathName()) ==
                                    SystemUtils::getProcessUserSID ((int)currentOsProcessId()))
        GTEST_SKIP() << "this system does not let the test give its file another owner (error " << set << ")";
#else
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give the port file another owner";

    ASSERT_EQ (::chown (portFile().getFullPathName().toRawUTF8(), 65534, 65534), 0);
#endif

    s.timer().tickNow();

    EXPECT_TRUE (s.client->isConnected());
    EXPECT_EQ (s.timer().port, own.getInfo().port) << "the plug-in went to the other user's server";
    EXPECT_EQ (forged.controlLine ("clients"), "ok 0");
    EXPECT_EQ (s.log.countStartingWith ("Ignoring the port file "), 1);
    EXPECT_TRUE (s.log.contains ("ConnectionTimer: Switching to use the data from shared memory."));

    own.control ("quit");
    forged.control ("quit");
    portFile().deleteFile();
}

TEST (ConnectionTimerScenario, DISABLED_MalformedConnectivityLinesWarnButCountAsRead)
{
    struct Case
    {
        const char* line;
        int procId, port;
        const char* key;
        bool procIdWarning, portWarning;
    };

    const Case cases[] = {
        { "a line without any colon", 0, 0, "a line without any colon", true, true },
        { "123:456:abcd", 123, 456, "abcd", false, false },
        { ":881:abcd", 0, 881, "abcd", true, false },
        { "42:881", 42, 0, "42:881", false, true },
        // Numbers as the C library reads them: blanks and a sign first, up to the first other character.
        { "+123:+456:abcd", 123, 456, "abcd", false, false },
        { " \t-7:  881x:k", -7, 881, "k", false, false },
        { "+:-:k", 0, 0, "k", false, false },
        { "99999999999:2147483648:k", 2147483647, 2147483647, "k", false, false },
    };

    ScenarioClient s;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        ASSERT_TRUE (portFile().replaceWithText (juce::String (c.line) + "\n"));
        s.log.clear();
        s.timer().stopTimer();
        s.timer().tickNow();

        EXPECT_EQ (s.timer().procId, c.procId);
        EXPECT_EQ (s.timer().port, c.port);
        EXPECT_EQ (s.timer().ipcKey, juce::String (c.key));
        EXPECT_EQ (s.log.contains ("ConnectionTimer: Failed to parse procId"), c.procIdWarning);
        EXPECT_EQ (s.log.contains ("ConnectionTimer: Failed to parse port"), c.portWarning);
        EXPECT_TRUE (
            s.log.contains ("ConnectionTimer: IPC key length is less that 215, we may have a bad write or early read"));
        EXPECT_TRUE (s.log.contains ("ConnectionTimer: Server connectivity info read result: successed"));
        EXPECT_FALSE (s.client->isConnected());
    }

    s.timer().stopTimer();
    portFile().deleteFile();
}

TEST (ConnectionTimerScenario, DISABLED_MissingRuntimeExecutableIsRetriedWithoutCountingStarts)
{
    ScenarioClient s;
    s.client->tryConnect ("token");

    ASSERT_TRUE (pumpMessagesUntil (
        [&] { return s.log.count ("ConnectionTimer: Failed to start server! with error: ") >= 4; }, 20000));
    s.timer().stopTimer();

    EXPECT_EQ (s.timer().serverStarts.load(), 0);
    EXPECT_FALSE (s.timer().serverStartedHere.load());
    EXPECT_TRUE (s.log.contains ("ConnectionTimer: No connectivity info or process doesnt match..."));
    EXPECT_FALSE (s.log.contains ("ConnectionTimer: Server connection failure. Resetting timer..."));
}

TEST (ConnectionTimerScenario, DISABLED_TickNowRunsOnlyWhenTheLatestTickWasNotTheTimers)
{
    ScenarioClient s;
    const juce::String manualLine ("ConnectionTimer:  timerCallback() fired manually!");

    s.timer().tickNow(); // before any tick: runs now, on this thread
    EXPECT_EQ (s.log.count (manualLine), 1);
    EXPECT_FALSE (static_cast<bool> (s.timer().lastTickByTimer));

    // A tick by the timer itself ...
    ASSERT_TRUE (pumpMessagesUntil ([&] { return static_cast<bool> (s.timer().lastTickByTimer); }, 10000));
    s.timer().stopTimer();
    const auto readsBefore = s.log.count ("ConnectionTimer: Getting server connectivity info...");

    // ... makes the next direct tick do nothing.
    s.timer().tickNow();
    EXPECT_EQ (s.log.count (manualLine), 1);
    EXPECT_EQ (s.log.count ("ConnectionTimer: Getting server connectivity info..."), readsBefore);
}

TEST (ConnectionTimerScenario, DISABLED_ARuntimeThatNeverPublishesIsRestartedAndGivenUpOnAfterTheFourthStart)
{
    // argv-echo stands in for the runtime: it writes its arguments to the file its first argument
    // names and ends, publishing nothing. So the logging token names that file, spaces and all.
    const auto argumentsFile = juce::File (SystemUtils::getModuleDirectory()).getChildFile ("runtime arguments");
    ScenarioClient s;
    s.client->tryConnect (argumentsFile.getFullPathName());

    ASSERT_TRUE (pumpMessagesUntil (
        [&] { return s.log.contains ("ConnectionTimer: Server connection failure. Resetting timer..."); }, 90000));

    EXPECT_EQ (s.log.count ("ConnectionTimer: Restarting server...."), 4);
    EXPECT_EQ (s.log.count ("ConnectionTimer: Too many read and connect attepts, trying to restart server..."), 3);
    EXPECT_FALSE (s.timer().isTimerRunning()) << "the timer gives up and stays stopped";
    EXPECT_EQ (s.timer().serverStarts.load(), 0) << "giving up resets the counters";

    // Between two starts, 101 fruitless reads: the counters clear after the 101st.
    const auto lines = s.log.lines();
    int reads = 0, readsBeforeFirstRestart = -1;
    for (auto& line : lines)
    {
        if (line.contains ("ConnectionTimer: Getting server connectivity info..."))
            ++reads;
        if (line.contains ("ConnectionTimer: Too many read and connect attepts") && readsBeforeFirstRestart < 0)
            readsBeforeFirstRestart = reads;
    }
    EXPECT_EQ (readsBeforeFirstRestart, 1 + 101) << "the read that started the first runtime, then 101 polls";

    // The token reached the program as one argument (it names the file), followed by the key.
    ASSERT_TRUE (argumentsFile.existsAsFile());
    juce::MemoryBlock written;
    argumentsFile.loadFileAsData (written);
    const auto expected = s.timer().sharedMemKey.toStdString() + std::string (1, '\0');
    EXPECT_EQ (std::string ((const char*)written.getData(), written.getSize()), expected);
}
