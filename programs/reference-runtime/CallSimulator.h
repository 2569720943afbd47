#pragma once

#include "RuntimeServer.h"
#include "TaskScheduler.h"

#include <deque>
#include <string_view>
#include <unordered_map>

/** The simulated calling node behind the reference runtime: one user's login, at most one call, and
    the plug-in instances that announced themselves. It answers every request of the protocol and
    produces, after short delays, the events a real node would send, so that a page sees the same
    sequences as with the media runtime (the rules are listed in docs/reference-runtime.md).

    Requests are handled on the sessions' reading threads, one at a time under the state lock, and
    answered at once; the delayed events run on the simulator's own thread. A request whose transaction
    id was seen before is answered again with the answer it got the first time and not acted on again:
    a client resends a synchronous request with the same id when the answer is late.
*/
class CallSimulator : public RuntimeServer::RequestSink
{
public:
    struct Output
    {
        virtual ~Output() = default;
        virtual bool sendTo (int sessionId, const juce::String& text) = 0;
        virtual int broadcast (const juce::String& text) = 0;
        virtual void quitRequested() = 0;
    };

    struct Settings
    {
        int eventDelayMs = 100;
        int qualityIntervalMs = 1000;
        int answerDelayMs = 0;
        bool neverAnswer = false;
        juce::String loggingToken; // the first argument the plug-in started the runtime with
    };

    static constexpr const char* versionText = "2.0.0.447";

    CallSimulator (Output& output, const Settings& settings);
    ~CallSimulator() override;

    void start();
    void stop();

    void requestReceived (int sessionId, const juce::String& text) override;

    //==============================================================================
    // For the control channel; any thread.

    /** Every request text received so far (repeats included), oldest first. */
    juce::StringArray getReceivedRequests() const;
    void clearReceivedRequests();

    /** These apply to the requests received after the call (those received before have been dealt with). */
    void setAnswerDelay (int milliseconds);
    void setNeverAnswer (bool shouldNeverAnswer);

    /** "login=<id|-> loggedIn=<0|1> call=<id|0> status=<n> calls=<started> plugins=<count>". */
    juce::String describeState() const;

    /** The plug-in ids announced by "Setup" and not yet forgotten by "DestroyClient". */
    juce::StringArray getPluginIds() const;

    /** A simulated peer calls: ringingIn after the event delay. The call id, or "" when a call exists. */
    juce::String simulateIncomingCall (const juce::String& peer);

    //==============================================================================
    // Message texts (also used by the control channel's documentation and by tests).

    static juce::String completionText (const juce::String& xid, juce::uint32 status, const juce::StringArray& results);
    static juce::String loginStatusEvent (int status, const juce::String& loginId);
    static juce::String callStatusEvent (int status, const juce::String& callId, const juce::String& data);

private:
    struct Request
    {
        juce::String leadingToken, method, xid, pluginId;
        juce::StringArray fields; // every field, the transaction id last
    };

    struct Reply
    {
        juce::uint32 status = 0;
        juce::StringArray results;
        bool quitAfterAnswer = false;
    };

    static bool parseRequest (const juce::String& text, Request& request);

    void sendCompletion (int sessionId, const juce::String& completion);

    // The rules; called with stateLock held.
    Reply act (const Request& request);
    juce::String startOutgoingCall (const juce::String& callee);
    juce::String awaitIncomingCall (const juce::String& peer);
    void answerCall();
    void endCall (bool cancel);
    void tryLogin (const juce::String& loginId);
    void completeImprint (const juce::String& loginId);
    void logout();
    juce::uint32 beginCall (const juce::String& peer);
    void advanceCall (juce::uint32 generation, int steps, int status);
    void scheduleQualityReport (juce::uint32 generation);
    void remember (const juce::String& xid, const juce::String& completion);

    /** Runs the task after the given number of event delays and broadcasts the text it returns (if any). */
    void later (int steps, std::function<juce::String()> makeEvent);

    Output& output;
    TaskScheduler scheduler { "Runtime simulator" };

    const int eventDelayMs;
    const int qualityIntervalMs;
    std::atomic<int> answerDelayMs;
    std::atomic<bool> neverAnswer;
    const juce::String loggingToken;

    mutable juce::CriticalSection stateLock;

    bool loggedIn = false;
    juce::String loginId;
    juce::StringArray pendingImprints;

    juce::String callId, callPeer;
    int callStatus = 0; // the last status sent for the current call; 0 before the first
    bool callAnswered = false;
    juce::uint32 callGeneration = 0;
    int callsStarted = 0;
    int qualityReports = 0;

    juce::StringArray pluginIds;
    juce::String hyData;

    struct TextHash
    {
        // Over the text's bytes, several at a time: juce's own hash reads a character at a time, and the
        // table hashes its keys again as it walks a bucket.
        size_t operator() (const juce::String& text) const noexcept
        {
            const auto bytes = text.getCharPointer();
            return std::hash<std::string_view>() (std::string_view (bytes.getAddress(), bytes.sizeInBytes() - 1));
        }
    };

    // Transaction id -> completion text; hashed, since every request looks its id up here.
    std::unordered_map<juce::String, juce::String, TextHash> answered;
    std::deque<juce::String> answeredOrder;
    juce::StringArray received;

    JUCE_DECLARE_NON_COPYABLE (CallSimulator)
};
