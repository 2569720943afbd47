#include "protocol/RPCClientConnection.h"
#include "client/QuarnClientAPI.h"
#include "diagnostics/Log.h"
#include "protocol/DirectConnection.h"
#include "protocol/MessageBytes.h"
#include "protocol/MessageCodec.h"
#include "protocol/MessageFields.h"
#include "protocol/MessageFrame.h"
#include "protocol/ProxyTransport.h"
#include "protocol/QuarnClientInternalMsg.h"
#include "protocol/SecureWipe.h"

namespace
{
// Room for the pad block and the MAC beyond the plain bytes.
constexpr size_t encryptionHeadroom = 40;

// The most plain bytes whose protected form (16 * (n / 16 + 1) + 20 bytes) still fits in one frame.
constexpr int largestPlainSize = (int)((MessageFrame::maximumPayloadSize - (juce::uint32)CryptUtils::macSize) /
                                           (juce::uint32)CryptUtils::blockSize * (juce::uint32)CryptUtils::blockSize -
                                       1);
static_assert (largestPlainSize == 10485727, "the protected form of the largest message fills a frame");

/** Counts a receiving thread in while it may hold a CryptUtils pointer. */
struct ScopedUse
{
    explicit ScopedUse (std::atomic<int>& c) noexcept
        : count (c)
    {
        ++count;
    }

    ~ScopedUse()
    {
        --count;
    }

    std::atomic<int>& count;
};

/** Every connection alive, so that the links of retired ones can be closed when their client goes. */
struct LiveConnections
{
    static LiveConnections& get()
    {
        static LiveConnections live;
        return live;
    }

    juce::CriticalSection lock;
    juce::Array<RPCClientConnection*> connections;
};
} // namespace

void RPCClientConnection::post (int kind, int value, const juce::String& text1, const juce::String& text2)
{
    auto* message = new QuarnClientInternalMsg (kind); // reference-counted; the message queue owns it
    message->value = value;
    message->text1 = text1;
    message->text2 = text2;
    QuarnClientAPI::postToInstance (message, clientGeneration);
}

RPCClientConnection::RPCClientConnection (juce::uint32 generation)
    : clientGeneration (generation)
    , transport (std::make_unique<DirectConnection> (*this))
{
    HY_SCOPE_TRACE;
    auto& live = LiveConnections::get();
    const juce::ScopedLock sl (live.lock);
    live.connections.add (this);
}

RPCClientConnection::~RPCClientConnection()
{
    const LoggingNeverThrows quiet;
    HY_SCOPE_TRACE;

    {
        auto& live = LiveConnections::get();
        const juce::ScopedLock sl (live.lock);
        live.connections.removeFirstMatchingValue (this);
    }

    QuarnClientAPI::notifyConnectionDeactivated (this);

    // Nothing is posted for a link that ends because its connection goes.
    active = false;
    transport.reset();
    retiredTransports.clear();
    cryptUtils = nullptr;
    cryptUtilsKept.clear();
}

RPCClientConnection* RPCClientConnection::create (juce::uint32 generation)
{
    return std::make_unique<RPCClientConnection> (generation).release(); // owned by the DeletedAtShutdown list
}

void RPCClientConnection::closeRetiredLinks()
{
    HY_SCOPE_TRACE;
    juce::Array<RPCClientConnection*> retired;

    {
        auto& live = LiveConnections::get();
        const juce::ScopedLock sl (live.lock);

        for (auto* c : live.connections)
            if (! c->isActive())
                retired.add (c);
    }

    // Outside the list's lock: a closing waits for the link's reading thread, which may be waiting for
    // a client's connection lock, whose holder may be creating a connection.
    for (auto* c : retired)
        c->closeLink();
}

void RPCClientConnection::closeLink()
{
    HY_SCOPE_TRACE;

    if (transport != nullptr)
        transport->con_disconnect();
}

bool RPCClientConnection::connectToSocket (const juce::String& host, int port, const juce::String& keyText,
                                           int timeoutMs)
{
    HY_SCOPE_TRACE;

    if (transport == nullptr)
        return false;

    // The new CryptUtils is in place before the transport connects: the runtime may send a message as
    // soon as it accepts, and the receiving thread must be able to read it.
    juce::MemoryBlock key;
    key.loadFromHexString (keyText);
    auto* candidate = cryptUtilsKept.add (std::make_unique<CryptUtils> ((int)key.getSize(), key.getData()));
    secureWipe (key.getData(), key.getSize());
    auto* previous = cryptUtils.exchange (candidate);

    if (transport->con_connectToSocket (host, port, timeoutMs))
        return true;

    cryptUtils = previous;

    if (decryptsInProgress == 0)
        cryptUtilsKept.removeObject (candidate);

    if (! usingProxy && proxyTransportAvailable())
    {
        HY_LOG_TRACE ("IPC: switching to proxy connection, since direct connection failed to connect! " +
                      logAddress (this));
        auto proxy = createCOMProxyConnection (*this);

        // The direct transport is kept, not destroyed: a link it made may still have a reading thread
        // inside this connection's callbacks, waiting for the connection lock that this caller holds.
        // Its link has ended, so the reading thread closes the socket and ends on its own.
        retiredTransports.push_back (std::move (transport));
        transport = std::move (proxy);
        usingProxy = true;
        linkMade = false; // the next connect goes through the new transport
    }

    return false;
}

void RPCClientConnection::SendText (const juce::String& text)
{
    HY_SCOPE_TRACE;
    sendMessage (encodeMessageBytes (text));
}

bool RPCClientConnection::sendMessage (const juce::MemoryBlock& plainBytes)
{
    HY_SCOPE_TRACE;
    auto* crypt = cryptUtils.load();

    if (! active || transport == nullptr || crypt == nullptr)
    {
        HY_LOG_ERROR ("IPC: Trying to send data from inactive connection!");
        return false;
    }

    if (plainBytes.isEmpty())
    {
        HY_LOG_ERROR ("IPC: Trying to send empty message");
        return false;
    }

    // The protected form must fit in one frame, or the frame send would drop it without a word; the
    // bound also keeps the sizes below within int.
    const auto fits = plainBytes.getSize() <= (size_t)largestPlainSize;
    const auto n = fits ? (int)plainBytes.getSize() : 0;
    juce::MemoryBlock protectedBytes ((size_t)n + encryptionHeadroom);
    int length = 0;

    if (! fits || ! crypt->encryptData (static_cast<const juce::uint8*> (plainBytes.getData()), n,
                                        static_cast<juce::uint8*> (protectedBytes.getData()), length))
    {
        HY_LOG_ERROR ("IPC: Data encryption failed");
        return false;
    }

    protectedBytes.setSize ((size_t)length);
    return transport->con_sendMessage (protectedBytes);
}

bool RPCClientConnection::waitForAnswer (const AnswerSignal& answered, int timeoutMs)
{
    // The transport of a connection that has made its link is never replaced (a connect only goes to a
    // connection that has not), so it is used here without the client's connection lock.
    if (transport == nullptr)
        return answered.wait (timeoutMs);

    return transport->con_waitForAnswer (answered, timeoutMs);
}

// Begun only on a transport whose link is up, which is never replaced, so it outlives the scope.
RPCClientConnection::ScopedAnswerWait::ScopedAnswerWait (RPCClientConnection& connectionToUse)
    : transport (connectionToUse.transport.get())
    , begun (transport != nullptr && transport->con_beginWaitingForAnswer())
{
}

RPCClientConnection::ScopedAnswerWait::~ScopedAnswerWait()
{
    if (begun)
        transport->con_endWaitingForAnswer();
}

void RPCClientConnection::deactivate()
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("IPC: Deactivating connection " + logAddress (this));
    active = false;
    QuarnClientAPI::notifyConnectionDeactivated (this);
}

bool RPCClientConnection::isTransportConnected() const
{
    return transport != nullptr && transport->con_isConnected();
}

void RPCClientConnection::connectionMade()
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("IPC: Got RPC connection " + logAddress (this));
    linkMade = true;
    post (QuarnClientInternalMsg::ConnectionMade);
}

void RPCClientConnection::connectionLost()
{
    HY_SCOPE_TRACE;

    {
        // The reading thread and a connect that retires this connection may both report the loss: the
        // first one posts it, and the other one returns only once it has been posted, so that the
        // disconnection reaches the listeners before a new connection's "connected".
        const juce::ScopedLock sl (lossLock);

        if (! active.exchange (false))
            return;

        post (QuarnClientInternalMsg::ConnectionLost);
    }

    deactivate();
}

void RPCClientConnection::messageReceived (const juce::MemoryBlock& message)
{
    HY_SCOPE_TRACE;

    if (! active)
    {
        HY_LOG_ERROR ("IPC: Trying to process data by inactive connection!");
        return;
    }

    if (message.isEmpty())
    {
        HY_LOG_ERROR ("IPC: Received empty message");
        return;
    }

    juce::String text;
    bool decrypted = false;

    {
        const ScopedUse use (decryptsInProgress);

        if (auto* crypt = cryptUtils.load())
            decrypted = MessageCodec (*crypt).unprotect (message.getData(), message.getSize(), text);
    }

    if (! decrypted)
    {
        HY_LOG_TRACE ("IPC: Bad message received; Cryptographic error! connection " + logAddress (this));
        return;
    }

    dispatchEvent (text);
}

void RPCClientConnection::dispatchEvent (const juce::String& text)
{
    juce::String name, parameters;
    splitEventText (text, name, parameters);
    int cursor = 0;

    if (name == "OnLoginStatusChange")
    {
        const auto status = readUIntField (cursor, parameters);
        const auto loginId = readStringField (cursor, parameters);
        post (QuarnClientInternalMsg::LoginStatusChanged, status, loginId);
    }
    else if (name == "OnCallStatusChange")
    {
        const auto status = readUIntField (cursor, parameters);
        const auto callId = readStringField (cursor, parameters);
        const auto data = readStringField (cursor, parameters);
        post (QuarnClientInternalMsg::CallStatusChanged, status, callId, data);
    }
    else if (name == "OnExternalLoginRequest")
    {
        const auto loginId = readStringField (cursor, parameters);
        const auto data = readStringField (cursor, parameters);
        post (QuarnClientInternalMsg::ExternalLoginRequested, 0, loginId, data);
    }
    else if (name == "OnError")
    {
        const auto code = readStringField (cursor, parameters);
        const auto errorText = readStringField (cursor, parameters);
        post (QuarnClientInternalMsg::ErrorReported, 0, code, errorText);
    }
    else if (name == "CallCompleted")
    {
        const auto xid = readStringField (cursor, parameters);
        const auto status = readUIntField (cursor, parameters);
        juce::StringArray results;
        readStringVectField (cursor, parameters, results);
        QuarnClientAPI::completeCallOnInstance (xid, status, results, clientGeneration);
    }
    else if (name == "OnCallMyVideoChange")
    {
        const auto value = readStringField (cursor, parameters);
        post (QuarnClientInternalMsg::MyVideoChanged, 0, value);
    }
    else if (name == "OnCallQuality")
    {
        const auto first = readStringField (cursor, parameters);
        const auto second = readStringField (cursor, parameters);
        post (QuarnClientInternalMsg::CallQualityReported, 0, first, second);
    }
    else if (name == "Deactivate")
    {
        deactivate();

        // Retired for good, so its link goes now rather than when the client goes. This is the reading
        // thread, which the direct transport lets end its own link without waiting for itself; the
        // loss it reports is no news (the connection is inactive already). The proxy transport ends
        // its link on its own terms.
        if (! usingProxy)
            closeLink();
    }
}
