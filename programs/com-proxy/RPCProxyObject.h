#pragma once

#include "protocol/ClientConnectionCallback.h"
#include "protocol/DirectConnection.h"
#include "win/system/ComObject.h"
#include "win/system/ComPtr.h"

#include <HalcyraVideoCallingProxy.h>

#include <atomic>
#include <memory>

class ProxyServer;

/** One client's proxy object: its own framed loopback link to the runtime (the project's
    DirectConnection, so the same frame rules, size bound and 50 ms settle check as the plug-in's
    direct transport), driven through IRPCProxy. It reads nothing inside a message and holds no key:
    it turns hexadecimal BSTRs into frames and frames back into BSTRs.

    The server runs in the multithreaded apartment: the client's calls arrive on COM's worker threads
    and the link's reports on its reading thread, so the object is thread-safe (atomic count, the
    callback under a lock). Reports go to the client's IRPCProxyCallback on the reporting thread. A
    callback that fails because the client has gone ends the link, so a client that vanishes without
    disconnect never leaves a link behind. Text that is not an even number of hexadecimal digits, or is
    longer than the largest frame's digits, is refused with result 1 and nothing is sent. A connect goes only
    to the loopback interface ("localhost", "::1", 127.0.0.0/8; anything else is refused with result 1) and
    waits at most longestConnectMs.
*/
class RPCProxyObject final : public ComObject<ComInterface<IRPCProxy, IID_IRPCProxy, IID_IDispatch>>,
                             private ClientConnectionCallback
{
public:
    /** A new object holding one reference on the server process, which it gives back as it goes (the
        server has taken it); empty when memory runs out. */
    static ComPtr<RPCProxyObject> create (ProxyServer& server, ITypeInfo* typeInfo);

    // IDispatch, from IRPCProxy's type information
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount (UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo (UINT index, LCID locale, ITypeInfo** typeInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                             DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke (DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters,
                                      VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;

    // IRPCProxy
    HRESULT STDMETHODCALLTYPE disconnect() override;
    HRESULT STDMETHODCALLTYPE connectToSocket (BSTR host, LONG port, LONG timeoutMs, LONG* result) override;
    HRESULT STDMETHODCALLTYPE sendMessage (BSTR data, LONG* result) override;
    HRESULT STDMETHODCALLTYPE isConnected (LONG* result) override;
    HRESULT STDMETHODCALLTYPE registerCallback (IRPCProxyCallback* callback) override;
    HRESULT STDMETHODCALLTYPE reserved (LONG* result) override;
    HRESULT STDMETHODCALLTYPE isProcessRunning (LONG processId, LONG* result) override;

    /** The longest a connect may wait; a timeout that is not positive or is longer waits this long. */
    static constexpr int longestConnectMs = 5000;

private:
    RPCProxyObject (ProxyServer& server, ITypeInfo* typeInfo);
    ~RPCProxyObject() override;

    // The link's reports, passed on to the client.
    void connectionMade() override;
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock& message) override;

    ComPtr<IRPCProxyCallback> currentCallback();
    void reportFailure (HRESULT result);

    ProxyServer& server;
    ComPtr<ITypeInfo> typeInfo;

    juce::CriticalSection callbackLock;
    ComPtr<IRPCProxyCallback> callback;
    std::atomic<bool> clientGone { false };

    // Last, so that its reading thread has stopped before the members above go.
    std::unique_ptr<DirectConnection> link;

    JUCE_DECLARE_NON_COPYABLE (RPCProxyObject)
};
