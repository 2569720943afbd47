/*
 * Runs a polling cycle that ends with the client connected. Each tick stops the timer, reads a
 * "pid:port:key" text, checks the process and then connects, waits or starts the runtime; the
 * branch taken picks the next interval, or none after success or giving up. Counters carried from
 * tick to tick decide when waiting has lasted too long. The plain fields need no lock because
 * runTick lets in one tick at a time, while the atomic counters may be reset from other threads.
 */
#include "client/QuarnClientTimer.h"
#include "client/PluginVersion.h"
#include "client/QuarnClientAPI.h"
#include "diagnostics/Log.h"
#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyFileLogger.h"
#include "diagnostics/OsIdentity.h"
#include "protocol/ProxyProcessCheck.h"
#include "protocol/SystemUtils.h"

#include <limits>

namespace
{
constexpr int minimumKeyTextLength = 215;
const char* const pluginLoggerName = "webplugin";

/** The C library's decimal reading: leading blanks, then an optional "+" or "-", then digits up to the
    first other character; 0 without digits. Values beyond int are held at its limits. */
int readDecimal (const juce::String& text)
{
    auto p = text.getCharPointer();

    while (p.isWhitespace())
        ++p;

    const auto negative = *p == '-';

    if (*p == '-' || *p == '+')
        ++p;

    juce::int64 value = 0;

    // The cap is one above the int maximum, so that -2147483648 can still be reached, and value *
    // 10 stays far inside 64 bits however many digits follow.
    for (; p.isDigit(); ++p)
        value = juce::jmin ((juce::int64)std::numeric_limits<int>::max() + 1, value * 10 + (juce::int64) (*p - '0'));

    return (int)juce::jlimit ((juce::int64)std::numeric_limits<int>::min(),
                              (juce::int64)std::numeric_limits<int>::max(), negative ? -value : value);
}
} // namespace

// The key is computed once and is const, so the section read by a tick and the argument given to a
// started runtime always agree.
QuarnClientTimer::QuarnClientTimer (QuarnClientAPI& owner)
    : sharedMemKey (computeSharedMemKey (SystemUtils::getCurrentUserSID()))
    , client (owner)
{
}

QuarnClientTimer::~QuarnClientTimer()
{
    // Must happen here, while the members that a tick uses still exist; a callback running on
    // another thread is waited for.
    stopTimer();
}

juce::String QuarnClientTimer::computeSharedMemKey (const juce::String& userIdentity)
{
    juce::uint64 value = 0;
    const auto utf16 = userIdentity.toUTF16();

    // Unsigned arithmetic wraps, which gives the modulo. For "AB" the value goes from 0 to 65,
    // then to 65 * 101 + 66 = 6631; an empty text gives "0".
    for (auto* unit = reinterpret_cast<const juce::uint16*> (utf16.getAddress()); *unit != 0; ++unit)
        value = value * 101 + *unit;

    return juce::String (value);
}

void QuarnClientTimer::setLoggingToken (const juce::String& token)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("ConnectionTimer: Setting logging token: " + token);
    const juce::ScopedLock sl (tokenLock);
    loggingToken = token;
}

juce::String QuarnClientTimer::getLoggingToken() const
{
    const juce::ScopedLock sl (tokenLock);
    return loggingToken;
}

// Clears the counters but neither starts nor stops the timer, and leaves the fields that belong to
// a running tick alone.
void QuarnClientTimer::reset()
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("ConnectionTimer: resetting timer... ");
    readAttempts = 0;
    connectAttempts = 0;
    serverStarts = 0;
    serverStartedHere = false;
}

void QuarnClientTimer::timerCallback()
{
    HY_SCOPE_TRACE;
    runTick (false);
}

void QuarnClientTimer::tickNow()
{
    HY_SCOPE_TRACE;

    // Once the timer has run a tick the cycle drives itself, so a direct tick is skipped. The flag
    // starts out false, which lets the first direct tick through.
    if (lastTickByTimer)
        return;

    manualTick = true;
    runTick (true);
    manualTick = false;
}

void QuarnClientTimer::runTick (bool manual)
{
    // Not a lock but a flag taken in one step: a tick that starts while another runs (a direct tick on
    // the script thread and the timer's on the message thread) is dropped, so two never run at once.
    if (inTick.exchange (true))
    {
        HY_LOG_TRACE ("ConnectionTimer: timer callback called while processing previous, ignoring... ");
        return;
    }

    doTick (manual);
    // doTick returns from many places, so the flag is cleared here, once for all of them.
    inTick = false;
}

void QuarnClientTimer::doTick (bool manual)
{
    HY_SCOPE_TRACE;

    // The service would repeat the callback at the old interval. Stopping first makes each tick
    // one-shot: a path that wants another one starts the timer itself.
    stopTimer();
    lastTickByTimer = ! manual;

    if (manual)
        HY_LOG_TRACE ("ConnectionTimer:  timerCallback() fired manually!");

    // Successful starts are counted, so the fourth makes this 4 > 3 and the following tick gives
    // up. The timer then stays stopped until someone starts it again.
    if (serverStarts > maximumServerStarts)
    {
        HY_LOG_ERROR ("ConnectionTimer: Server connection failure. Resetting timer...");
        reset();
        return;
    }

    // Reached after 101 reads or 41 failed connects. Clearing serverStartedHere lets the next tick
    // that finds no usable info start the runtime again; serverStarts is kept, so the limit above
    // still counts.
    if (readAttempts > maximumReadAttempts || connectAttempts > maximumConnectAttempts)
    {
        HY_LOG_TRACE ("ConnectionTimer: Too many read and connect attepts, trying to restart server...");
        readAttempts = 0;
        connectAttempts = 0;
        serverStartedHere = false;
        startTimer (waitingForRuntimeMs);
        return;
    }

    HY_LOG_TRACE ("ConnectionTimer: Getting server connectivity info...");
    auto usable = readServerInfo();
    ++readAttempts;

    // Info can outlive the runtime that wrote it, so a dead process id counts as no info at all.
    if (usable)
        usable = isRuntimeRunning (procId);

    if (usable)
    {
        ++connectAttempts;
        HY_LOG_TRACE ("ConnectionTimer: Trying to connect...");

        // Also true when the client was connected already. No timer is started on this path, so
        // the cycle ends here.
        if (client.connect (port, ipcKey))
        {
            reset();
            return;
        }

        HY_LOG_TRACE ("ConnectionTimer: Failed to connect: " + juce::String (port));
        startTimer (afterFailedConnectMs);
        return;
    }

    HY_LOG_TRACE ("ConnectionTimer: No connectivity info or process doesnt match...");

    // A runtime started by an earlier tick may not have published its info yet; polling goes on
    // instead of starting a second one.
    if (serverStartedHere)
    {
        startTimer (waitingForRuntimeMs);
        return;
    }

    HY_LOG_TRACE ("ConnectionTimer: Restarting server....");
    readAttempts = 0;
    connectAttempts = 0;
    startedPid = startServer();
    // A pid of 0 means the start failed: it is not counted, and the next tick, 200 ms later, may
    // try again.
    serverStartedHere = startedPid > 0;

    if (serverStartedHere)
    {
        ++serverStarts;
        openLogFile (startedPid);
    }

    startTimer (afterStartAttemptMs);
}

bool QuarnClientTimer::readServerInfo()
{
    HY_SCOPE_TRACE;

    const auto portFile = SystemUtils::getCommonDirectory() + SystemUtils::portFileName;
    HY_LOG_TRACE ("ConnectionTimer: Reading port from file: " + portFile);

    // Diagnosis only: nothing below depends on these descriptors.
    HY_LOG_TRACE ("ConnectionTimer: Current process SID: " + SystemUtils::getProcessSID ((int)currentOsProcessId()));

    if (const auto runtimePid = findRuntimeProcess(); runtimePid != 0)
        HY_LOG_TRACE ("ConnectionTimer: Server process SID: " + SystemUtils::getProcessSID (runtimePid));
    else
        HY_LOG_TRACE ("ConnectionTimer: Server processID does not exist yet!");

    HY_LOG_TRACE ("ConnectionTimer: Port file SID: " + SystemUtils::getFileSID (portFile));

    const auto fromFile = SystemUtils::readTrustedPortFile (portFile);
    const auto fromSharedMemory = SystemUtils::readSharedMemWin32 (sharedMemKey);
    juce::String info;
    auto succeeded = false;

    // The port file wins when both sources have content; shared memory is the fallback.
    if (fromFile.isNotEmpty())
    {
        info = fromFile;
        succeeded = true;
    }
    else
    {
        HY_LOG_TRACE ("ConnectionTimer: No content from port file, trying shared memory!");

        if (fromSharedMemory.isNotEmpty())
        {
            info = fromSharedMemory;
            succeeded = true;
            HY_LOG_TRACE ("ConnectionTimer: Switching to use the data from shared memory.");
        }
        else
        {
            HY_LOG_TRACE ("ConnectionTimer: Shared memory is empty!");
            HY_LOG_TRACE ("ConnectionTimer: Last system error was = " +
                          juce::String (SystemUtils::getLastSystemError()));
        }
    }

    if (succeeded)
        parseServerInfo (info);

    HY_LOG_TRACE ("ConnectionTimer: Server connectivity info read result: " +
                  juce::String (succeeded ? "successed" : "failed"));
    return succeeded;
}

void QuarnClientTimer::parseServerInfo (const juce::String& info)
{
    const auto firstColon = info.indexOfChar (':');
    const auto secondColon = firstColon < 0 ? -1 : info.indexOfChar (firstColon + 1, ':');

    // "12:34:a:b" gives process 12, port 34 and key "a:b", since only the first two colons
    // separate. Without a second colon the port is 0 and the whole text becomes the key.
    procId = firstColon < 0 ? 0 : readDecimal (info.substring (0, firstColon));
    port = secondColon < 0 ? 0 : readDecimal (info.substring (firstColon + 1, secondColon));
    ipcKey = secondColon < 0 ? info : info.substring (secondColon + 1);

    // The key is a secret: the line is described, never written out.
    HY_LOG_TRACE ("ConnectionTimer: Connectivity info from file: process " + juce::String (procId) + ", port " +
                  juce::String (port) + ", key of " + juce::String (ipcKey.length()) + " characters");

    if (firstColon <= 0)
        HY_LOG_TRACE ("ConnectionTimer: Failed to parse procId");

    if (secondColon < 0)
        HY_LOG_TRACE ("ConnectionTimer: Failed to parse port");

    if (ipcKey.length() < minimumKeyTextLength)
        HY_LOG_TRACE ("ConnectionTimer: IPC key length is less that 215, we may have a bad write or early read");

    HY_LOG_TRACE ("ConnectionTimer: read connectivity info");
}

bool QuarnClientTimer::isRuntimeRunning (int pid)
{
    HY_SCOPE_TRACE;
    // The proxy check runs only when the direct one does not find the process.
    return SystemUtils::isProcessRunning (pid) || proxyIsProcessRunning (pid);
}

int QuarnClientTimer::findRuntimeProcess()
{
    HY_SCOPE_TRACE;
    return SystemUtils::findProcessByExeName (SystemUtils::getRuntimeExeName());
}

int QuarnClientTimer::startServer()
{
    HY_SCOPE_TRACE;

    const auto path = SystemUtils::getRuntimeExePath();
    const auto loggingToken = getLoggingToken();
    HY_LOG_TRACE ("ConnectionTimer: Starting server, exec Path: " + path + " with logging token: " + loggingToken);
    HY_LOG_TRACE ("ConnectionTimer: Starting server version: " +
                  SystemUtils::versionToString (SystemUtils::getFileVersion (path), "."));
    HY_LOG_TRACE ("ConnectionTimer: Starting process with sharedMemKey value: " + sharedMemKey);

    // The order matters: the runtime takes the logging token first and the shared-memory key
    // second.
    const auto pid = SystemUtils::startProcess (path, juce::StringArray (loggingToken, sharedMemKey));
    HY_LOG_TRACE ("ConnectionTimer: Started server, pid = " + juce::String (pid));

    if (pid == 0)
        HY_LOG_ERROR ("ConnectionTimer: Failed to start server! with error: " +
                      juce::String (SystemUtils::getLastSystemError()));

    return pid;
}

void QuarnClientTimer::openLogFile (int runtimePid)
{
    auto* logger = dynamic_cast<MyFileLogger*> (LoggerRegistry::getInstance()->findLogger (pluginLoggerName));

    // Also null when the registered logger is of another type; the plug-in then goes on without
    // this file.
    if (logger == nullptr)
        return;

    // The file logger opens only once, so the file is named after the first runtime started.
    const auto file =
        juce::File (SystemUtils::getModuleDirectory()).getChildFile ("webplugin-" + juce::String (runtimePid) + ".log");
    logger->open (file, "VelmoWebPlugin Log " + juce::String (pluginVersion), logFileSizeLimit);
}
