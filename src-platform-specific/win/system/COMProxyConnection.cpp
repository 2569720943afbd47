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
{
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

    const auto proxy = createProxyObject();

    if (! proxy)
    {
        failure = "Failed to create COMProxyCallback object";
        return {};
    }

    connection->callbackObject->setConnection (connection.get());

    if (! callbackView || FAILED (proxy->registerCallback (callbackView.get())))
    {
        failure = "Failed to register callback object";
        return {}; // the destructor detaches the callback object and ends its thread
    }

    // From here on the proxy is called from the call thread only; this thread's reference goes with
    // this function.
    IStream* marshalled = nullptr;

    if (FAILED (::CoMarshalInterThreadInterfaceInStream (IID_IRPCProxy, proxy.get(), &marshalled)))
        marshalled = nullptr;

    // A gone proxy is reported on the callback thread, as the proxy's own reports are; that thread
    // ends once the proxy has let the callback object go.
    const auto reportingThread = connection->callbackThread->getThreadId();
    connection->callThread = ProxyCallThread::start (
        marshalled,
        [reportingThread] { ::PostThreadMessageW (reportingThread, ProxyCallbackThread::lostMessage, 0, 0); },
        [reportingThread] { ::PostThreadMessageW (reportingThread, WM_QUIT, 0, 0); });

    if (marshalled == nullptr || connection->callThread == nullptr)
    {
        failure = "Failed to create COMProxy call thread";
        return {};
    }

    return connection;
}

COMProxyConnection::~COMProxyConnection()
{
    HY_SCOPE_TRACE;

    if (callbackObject)
        callbackObject->setConnection (nullptr);

    retire();

    callThread.reset();
    callbackObject.reset();
    callbackThread.reset();
}

void COMProxyConnection::retire() noexcept
{
    if (retired.exchange (true))
        return;

    HY_LOG_TRACE ("Retiring proxy connection " + juce::String::toHexString ((juce::pointer_sized_int)this));

    // The call thread ends the callback thread after its release of the proxy; without one, it ends now.
    if (callThread != nullptr)
        callThread->stop();
    else if (callbackThread != nullptr)
        callbackThread->stop();
}

bool COMProxyConnection::callProxy (ProxyCallThread::Call call, LONG& answer, bool isConnect)
{
    // callThread is read before the wait; nothing of this object is touched after it.
    auto* thread = callThread.get();
    return thread != nullptr && SUCCEEDED (thread->call (std::move (call), answer, callTimeoutMs, isConnect));
}

// Each operation hands its call to the call thread and touches no member after the answer: a report
// delivered during the call may destroy this connection. What the call needs it owns itself, since a
// call whose wait ran out is still made later.

bool COMProxyConnection::con_connectToSocket (const juce::String& host, int port, int timeoutMs)
{
    HY_SCOPE_TRACE;
    LONG result = 1;

    if (! callProxy (
            [host, port, timeoutMs] (IRPCProxy& proxy, LONG& answer)
            {
                const ScopedBSTR hostText (::SysAllocString (host.toWideCharPointer()));
                return proxy.connectToSocket (hostText.text, (LONG)port, (LONG)timeoutMs, &answer);
            },
            result, true))
    {
        HY_LOG_TRACE ("Failed to call connectToSocket");
        return false;
    }

    return result == 0;
}

bool COMProxyConnection::con_sendMessage (const juce::MemoryBlock& message)
{
    HY_SCOPE_TRACE;
    auto data = std::make_shared<ScopedBSTR> (ProxyMessageText::toBSTR (message));
    LONG result = 1;

    if ((data->text == nullptr && ! message.isEmpty()) ||
        ! callProxy ([data] (IRPCProxy& proxy, LONG& answer) { return proxy.sendMessage (data->text, &answer); },
                     result))
    {
        HY_LOG_TRACE ("Failed to call sendMessage");
        return false;
    }

    return result == 0;
}

void COMProxyConnection::con_disconnect()
{
    HY_SCOPE_TRACE;

    if (retired)
        return; // its link has ended already, and its proxy is let go

    // Handed over and not waited for: the proxy ends the link, then the retired connection lets it go.
    if (auto* thread = callThread.get())
        thread->post (
            [] (IRPCProxy& proxy, LONG&)
            {
                const auto result = proxy.disconnect();

                if (FAILED (result))
                    HY_LOG_TRACE ("Failed to call disconnect");

                return result;
            });

    retire();
}

bool COMProxyConnection::con_isConnected()
{
    HY_SCOPE_TRACE;
    LONG result = 0;

    if (! callProxy ([] (IRPCProxy& proxy, LONG& answer) { return proxy.isConnected (&answer); }, result))
    {
        HY_LOG_TRACE ("Failed to call isConnected");
        return false;
    }

    return result != 0;
}
