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

    Ticks run on the message thread; tickNow runs one on the calling thread.
*/
class QuarnClientTimer : public ServiceTimer
{
public:
    explicit QuarnClientTimer (QuarnClientAPI& client);
    ~QuarnClientTimer() override;

    void timerCallback() override;

    void setLoggingToken (const juce::String& token);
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
    juce::String loggingToken;
    bool inTick = false;
    bool lastTickByTimer = false;
    bool manualTick = false;
    const juce::String sharedMemKey;

private:
    void doTick();
    bool readServerInfo();
    void parseServerInfo (const juce::String& info);
    int startServer();
    bool isRuntimeRunning (int pid);
    int findRuntimeProcess();
    void openLogFile (int runtimePid);

    QuarnClientAPI& client;

    JUCE_DECLARE_NON_COPYABLE (QuarnClientTimer)
};
