#pragma once

#include "protocol/ClientConnection.h"
#include "protocol/ClientConnectionCallback.h"
#include "win/system/CRPCProxyCallback.h"
#include "win/system/ProxyCallbackThread.h"

#include <memory>

/** The proxy transport: moves the same protected messages as the direct transport, through the
    out-of-process COM server HalcyraVideoCallingProxy.exe, which holds the loopback link to the
    runtime. Each message crosses the COM calls as a BSTR of hexadecimal digits.

    Made by createCOMProxyConnection on the thread that runs the connection timer's connect; COM is
    initialised there for a single-threaded apartment. The con_ operations may be called on any thread
    in a COM apartment (under Internet Explorer requests are sent from the page's script thread, which
    need not be the one that connected): the proxy is reached through the process's global interface
    table from every thread but the creating one. The proxy's reports (connectionMade, connectionLost, messageReceived)
   come through a CRPCProxyCallback on the connection's own ProxyCallbackThread and reach the callback there, as a
    direct connection's reports arrive on its reading thread; so they also arrive while the
    connection's thread waits for a synchronous answer.

    A failed COM call is logged and reads as a failure (false, not connected). Destroying the
    connection detaches the callback object first (waiting for a report under way), so a report that
    arrives later never reaches it; the operations touch no member after their call to the proxy
    returns, so a report that destroys the connection during that call is safe.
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

    /** The RPC connection that the callback object reports to. */
    ClientConnectionCallback& getCallback() const noexcept
    {
        return callback;
    }

private:
    explicit COMProxyConnection (ClientConnectionCallback& callback);

    /** The proxy as the calling thread's apartment may use it; empty when it cannot. */
    ComPtr<IRPCProxy> proxyForThisThread() const;

    ClientConnectionCallback& callback;
    const DWORD creatorThread;
    ComPtr<IRPCProxy> proxy; // for the creating thread
    ComPtr<IGlobalInterfaceTable> interfaceTable;
    DWORD proxyCookie = 0;                    // the proxy in interfaceTable, for other threads
    ComPtr<CRPCProxyCallback> callbackObject; // lives on callbackThread
    std::unique_ptr<ProxyCallbackThread> callbackThread;

    JUCE_DECLARE_NON_COPYABLE (COMProxyConnection)
};

/** Initialises COM for a single-threaded apartment on the calling thread; an apartment of that kind
    already in place counts as success. */
bool initialiseProxyApartment();

/** Creates the proxy object (any server context) and asks it for IRPCProxy. */
ComPtr<IRPCProxy> createProxyObject();
