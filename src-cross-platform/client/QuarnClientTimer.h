#pragma once

#include "client/ServiceTimer.h"

#include <atomic>

class QuarnClientAPI;

/** Brings the runtime client from not connected to connected.

    Each tick reads the connectivity info that the calling runtime publishes (process id, loopback
    port, IPC key) from the port file or the shared-memory section, checks that the process lives and
    asks the client to connect. Without usable info it starts the runtime itself, polls until the info
    appears, restarts the runtime after too many fruitless attempts and gives up after the fourth
    start. It also names the plug-in's log file after the first runtime it starts.

    Ticks run on the message thread; tickNow runs one on the calling thread (the script thread during a
    page's setup). Two ticks never run at once: one that starts while another runs is dropped. The
    tick's own state (procId to ipcKey, startedPid) is touched only inside a tick; the flags and
    counters that other threads read or reset are atomic, and the logging token is guarded.
*/
class QuarnClientTimer : public ServiceTimer
{
public:
    explicit QuarnClientTimer (QuarnClientAPI& client);
    ~QuarnClientTimer() override;

    void timerCallback() override;

    void setLoggingToken (const juce::String& token);
    juce::String getLoggingToken() const;
    void reset();
    void tickNow();

    /** The suffix of the shared-memory section's name and the runtime's second argument, derived
        from a user's identity text (the SID on Windows): value = value * 101 + unit, modulo 2^64.
    */
    static juce::String computeSharedMemKey (const juce::String& userIdentity);

    // The intervals of the tick cycle, in milliseconds.
    static constexpr int firstTickMs = 1;
    static constexpr int waitingForRuntimeMs = 100;
    static constexpr int afterStartAttemptMs = 200;
    static constexpr int afterFailedConnectMs = 2000;

    static constexpr int maximumReadAttempts = 100;
    static constexpr int maximumConnectAttempts = 40;
    static constexpr int maximumServerStarts = 3;
    static constexpr juce::int64 logFileSizeLimit = 131072;

    // The cycle's state. The counters are atomic because a connection that goes away resets them
    // from its reading thread while ticks run on the message thread.
    int procId = 0;
    int port = 0;
    std::atomic<int> readAttempts { 0 };
    std::atomic<int> serverStarts { 0 };
    std::atomic<bool> serverStartedHere { false };
    std::atomic<int> connectAttempts { 0 };
    int startedPid = 0;
    juce::String ipcKey;
    std::atomic<bool> inTick { false };
    std::atomic<bool> lastTickByTimer { false };
    std::atomic<bool> manualTick { false }; // set by tickNow around its direct tick
    const juce::String sharedMemKey;

private:
    void runTick (bool manual);
    void doTick (bool manual);
    bool readServerInfo();
    void parseServerInfo (const juce::String& info);
    int startServer();
    bool isRuntimeRunning (int pid);
    int findRuntimeProcess();
    void openLogFile (int runtimePid);

    QuarnClientAPI& client;

    juce::String loggingToken; // set by tryConnect on the script thread, read by ticks
    juce::CriticalSection tokenLock;

    JUCE_DECLARE_NON_COPYABLE (QuarnClientTimer)
};
