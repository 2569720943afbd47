#pragma once

#include "protocol/ClientConnection.h"
#include "protocol/ClientConnectionCallback.h"
#include "protocol/CryptUtils.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

/** The plug-in's end of the link to the calling runtime: a transport plus the CryptUtils of the
    current link. Outgoing request texts are turned into their byte form, protected and sent; incoming
    messages are verified, decrypted and decoded, and each event is posted to the process-wide
    QuarnClientAPI (a call completion is handed to it directly, on the receiving thread, so that a
    synchronous request waiting on any thread is released).

    A connection starts active with a direct transport. It becomes inactive for good when its link is
    lost, when the runtime sends "Deactivate", or when the client API goes; it is never reused. The
    client API does not delete connections: every one still alive is deleted at library shutdown.

    Sends and connects come under the client API's connection lock; messages and losses arrive on the
    transport's reporting thread.
*/
class RPCClientConnection : public juce::DeletedAtShutdown, public ClientConnectionCallback
{
public:
    RPCClientConnection();
    ~RPCClientConnection() override;

    /** A new connection, owned by the library's shutdown list. */
    static RPCClientConnection* create();

    /** Connects the transport and installs a CryptUtils made from the key text (hexadecimal digits;
        other characters are skipped). A failed first connect switches to the proxy transport where
        the platform has one. */
    bool connectToSocket (const juce::String& host, int port, const juce::String& keyText, int timeoutMs);

    /** Sends one request text; failures only show as a missing answer. */
    void SendText (const juce::String& text);

    /** Protects and sends plain bytes. */
    bool sendMessage (const juce::MemoryBlock& plainBytes);

    /** Retires the connection and detaches it from the client API. The transport is left as it is. */
    void deactivate();

    void connectionMade() override;
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock& message) override;

    bool isActive() const noexcept
    {
        return active;
    }

    bool isUsingProxy() const noexcept
    {
        return usingProxy;
    }

    /** True when there is a transport and it reports its link up. */
    bool isTransportConnected() const;

    bool hasTransport() const noexcept
    {
        return transport != nullptr;
    }

private:
    void dispatchEvent (const juce::String& text);

    std::atomic<bool> active { true };
    bool usingProxy = false;

    // The current CryptUtils. The receiving thread may still be using one that a connect replaces,
    // so every CryptUtils stays alive (in cryptUtilsKept) until the connection itself goes. A
    // candidate whose connect failed is freed again when no receiving thread can be holding it.
    std::atomic<CryptUtils*> cryptUtils { nullptr };
    juce::OwnedArray<CryptUtils> cryptUtilsKept;
    std::atomic<int> decryptsInProgress { 0 };

    std::unique_ptr<ClientConnection> transport;

    JUCE_DECLARE_NON_COPYABLE (RPCClientConnection)
};
