#pragma once

#include "client/PendingRequest.h"
#include "client/QuarnClientAPIListener.h"
#include "client/QuarnClientAPIListenerList.h"
#include "client/QuarnClientTimer.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>

class QuarnClientInternalMsg;
class RPCClientConnection;

/** The process-wide client of the calling runtime, shared by every plug-in instance.

    Each plug-in operation becomes one request text: a leading token (the client UUID), the method
    and string fields, and last the transaction id that matches the answer to the request.
    Asynchronous requests are sent and forgotten; a synchronous request blocks its caller until the
    answer arrives or four sends of 2000 ms each have gone unanswered. Runtime events arrive as messages
    for the message thread, in the link's order, and are fanned out to the listeners there: posted, or,
    read by the message thread itself for its link watch, run as soon as that read has ended.

    Synchronous requests from different threads proceed independently: each waits on its own entry's
    signal with no lock held, so one that waits for the runtime holds up neither another thread's
    request nor the connection. A release while one waits is deferred until it has ended (it counts
    as a call inside the instance).

    Locks: connectionLock (the connection and every send; a synchronous request takes it to check the
    connection and enter itself, and again for each send, never while it waits), then pendingLock (the
    table of outstanding requests) inside it; listenerLock guards only the listener list and is held
    to read or change it, with no other lock taken inside it. No lock of the client is held while a
    listener runs: a fan-out walks a snapshot of the list's entries, each holding a reference, and
    calls an entry only while it is still registered; the errors a request raises are fanned out
    after it has let its locks go. A listener removed on one thread while another thread is inside
    one of its calls is removed once that call has ended (so it may be destroyed when RemoveListener
    returns); removed from inside its own call, it is removed at once. The plug-in registry's lock
    (VelmoWebPlugin) is taken before connectionLock, never inside a client lock. All three are
    recursive.

    The connections reach the instance only through the static entry points at the end, which keep it
    alive while they use it.
*/
class QuarnClientAPI : public juce::MessageListener, public QuarnClientAPIListenerList
{
public:
    //==============================================================================
    /** The instance, created on first use (again after a release, with a new client UUID). */
    static QuarnClientAPI* GetInstance();

    /** Destroys the instance. While calls run inside it (event fan-outs and posted messages being
        delivered, on any thread), it is destroyed when the last of them ends: a release from another
        thread leaves it in place until then, but GetInstance no longer hands it out; from inside a
        call on this thread it is gone at once for every caller. Messages still queued for it are
        dropped.
    */
    static void ReleaseInstance();

    /** The instance, or nullptr; never creates one. */
    static QuarnClientAPI* getInstanceWithoutCreating() noexcept;

    ~QuarnClientAPI() override;

    void handleMessage (const juce::Message& message) override;

    //==============================================================================
    // Requests. The plug-in id is the calling plug-in instance's id.

    virtual void ForceQuitServer (bool force, const juce::String& pluginId);
    virtual void SetHYData (const juce::String& data);
    virtual void GetHYData();
    virtual void Setup (const juce::String& first, const juce::String& second, int configuration,
                        const juce::String& browserUrl, const juce::String& userAgent, const juce::String& pluginId);
    virtual void Destroy (const juce::String& pluginId);
    virtual juce::String AwaitCall (const juce::String& a1, const juce::String& a2, const juce::String& a3,
                                    const juce::String& a4, const juce::String& pluginId);
    virtual juce::String StartCall (const juce::String& a1, const juce::String& a2, const juce::String& a3,
                                    const juce::String& a4, const juce::String& a5, const juce::String& a6,
                                    const juce::String& pluginId);
    virtual void AnswerCall (const juce::String& a1, const juce::String& a2, const juce::String& pluginId);
    virtual void AnsweredCall (const juce::String& a1, const juce::String& pluginId);
    virtual void EndCall (const juce::String& a1, const juce::String& a2, const juce::String& pluginId);
    virtual void SendRoadBlock (const juce::String& first, const juce::String& second);

    void TryLogin (const juce::String& callId, const juce::String& login, const juce::String& pageUrl,
                   const juce::String& pluginId);

    /** The request's leading token is the second argument (which is also its second field). */
    void Cancel (const juce::String& first, const juce::String& second, const juce::String& pluginId);

    void Logout();
    void CompleteImprint (const juce::String& callId, const juce::String& login, const juce::String& third,
                          const juce::String& pluginId);

    /** True when the answer is "TRUE" in any letter case; false for any other answer or none. */
    bool IsLoggedIn();
    bool IsRingingIn();
    bool IsRingingOut();

    /** The answer text as it is. */
    juce::String IsInCall();

    void GetNodeInfo (juce::String& nodeInfo);
    void GetVersion (juce::String& version);

    //==============================================================================
    // Listeners

    void AddListener (QuarnClientAPIListener* listener) override;
    void RemoveListener (QuarnClientAPIListener* listener) override;
    int getNumListeners() const;

    // The fan-outs: each calls the listener operation of its name on every listener, from the one with
    // the highest address down. A listener may add or remove listeners, or make requests, meanwhile.
    void OnLoginStatusChange (int status, const juce::String& loginId);
    void OnCallStatusChange (int status, const juce::String& callId, const juce::String& data);
    void OnClientConnected();
    void OnClientDisconnected();
    void OnExternalLoginRequest (const juce::String& loginId, const juce::String& data);
    void OnError (const juce::String& code, const juce::String& message);
    void OnCallQuality (const juce::String& first, const juce::String& second);

    //==============================================================================
    // Connection

    /** Connects the current connection (creating one when there is none) to the runtime's port on
        "localhost" with the key text; true when connected, or already connected. */
    bool connect (int port, const juce::String& ipcKey);

    /** True when there is a connection, it has a transport that is connected, and it is active. */
    bool isConnected();

    /** A connection has been retired: forgotten if it is the current one. */
    void connectionDeactivated (RPCClientConnection* deactivated);

    /** Held by every send and connect; a caller that holds it keeps requests and connects out. */
    juce::CriticalSection& getConnectionLock() noexcept
    {
        return connectionLock;
    }

    /** The current connection, or nullptr. */
    RPCClientConnection* getConnection();

    //==============================================================================
    // Transactions

    /** A runtime answer, on the connection's receiving thread. Never waits for the message thread. */
    void OnCallCompleted1 (const juce::String& xid, int status, const juce::StringArray& params);

    /** The second stage of an asynchronous answer, on the message thread. */
    void OnCallCompleted2 (const juce::String& xid, int status, const juce::StringArray& params);

    /** "XID:" + a random 64-bit value in lower-case hexadecimal without leading zeros. */
    juce::String generateXid();

    void asyncRequest (juce::String text);
    juce::String syncRequest (juce::String text);

    const juce::String& getClientUUID() const noexcept
    {
        return clientUUID;
    }

    /** The wait per send of a synchronous request (2000 ms). */
    void setSyncTimeoutMs (int milliseconds) noexcept
    {
        syncTimeoutMs = milliseconds;
    }

    int getSyncTimeoutMs() const noexcept
    {
        return syncTimeoutMs;
    }

    int getNumPendingRequests();

    //==============================================================================
    // Entry points for the connections, from any thread; each does nothing when there is no instance.
    // A connection names the client that made it (getGeneration, 0 for none): its events and answers
    // reach only that client, never a later one made while the released one still waits to go.

    /** Posts a decoded event to the instance's message thread (takes the message). */
    static void postToInstance (QuarnClientInternalMsg* message, juce::uint32 clientGeneration = 0);

    /** Hands a call completion to the instance on the calling thread. */
    static void completeCallOnInstance (const juce::String& xid, int status, const juce::StringArray& results,
                                        juce::uint32 clientGeneration = 0);

    /** Tells this client from any earlier or later one (never 0). */
    juce::uint32 getGeneration() const noexcept
    {
        return generation;
    }

    /** Tells the instance that a connection has been retired. */
    static void notifyConnectionDeactivated (RPCClientConnection* deactivated);

    /** The connection timer's reset (its counters), run when the current connection goes. */
    void resetConnectionTimer();

    //==============================================================================
    // Finding and starting the runtime

    /** Starts the connection timer (its next tick 1 ms from now) with the logging token that the
        runtime gets as its first argument, unless the client is connected already.
    */
    void tryConnect (const juce::String& loggingToken);

    /** The timer that discovers, starts and connects to the runtime. */
    QuarnClientTimer& getTimer() noexcept
    {
        return timer;
    }

private:
    QuarnClientAPI();

    struct CallScope;
    class Delivery;

    /** Posts a message to this instance's message thread (takes the message). */
    void post (QuarnClientInternalMsg* message);

    /** Leading token, a space, the method, then each field as a string field (the transaction id
        comes last, added by the send). */
    juce::String request (const char* method, std::initializer_list<juce::String> fields = {}) const;
    static juce::String requestWithToken (const juce::String& leadingToken, const char* method,
                                          std::initializer_list<juce::String> fields);
    void reportFailedSend (bool connectionInactive);
    int firstListenerNotBelow (const QuarnClientAPIListener* listener) const;
    int indexOfListener (const QuarnClientAPIListener* listener) const;

    template <typename Call>
    void fanOut (Call&& call);

    template <typename Function>
    static void withInstance (juce::uint32 clientGeneration, Function&& function);

    static void destroy (QuarnClientAPI* api);

    using PendingRequests = std::map<juce::String, std::shared_ptr<PendingRequest>>;

    /** The pending entry of a completed call, or end() with an ERROR line for an unknown id; pendingLock held. */
    PendingRequests::iterator findPendingRequest (const juce::String& xid);

    juce::String clientUUID;
    RPCClientConnection* connection = nullptr; // not owned: connections go at library shutdown
    struct ListenerEntry;
    juce::ReferenceCountedArray<ListenerEntry> listeners; // sorted by listener address, no duplicates
    juce::WaitableEvent listenerCallEnded;                // a waiting removal also looks again every few ms
    QuarnClientTimer timer { *this };
    juce::Random xidRandom;
    PendingRequests pendingRequests; // shared with a waiting caller
    juce::CriticalSection pendingLock;
    std::atomic<int> syncTimeoutMs { 2000 };
    std::atomic<bool> releasePending { false }; // written under the instance lock
    juce::CriticalSection listenerLock;
    juce::CriticalSection connectionLock;

    std::atomic<int> externalUsers { 0 }; // connection threads inside the instance right now
    int callsInside = 0;                  // CallScopes open on any thread; guarded by the instance lock
    const juce::uint32 generation;        // tells its posted messages from a later instance's

    JUCE_DECLARE_NON_COPYABLE (QuarnClientAPI)
};
