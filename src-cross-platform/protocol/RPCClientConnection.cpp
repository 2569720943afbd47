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

void post (int kind, int value = 0, const juce::String& text1 = {}, const juce::String& text2 = {})
{
    auto* message = new QuarnClientInternalMsg (kind); // reference-counted; the message queue owns it
    message->value = value;
    message->text1 = text1;
    message->text2 = text2;
    QuarnClientAPI::postToInstance (message);
}
} // namespace

RPCClientConnection::RPCClientConnection()
    : transport (std::make_unique<DirectConnection> (*this))
{
}

RPCClientConnection::~RPCClientConnection()
{
    HY_SCOPE_TRACE;
    QuarnClientAPI::notifyConnectionDeactivated (this);

    // Nothing is posted for a link that ends because its connection goes.
    active = false;
    transport.reset();
    cryptUtils = nullptr;
    cryptUtilsKept.clear();
}

RPCClientConnection* RPCClientConnection::create()
{
    return std::make_unique<RPCClientConnection>().release(); // owned by the DeletedAtShutdown list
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
        transport = std::move (proxy);
        usingProxy = true;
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

    // No frame can carry more; the bound also keeps the sizes below within int.
    const auto fits = plainBytes.getSize() <= (size_t)MessageFrame::maximumPayloadSize;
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
    post (QuarnClientInternalMsg::ConnectionMade);
}

void RPCClientConnection::connectionLost()
{
    HY_SCOPE_TRACE;

    if (! active)
        return;

    deactivate();
    post (QuarnClientInternalMsg::ConnectionLost);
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
        QuarnClientAPI::completeCallOnInstance (xid, status, results);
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
    }
}
