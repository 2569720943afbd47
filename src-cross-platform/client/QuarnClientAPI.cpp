#include "client/QuarnClientAPI.h"
#include "diagnostics/Log.h"
#include "protocol/MessageFields.h"
#include "protocol/MessageThreadLinkWatch.h"
#include "protocol/QuarnClientInternalMsg.h"
#include "protocol/RPCClientConnection.h"
#include "protocol/StatusCodes.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace
{
constexpr int maximumResends = 3;
constexpr int connectTimeoutMs = 1000;

// The instance lives in one global pointer; its last user releases it.
std::atomic<QuarnClientAPI*> theInstance { nullptr };

juce::CriticalSection& instanceLock()
{
    static juce::CriticalSection lock;
    return lock;
}

// Calls into an instance running on this thread (fan-outs, deliveries), of any instance.
thread_local int callDepth = 0;

// Tells the messages posted to one instance from those of a later instance at the same address.
std::atomic<juce::uint32> lastGeneration { 0 };

// Deliveries in the message queue, of any instance: while there are some, a new one goes behind them.
std::atomic<int> queuedDeliveries { 0 };
} // namespace

/** Counts a call into the instance (a fan-out or a delivered message) while it runs. A release
    requested meanwhile only marks the instance; the last call to end destroys it, so nothing that
    runs inside it, on any thread, sees it go.
*/
struct QuarnClientAPI::CallScope
{
    explicit CallScope (QuarnClientAPI& a)
        : api (a)
    {
        const juce::ScopedLock il (instanceLock());
        ++api.callsInside;
        ++callDepth;
    }

    ~CallScope()
    {
        --callDepth;
        bool destroyNow = false;

        {
            const juce::ScopedLock il (instanceLock());
            destroyNow = --api.callsInside == 0 && api.releasePending;

            if (destroyNow && theInstance.load() == &api)
                theInstance = nullptr;
        }

        if (destroyNow)
            destroy (&api);
    }

    QuarnClientAPI& api;

    JUCE_DECLARE_NON_COPYABLE (CallScope)
};

/** A message posted to one instance, delivered to it on the message thread only while it is the
    process's instance, and counted as a call into it meanwhile. It goes through the message queue, or,
    kept by the message thread's link watch, runs as soon as the watch's read has ended.
*/
class QuarnClientAPI::Delivery final : public juce::CallbackMessage
{
public:
    Delivery (juce::uint32 generationToUse, const juce::Message::Ptr& messageToDeliver)
        : generation (generationToUse)
        , message (messageToDeliver)
    {
    }

    ~Delivery() override
    {
        if (queued)
            --queuedDeliveries;
    }

    void postToQueue()
    {
        queued = true;
        ++queuedDeliveries;
        post();
    }

    void messageCallback() override
    {
        // Kept ones were there before this was posted (none was queued when they were kept).
        if (queued)
            MessageThreadLinkWatch::runKeptMessages();

        std::optional<CallScope> scope;

        {
            const juce::ScopedLock il (instanceLock());
            auto* api = theInstance.load();

            if (api == nullptr || api->generation != generation)
                return; // released (or replaced) while this message was queued

            scope.emplace (*api);
        }

        scope->api.handleMessage (*message);
    }

private:
    const juce::uint32 generation;
    const juce::Message::Ptr message;
    bool queued = false;
};

/** One registered listener. A fan-out's snapshot holds a reference, so the entry outlives its removal;
    the listener pointer is cleared when it is removed. Guarded by listenerLock. */
struct QuarnClientAPI::ListenerEntry final : public juce::ReferenceCountedObject
{
    explicit ListenerEntry (QuarnClientAPIListener* l)
        : listener (l)
    {
    }

    QuarnClientAPIListener* listener;
    juce::Array<juce::Thread::ThreadID> callingThreads; // one item per call of it running now

    /** True while one of its calls runs on a thread other than the given one. */
    bool isCalledOnAnotherThread (juce::Thread::ThreadID thread) const
    {
        for (auto id : callingThreads)
            if (id != thread)
                return true;

        return false;
    }
};

//==============================================================================
QuarnClientAPI* QuarnClientAPI::GetInstance()
{
    // Always under the lock: an instance that is still published is still alive only under it (the
    // last call inside a released instance unpublishes it under the lock before destroying it).
    const juce::ScopedLock il (instanceLock());

    // An instance whose release waits for the calls inside it is not handed out again: its last call
    // destroys it, and a new user would be left holding it.
    if (auto* api = theInstance.load(); api != nullptr && api->releasePending)
        theInstance = nullptr;

    if (theInstance.load() == nullptr)
        theInstance = std::unique_ptr<QuarnClientAPI> (new QuarnClientAPI()).release(); // released by ReleaseInstance

    return theInstance.load();
}

QuarnClientAPI* QuarnClientAPI::getInstanceWithoutCreating() noexcept
{
    return theInstance.load();
}

void QuarnClientAPI::ReleaseInstance()
{
    QuarnClientAPI* api = nullptr;

    {
        const juce::ScopedLock il (instanceLock());
        api = theInstance.load();

        if (api == nullptr)
            return;

        if (api->callsInside > 0)
        {
            // Destroyed when the last call inside it ends. From inside a call on this thread it is gone
            // for every caller at once; a call on another thread sees it until that call ends.
            api->releasePending = true;

            if (callDepth > 0)
                theInstance = nullptr;

            return;
        }

        theInstance = nullptr;
    }

    destroy (api);
}

void QuarnClientAPI::destroy (QuarnClientAPI* api)
{
    // No new user can find it any more; wait for the connection threads already inside it.
    while (api->externalUsers.load() > 0)
        juce::Thread::sleep (1);

    std::unique_ptr<QuarnClientAPI> owned (api);
}

void QuarnClientAPI::post (QuarnClientInternalMsg* message)
{
    const juce::Message::Ptr keep (message); // frees the message when nobody takes it

    // What the message thread reads for its watch is delivered once the read ends, without a second turn
    // of the loop, unless a delivery still waits in the queue: it came first.
    const juce::ReferenceCountedObjectPtr<Delivery> delivery (new Delivery (generation, keep));

    if (queuedDeliveries.load() == 0 && MessageThreadLinkWatch::runAfterThisRead (delivery))
        return;

    delivery->postToQueue();
}

template <typename Function>
void QuarnClientAPI::withInstance (juce::uint32 clientGeneration, Function&& function)
{
    QuarnClientAPI* api = nullptr;

    {
        const juce::ScopedLock il (instanceLock());
        api = theInstance.load();

        // A released client's connection may still be linked while the client waits for the calls
        // inside it: what it reports is not the next client's.
        if (api == nullptr || (clientGeneration != 0 && api->generation != clientGeneration))
            return;

        ++api->externalUsers;
    }

    function (*api);
    --api->externalUsers;
}

void QuarnClientAPI::postToInstance (QuarnClientInternalMsg* message, juce::uint32 clientGeneration)
{
    const juce::Message::Ptr keep (message); // frees the message when nobody takes it
    withInstance (clientGeneration, [message] (QuarnClientAPI& api) { api.post (message); });
}

void QuarnClientAPI::completeCallOnInstance (const juce::String& xid, int status, const juce::StringArray& results,
                                             juce::uint32 clientGeneration)
{
    withInstance (clientGeneration, [&] (QuarnClientAPI& api) { api.OnCallCompleted1 (xid, status, results); });
}

void QuarnClientAPI::notifyConnectionDeactivated (RPCClientConnection* deactivated)
{
    withInstance (0, [deactivated] (QuarnClientAPI& api) { api.connectionDeactivated (deactivated); });
}

//==============================================================================
QuarnClientAPI::QuarnClientAPI()
    : generation (++lastGeneration)
{
    HY_SCOPE_TRACE;
    // The time alone would give two instances made within one millisecond the same UUID.
    xidRandom.setSeed (juce::Time::currentTimeMillis());
    xidRandom.combineSeed (juce::Random::getSystemRandom().nextInt64());
    clientUUID = juce::String (xidRandom.nextInt64());
    HY_LOG_DEBUG ("ClientAPI: client UUID: " + clientUUID);
    connection = RPCClientConnection::create (generation);
}

QuarnClientAPI::~QuarnClientAPI()
{
    const LoggingNeverThrows quiet;
    HY_SCOPE_TRACE;
    timer.stopTimer();
    HY_LOG_TRACE ("ClientAPI: Destroying...");

    // Fan-outs and synchronous requests have ended (the instance goes only when no call is inside it);
    // an asynchronous send still running on another thread finishes first.
    {
        const juce::ScopedLock cl (connectionLock);

        if (auto* current = connection)
            current->deactivate();

        connection = nullptr;
    }

    // With no lock held: closing waits for the links' reading threads.
    RPCClientConnection::closeRetiredLinks();
}

//==============================================================================
juce::String QuarnClientAPI::request (const char* method, std::initializer_list<juce::String> fields) const
{
    return requestWithToken (clientUUID, method, fields);
}

juce::String QuarnClientAPI::requestWithToken (const juce::String& leadingToken, const char* method,
                                               std::initializer_list<juce::String> fields)
{
    auto text = leadingTokenText (leadingToken) + " " + method;

    for (auto& field : fields)
        appendStringField (text, field);

    return text;
}

void QuarnClientAPI::ForceQuitServer (bool force, const juce::String& pluginId)
{
    HY_SCOPE_TRACE;
    auto text = request ("ForceQuitServer");
    appendBoolField (text, force);
    appendStringField (text, pluginId);
    asyncRequest (std::move (text));
}

void QuarnClientAPI::SetHYData (const juce::String& data)
{
    HY_SCOPE_TRACE;
    asyncRequest (request ("SetHYData", { data }));
}

void QuarnClientAPI::GetHYData()
{
    HY_SCOPE_TRACE;
    asyncRequest (request ("GetHYData"));
}

void QuarnClientAPI::Setup (const juce::String& first, const juce::String& second, int configuration,
                            const juce::String& browserUrl, const juce::String& userAgent, const juce::String& pluginId)
{
    HY_SCOPE_TRACE;
    asyncRequest (request ("Setup", { first, second, juce::String (configuration), browserUrl, userAgent, pluginId }));
}

void QuarnClientAPI::Destroy (const juce::String& pluginId)
{
    HY_SCOPE_TRACE;
    asyncRequest (request ("DestroyClient", { pluginId }));
}

juce::String QuarnClientAPI::AwaitCall (const juce::String& a1, const juce::String& a2, const juce::String& a3,
                                        const juce::String& a4, const juce::String& pluginId)
{
    HY_SCOPE_TRACE;
    return syncRequest (request ("AwaitCall", { a1, a2, a3, a4, pluginId }));
}

juce::String QuarnClientAPI::StartCall (const juce::String& a1, const juce::String& a2, const juce::String& a3,
                                        const juce::String& a4, const juce::String& a5, const juce::String& a6,
                                        const juce::String& pluginId)
{
    HY_SCOPE_TRACE;
    return syncRequest (request ("StartCall", { a1, a2, a3, a4, a5, a6, pluginId }));
}

void QuarnClientAPI::AnswerCall (const juce::String& a1, const juce::String& a2, const juce::String& pluginId)
{
    HY_SCOPE_TRACE;
    asyncRequest (request ("AnswerCall", { a1, a2, pluginId }));
}

void QuarnClientAPI::AnsweredCall (const juce::String& a1, const juce::String& pluginId)
{
    HY_SCOPE_TRACE;
    asyncRequest (request ("AnsweredCall", { a1, pluginId }));
}

void QuarnClientAPI::EndCall (const juce::String& a1, const juce::String& a2, const juce::String& pluginId)
{
    HY_SCOPE_TRACE;
    asyncRequest (request ("EndCall", { a1, a2, pluginId }));
}

void QuarnClientAPI::SendRoadBlock (const juce::String& first, const juce::String& second)
{
    HY_SCOPE_TRACE;
    asyncRequest (request ("SendRoadBlock", { first, second }));
}

void QuarnClientAPI::TryLogin (const juce::String& callId, const juce::String& login, const juce::String& pageUrl,
                               const juce::String& pluginId)
{
    HY_SCOPE_TRACE;
    asyncRequest (request ("TryLogin", { callId, login, pageUrl, pluginId }));
}

void QuarnClientAPI::Cancel (const juce::String& first, const juce::String& second, const juce::String& pluginId)
{
    HY_SCOPE_TRACE;
    // The one request whose leading token is not the client UUID: the page's second argument.
    asyncRequest (requestWithToken (second, "Cancel", { first, second, pluginId }));
}

void QuarnClientAPI::Logout()
{
    HY_SCOPE_TRACE;
    asyncRequest (request ("Logout"));
}

void QuarnClientAPI::CompleteImprint (const juce::String& callId, const juce::String& login, const juce::String& third,
                                      const juce::String& pluginId)
{
    HY_SCOPE_TRACE;
    asyncRequest (request ("CompleteImprint", { callId, login, third, pluginId }));
}

bool QuarnClientAPI::IsLoggedIn()
{
    HY_SCOPE_TRACE;
    return syncRequest (request ("IsLoggedIn")).equalsIgnoreCase ("TRUE");
}

bool QuarnClientAPI::IsRingingIn()
{
    HY_SCOPE_TRACE;
    return syncRequest (request ("IsRingingIn")).equalsIgnoreCase ("TRUE");
}

bool QuarnClientAPI::IsRingingOut()
{
    HY_SCOPE_TRACE;
    return syncRequest (request ("IsRingingOut")).equalsIgnoreCase ("TRUE");
}

juce::String QuarnClientAPI::IsInCall()
{
    HY_SCOPE_TRACE;
    return syncRequest (request ("IsInCall"));
}

void QuarnClientAPI::GetNodeInfo (juce::String& nodeInfo)
{
    HY_SCOPE_TRACE;
    nodeInfo = syncRequest (request ("GetNodeInfo"));
}

void QuarnClientAPI::GetVersion (juce::String& version)
{
    HY_SCOPE_TRACE;
    version = syncRequest (request ("GetVersion"));
}

//==============================================================================
juce::String QuarnClientAPI::generateXid()
{
    xidRandom.setSeedRandomly();
    return "XID:" + juce::String::toHexString (xidRandom.nextInt64());
}

void QuarnClientAPI::reportFailedSend (bool connectionInactive)
{
    // Only a connection object that has been retired tells the listeners; a transport that is not
    // connected yet stays quiet.
    if (connectionInactive)
        OnError (ErrorCode::apiCallFailed, ErrorCode::apiCallFailedMessage);
}

void QuarnClientAPI::asyncRequest (juce::String text)
{
    HY_SCOPE_TRACE;
    bool connectionInactive = false;

    {
        const juce::ScopedLock cl (connectionLock);

        if (isConnected())
        {
            const auto xid = generateXid();

            {
                const juce::ScopedLock pl (pendingLock);
                pendingRequests[xid] = std::make_unique<PendingRequest> (false, nullptr);
            }

            appendStringField (text, xid);
            HY_LOG_TRACE ("ClientAPI: async request for xid: " + xid);
            connection->SendText (text);
            return;
        }

        HY_LOG_ERROR ("ClientAPI: No RPC Conection! Failed to send async message: " + text);
        connectionInactive = connection != nullptr && ! connection->isActive();
    }

    reportFailedSend (connectionInactive);
}

juce::String QuarnClientAPI::syncRequest (juce::String text)
{
    HY_SCOPE_TRACE;
    // Counted as a call inside the instance: a release on another thread while this request waits
    // returns at once, and the instance goes when the request has ended.
    const CallScope scope (*this);
    juce::String result;
    bool connectionInactive = false, timedOut = false;
    juce::String xid;
    std::shared_ptr<PendingRequest> pending;

    // Connection objects live until the library shuts down, so the one the request was first sent on
    // stays usable for the resends, whatever the current connection has become meanwhile.
    RPCClientConnection* sendingConnection = nullptr;

    {
        const juce::ScopedLock cl (connectionLock);

        if (! isConnected())
        {
            HY_LOG_ERROR ("ClientAPI: No RPC Conection! Failed to send sync message: " + text);
            connectionInactive = connection != nullptr && ! connection->isActive();
        }
        else
        {
            sendingConnection = connection;
            xid = generateXid();
            pending = std::make_shared<PendingRequest> (true, &result);

            {
                const juce::ScopedLock pl (pendingLock);
                pendingRequests[xid] = pending;
            }

            appendStringField (text, xid);
            HY_LOG_TRACE ("ClientAPI: sync request = " + text);
        }
    }

    for (int resends = 0; sendingConnection != nullptr; ++resends)
    {
        std::optional<RPCClientConnection::ScopedAnswerWait> answerWait;

        {
            // The answer is this thread's from before the send: one that comes before the wait below
            // begins is left for it, rather than waking the link's reading thread.
            const juce::ScopedLock cl (connectionLock);
            answerWait.emplace (*sendingConnection);
            sendingConnection->SendText (text);
        }

        // No lock is held while waiting: other threads' requests and the link go on meanwhile, and the
        // link may be read on this thread (the answer then wakes this thread directly).
        const auto answered = sendingConnection->waitForAnswer (pending->answered, syncTimeoutMs);
        answerWait.reset();

        if (answered)
        {
            HY_LOG_TRACE ("ClientAPI: Synchronous request completed.");
            break;
        }

        if (resends < maximumResends)
        {
            HY_LOG_TRACE ("ClientAPI: Synchronous request timed out, send one more time");
            continue;
        }

        const juce::ScopedLock pl (pendingLock);

        // The answer may have come between the last wait and taking the lock.
        if (pendingRequests.erase (xid) == 0)
        {
            HY_LOG_TRACE ("ClientAPI: Synchronous request completed.");
        }
        else
        {
            HY_LOG_TRACE ("ClientAPI: Synchronous request timed out.");
            timedOut = true;
        }

        break;
    }

    if (timedOut)
        OnError (ErrorCode::callTimedOut, text);
    else
        reportFailedSend (connectionInactive);

    return result;
}

QuarnClientAPI::PendingRequests::iterator QuarnClientAPI::findPendingRequest (const juce::String& xid)
{
    const auto entry = pendingRequests.find (xid);

    if (entry == pendingRequests.end())
        HY_LOG_ERROR ("ClientAPI: CallCompleted with unknown transaction ID " + xid);

    return entry;
}

void QuarnClientAPI::OnCallCompleted1 (const juce::String& xid, int status, const juce::StringArray& params)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("ClientAPI: Processing completed IPC call with xid=" + xid);

    {
        const juce::ScopedLock pl (pendingLock);
        const auto entry = findPendingRequest (xid);

        if (entry == pendingRequests.end())
            return;

        if (entry->second->isSync)
        {
            if (params.size() == 1)
                *entry->second->resultTarget = params[0];
            else
                HY_LOG_TRACE ("ClientAPI: Expecting 1 param for sync call with xid=" + xid);

            entry->second->answered.signal(); // the waiting caller shares the entry: it outlives the erase
            HY_LOG_TRACE ("ClientAPI: Deleting IPC request with xid=" + xid);
            pendingRequests.erase (entry);
            return;
        }
    }

    // Posted without the lock: completions are posted by whichever thread reads the link, one at a time,
    // so their order stays.
    auto* message = new QuarnClientInternalMsg (QuarnClientInternalMsg::CallCompleted); // the queue owns it
    message->text1 = xid;
    message->value = status;
    message->list1 = params;
    post (message);
}

void QuarnClientAPI::OnCallCompleted2 (const juce::String& xid, int, const juce::StringArray&)
{
    HY_SCOPE_TRACE;
    const juce::ScopedLock pl (pendingLock);
    const auto entry = findPendingRequest (xid);

    if (entry == pendingRequests.end())
        return;

    if (entry->second->isSync)
        HY_LOG_TRACE ("ClientAPI: Expecting ASYNC type of IPC request with xid=" + xid);

    HY_LOG_TRACE ("ClientAPI: Deleting IPC request with xid=" + xid);
    pendingRequests.erase (entry);
}

int QuarnClientAPI::getNumPendingRequests()
{
    const juce::ScopedLock pl (pendingLock);
    return (int)pendingRequests.size();
}

//==============================================================================
bool QuarnClientAPI::connect (int port, const juce::String& ipcKey)
{
    HY_SCOPE_TRACE;
    const juce::ScopedLock cl (connectionLock);

    // A retired connection, or one whose link has been made and is down again, is never connected
    // again: its reading thread may be on its way to retire it and wait for this lock, so reusing it
    // would wait for that thread here. It is let go, its loss reported if its thread has not yet.
    if (connection != nullptr && ! connection->isConnectable() && ! isConnected())
    {
        auto* ended = connection;
        connection = nullptr;
        HY_LOG_TRACE ("ClientAPI: connection " + logAddress (ended) + " has ended, it is not connected again");
        ended->connectionLost();
    }

    if (connection == nullptr)
    {
        HY_LOG_TRACE ("ClientAPI: connection is null when trying to connect! Re-creating connection!");
        connection = RPCClientConnection::create (generation);
    }

    if (isConnected())
    {
        HY_LOG_TRACE ("ClientAPI: Attempt to connect to port when connection is already established, ignoring...");
        return true;
    }

    HY_LOG_TRACE ("ClientAPI: trying to connect to port: " + juce::String (port));
    return connection->connectToSocket ("localhost", port, ipcKey, connectTimeoutMs);
}

bool QuarnClientAPI::isConnected()
{
    const juce::ScopedLock cl (connectionLock);
    return connection != nullptr && connection->isTransportConnected() && connection->isActive();
}

void QuarnClientAPI::connectionDeactivated (RPCClientConnection* deactivated)
{
    HY_SCOPE_TRACE;
    const juce::ScopedLock cl (connectionLock);

    if (deactivated != nullptr && deactivated == connection)
    {
        connection = nullptr;
        resetConnectionTimer();
    }
}

RPCClientConnection* QuarnClientAPI::getConnection()
{
    const juce::ScopedLock cl (connectionLock);
    return connection;
}

void QuarnClientAPI::resetConnectionTimer()
{
    timer.reset();
}

void QuarnClientAPI::tryConnect (const juce::String& loggingToken)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("ClientAPI: Trying to connect to runtime...");
    const juce::ScopedLock cl (connectionLock);

    if (isConnected())
        return;

    HY_LOG_TRACE ("ClientAPI: Starting connectivity timer...");
    HY_LOG_TRACE ("ClientAPI: Setting logging token: " + loggingToken);
    timer.setLoggingToken (loggingToken);
    timer.startTimer (QuarnClientTimer::firstTickMs);
}

//==============================================================================
void QuarnClientAPI::handleMessage (const juce::Message& message)
{
    HY_SCOPE_TRACE;
    const auto* event = QuarnClientInternalMsg::fromMessage (message);

    if (event == nullptr)
        return;

    switch (event->kind)
    {
        case QuarnClientInternalMsg::LoginStatusChanged:
            OnLoginStatusChange (event->value, event->text1);
            break;
        case QuarnClientInternalMsg::CallStatusChanged:
            OnCallStatusChange (event->value, event->text1, event->text2);
            break;
        case QuarnClientInternalMsg::ConnectionMade:
            OnClientConnected();
            break;
        case QuarnClientInternalMsg::ConnectionLost:
            OnClientDisconnected();
            break;
        case QuarnClientInternalMsg::ExternalLoginRequested:
            OnExternalLoginRequest (event->text1, event->text2);
            break;
        case QuarnClientInternalMsg::ErrorReported:
            OnError (event->text1, event->text2);
            break;
        case QuarnClientInternalMsg::CallCompleted:
            OnCallCompleted2 (event->text1, event->value, event->list1);
            break;
        case QuarnClientInternalMsg::CallQualityReported:
            OnCallQuality (event->text1, event->text2);
            break;
        case QuarnClientInternalMsg::MyVideoChanged: // how its text would become the listener's bool is not fixed
        default:
            break;
    }
}

//==============================================================================
int QuarnClientAPI::firstListenerNotBelow (const QuarnClientAPIListener* listener) const
{
    const auto found = std::lower_bound (listeners.begin(), listeners.end(), listener,
                                         [] (const ListenerEntry* entry, const QuarnClientAPIListener* l)
                                         { return std::less<const QuarnClientAPIListener*>() (entry->listener, l); });
    return (int)(found - listeners.begin());
}

int QuarnClientAPI::indexOfListener (const QuarnClientAPIListener* listener) const
{
    const auto index = firstListenerNotBelow (listener);
    return index < listeners.size() && listeners.getUnchecked (index)->listener == listener ? index : -1;
}

void QuarnClientAPI::AddListener (QuarnClientAPIListener* listener)
{
    HY_SCOPE_TRACE;
    const juce::ScopedLock ll (listenerLock);
    HY_LOG_TRACE ("Adding a new plugin listener");

    if (listener == nullptr || indexOfListener (listener) >= 0)
        return;

    listeners.insert (firstListenerNotBelow (listener), new ListenerEntry (listener));
}

void QuarnClientAPI::RemoveListener (QuarnClientAPIListener* listener)
{
    HY_SCOPE_TRACE;
    const juce::ScopedLock ll (listenerLock);
    const auto index = indexOfListener (listener);

    if (index < 0)
        return;

    const juce::ReferenceCountedObjectPtr<ListenerEntry> entry (listeners.getUnchecked (index));
    entry->listener = nullptr; // no fan-out calls it from now on
    listeners.remove (index);

    // A call of it running on another thread ends before the listener may go. That call never waits
    // for this thread: it holds no lock of the client, and page calls to another thread are posted.
    const auto thisThread = juce::Thread::getCurrentThreadId();

    while (entry->isCalledOnAnotherThread (thisThread))
    {
        const juce::ScopedUnlock ul (listenerLock);
        listenerCallEnded.wait (5);
    }
}

int QuarnClientAPI::getNumListeners() const
{
    const juce::ScopedLock ll (listenerLock);
    return listeners.size();
}

template <typename Call>
void QuarnClientAPI::fanOut (Call&& call)
{
    const CallScope scope (*this); // first, so that a release during the walk destroys the instance after it

    // A snapshot, walked with no lock held: a listener may add or remove listeners, release or create
    // plug-ins, or make requests, and other threads may do the same meanwhile.
    juce::ReferenceCountedArray<ListenerEntry> snapshot;

    {
        const juce::ScopedLock ll (listenerLock);
        snapshot = listeners;
    }

    const auto thisThread = juce::Thread::getCurrentThreadId();

    // From the highest address down; a listener removed meanwhile is not called any more.
    for (auto index = snapshot.size() - 1; index >= 0; --index)
    {
        auto* entry = snapshot.getObjectPointerUnchecked (index);
        QuarnClientAPIListener* listener = nullptr;

        {
            const juce::ScopedLock ll (listenerLock);
            listener = entry->listener;

            if (listener == nullptr)
                continue;

            entry->callingThreads.add (thisThread);
        }

        struct CallEnd
        {
            ~CallEnd()
            {
                {
                    const juce::ScopedLock ll (api.listenerLock);
                    entry.callingThreads.removeFirstMatchingValue (thread);
                }

                api.listenerCallEnded.signal();
            }

            QuarnClientAPI& api;
            ListenerEntry& entry;
            juce::Thread::ThreadID thread;
        };

        {
            const CallEnd end { *this, *entry, thisThread };
            call (*listener);
        }

        if (theInstance.load() != this)
            return; // released on this thread during the call (or replaced): no listener more
    }
}

void QuarnClientAPI::OnLoginStatusChange (int status, const juce::String& loginId)
{
    HY_SCOPE_TRACE;
    fanOut ([&] (QuarnClientAPIListener& l) { l.OnLoginStatusChange (status, loginId); });
}

void QuarnClientAPI::OnCallStatusChange (int status, const juce::String& callId, const juce::String& data)
{
    HY_SCOPE_TRACE;
    fanOut ([&] (QuarnClientAPIListener& l) { l.OnCallStatusChange (status, callId, data); });
}

void QuarnClientAPI::OnClientConnected()
{
    HY_SCOPE_TRACE;
    fanOut ([] (QuarnClientAPIListener& l) { l.OnClientConnected(); });
}

void QuarnClientAPI::OnClientDisconnected()
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("ClientAPI: client API disconnected!");
    fanOut ([] (QuarnClientAPIListener& l) { l.OnClientDisconnected(); });
}

void QuarnClientAPI::OnExternalLoginRequest (const juce::String& loginId, const juce::String& data)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("Sending notifcations to " + juce::String (getNumListeners()) + " listeners");

    fanOut (
        [&] (QuarnClientAPIListener& l)
        {
            HY_LOG_TRACE ("Sending listener : OnExternalLoginRequest()");
            l.OnExternalLoginRequest (loginId, data);
        });
}

void QuarnClientAPI::OnError (const juce::String& code, const juce::String& message)
{
    HY_SCOPE_TRACE;
    fanOut ([&] (QuarnClientAPIListener& l) { l.OnError (code, message); });
}

void QuarnClientAPI::OnCallQuality (const juce::String& first, const juce::String& second)
{
    HY_SCOPE_TRACE;
    fanOut ([&] (QuarnClientAPIListener& l) { l.OnCallQuality (first, second); });
}
