#pragma once

#include "protocol/ClientConnection.h"
#include "protocol/ClientConnectionCallback.h"
#include "win/system/CRPCProxyCallback.h"
#include "win/system/ProxyCallThread.h"
#include "win/system/ProxyCallbackThread.h"

#include <atomic>
#include <memory>

/** The proxy transport: moves the same protected messages as the direct transport, through the
    out-of-process COM server HalcyraVideoCallingProxy.exe, which holds the loopback link to the
    runtime. Each message crosses the COM calls as a BSTR of hexadecimal digits.

    Made by createCOMProxyConnection on the thread that runs the connection timer's connect, in a
    single-threaded apartment, which creates the proxy and registers the callback object. From then
    on every call to the proxy goes through the connection's ProxyCallThread, so the con_ operations
    may be called on any thread and none waits longer than callTimeoutMs (under Internet Explorer
    requests come from the page's script thread, which need not be the one that connected). The
    proxy's reports (connectionMade, connectionLost, messageReceived) come through a CRPCProxyCallback
    on the connection's own ProxyCallbackThread and reach the callback there, as a direct connection's
    reports arrive on its reading thread; so they also arrive while a thread waits for an answer.

    A proxy that is gone (its process ended: a call or the call thread's check of a live link fails so,
    or a call is not answered within the bound) is a lost link: connectionLost is reported on the
    callback thread as if the proxy had reported it. A lost link, or con_disconnect, retires the
    connection: both threads end and the proxy is released, on the call thread, without anybody
    waiting for them; later operations fail at once. A failed call is logged and reads as a failure.

    Destroying the connection detaches the callback object first (waiting for a report under way), so
    a report that arrives later never reaches it, and retires it; it waits for no thread and makes no
    cross-process call, so it is safe where the loader lock is held. The operations touch no member
    after their call to the proxy returns, so a report that destroys the connection meanwhile is safe.
*/
class COMProxyConnection final : public ClientConnection
{
public:
    /** Builds the connection in the four steps of its construction; on failure returns nullptr with
        the reason ("Failed to initialize COM interface", ...) in failure. */
    static std::unique_ptr<COMProxyConnection> create (ClientConnectionCallback& callback, juce::String& failure);

    ~COMProxyConnection() override;

    bool con_connectToSocket (const juce::String& host, int port, int timeoutMs) override;
    bool con_sendMessage (const juce::MemoryBlock& message) override;
    void con_disconnect() override;
    bool con_isConnected() override;

    /** Ends both threads and lets the proxy go, waiting for neither; any thread. */
    void retire() noexcept;

    /** The RPC connection that the callback object reports to. */
    ClientConnectionCallback& getCallback() const noexcept
    {
        return callback;
    }

    /** The longest any thread waits for the proxy's answer: beyond the proxy's own bound on a connect. */
    static constexpr int callTimeoutMs = 8000;

private:
    explicit COMProxyConnection (ClientConnectionCallback& callback);

    /** Makes one call on the call thread; false when it fails (the caller logs it). */
    bool callProxy (ProxyCallThread::Call call, LONG& answer, bool isConnect = false);

    ClientConnectionCallback& callback;
    ComPtr<CRPCProxyCallback> callbackObject; // lives on callbackThread
    std::unique_ptr<ProxyCallbackThread> callbackThread;
    std::unique_ptr<ProxyCallThread> callThread;
    std::atomic<bool> retired { false };

    JUCE_DECLARE_NON_COPYABLE (COMProxyConnection)
};

/** Initialises COM for a single-threaded apartment on the calling thread; an apartment of that kind
    already in place counts as success. */
bool initialiseProxyApartment();

/** Creates the proxy object (any server context) and asks it for IRPCProxy. */
ComPtr<IRPCProxy> createProxyObject();
