#include "win/system/COMProxyConnection.h"
#include "diagnostics/Log.h"
#include "win/system/ProxyMessageText.h"

namespace
{
/** A BSTR freed when it goes. */
struct ScopedBSTR
{
    explicit ScopedBSTR (BSTR t) noexcept
        : text (t)
    {
    }

    ~ScopedBSTR()
    {
        ::SysFreeString (text);
    }

    BSTR text;
    JUCE_DECLARE_NON_COPYABLE (ScopedBSTR)
};
} // namespace

bool initialiseProxyApartment()
{
    // S_FALSE: this thread already is in a single-threaded apartment. A thread in the multithreaded
    // apartment gives RPC_E_CHANGED_MODE and cannot host the callback object.
    return SUCCEEDED (::CoInitializeEx (nullptr, COINIT_APARTMENTTHREADED));
}

ComPtr<IRPCProxy> createProxyObject()
{
    ComPtr<IRPCProxy> proxy;

    if (FAILED (::CoCreateInstance (CLSID_RPCProxy, nullptr, CLSCTX_ALL, IID_IRPCProxy,
                                    reinterpret_cast<void**> (proxy.put()))))
        proxy.reset();

    return proxy;
}

COMProxyConnection::COMProxyConnection (ClientConnectionCallback& c)
    : callback (c)
    , creatorThread (::GetCurrentThreadId())
{
}

ComPtr<IRPCProxy> COMProxyConnection::proxyForThisThread() const
{
    if (::GetCurrentThreadId() == creatorThread)
        return proxy;

    ComPtr<IRPCProxy> forThisThread;

    if (proxyCookie == 0 || FAILED (interfaceTable->GetInterfaceFromGlobal (
                                proxyCookie, IID_IRPCProxy, reinterpret_cast<void**> (forThisThread.put()))))
        forThisThread.reset(); // the operation logs its failure

    return forThisThread;
}

std::unique_ptr<COMProxyConnection> COMProxyConnection::create (ClientConnectionCallback& callback,
                                                                juce::String& failure)
{
    HY_SCOPE_TRACE;

    if (! initialiseProxyApartment())
    {
        failure = "Failed to initialize COM interface";
        return {};
    }

    std::unique_ptr<COMProxyConnection> connection (new COMProxyConnection (callback));

    // This thread's view of the callback object, for the proxy; it is released on this thread as
    // soon as the proxy holds its own reference.
    ComPtr<IRPCProxyCallback> callbackView;
    connection->callbackThread = ProxyCallbackThread::start (connection->callbackObject, callbackView);

    if (connection->callbackThread == nullptr)
    {
        failure = "Failed to create COMProxy object";
        return {};
    }

    connection->proxy = createProxyObject();

    if (! connection->proxy)
    {
        failure = "Failed to create COMProxyCallback object";
        return {};
    }

    // Other apartments reach the proxy through the table; without it only this thread can.
    if (SUCCEEDED (::CoCreateInstance (CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IGlobalInterfaceTable,
                                       reinterpret_cast<void**> (connection->interfaceTable.put()))) &&
        FAILED (connection->interfaceTable->RegisterInterfaceInGlobal (connection->proxy.get(), IID_IRPCProxy,
                                                                       &connection->proxyCookie)))
        connection->proxyCookie = 0;

    connection->callbackObject->setConnection (connection.get());

    if (! callbackView || FAILED (connection->proxy->registerCallback (callbackView.get())))
    {
        failure = "Failed to register callback object";
        return {}; // the destructor detaches the callback object and releases the proxy
    }

    return connection;
}

COMProxyConnection::~COMProxyConnection()
{
    HY_SCOPE_TRACE;

    if (callbackObject)
        callbackObject->setConnection (nullptr);

    // Releasing the proxy object ends its link to the runtime.
    if (proxyCookie != 0)
        interfaceTable->RevokeInterfaceFromGlobal (proxyCookie);

    interfaceTable.reset();
    proxy.reset();
    callbackObject.reset();
    callbackThread.reset();
}

// Each operation holds its own reference to the proxy for the call, and touches no member after it:
// a report delivered during the call may destroy this connection.

bool COMProxyConnection::con_connectToSocket (const juce::String& host, int port, int timeoutMs)
{
    HY_SCOPE_TRACE;
    const auto target = proxyForThisThread();
    const ScopedBSTR hostText (::SysAllocString (host.toWideCharPointer()));
    LONG result = 1;

    if (! target || FAILED (target->connectToSocket (hostText.text, (LONG)port, (LONG)timeoutMs, &result)))
    {
        HY_LOG_TRACE ("Failed to call connectToSocket");
        return false;
    }

    return result == 0;
}

bool COMProxyConnection::con_sendMessage (const juce::MemoryBlock& message)
{
    HY_SCOPE_TRACE;
    const auto target = proxyForThisThread();
    const ScopedBSTR data (ProxyMessageText::toBSTR (message));
    LONG result = 1;

    if (! target || (data.text == nullptr && ! message.isEmpty()) || FAILED (target->sendMessage (data.text, &result)))
    {
        HY_LOG_TRACE ("Failed to call sendMessage");
        return false;
    }

    return result == 0;
}

void COMProxyConnection::con_disconnect()
{
    HY_SCOPE_TRACE;
    const auto target = proxyForThisThread();

    if (! target || FAILED (target->disconnect()))
        HY_LOG_TRACE ("Failed to call disconnect");
}

bool COMProxyConnection::con_isConnected()
{
    HY_SCOPE_TRACE;
    const auto target = proxyForThisThread();
    LONG result = 0;

    if (! target || FAILED (target->isConnected (&result)))
    {
        HY_LOG_TRACE ("Failed to call isConnected");
        return false;
    }

    return result != 0;
}
