#include "RPCProxyObject.h"
#include "ProxyServer.h"
#include "protocol/SystemUtils.h"
#include "win/system/ComCallFailure.h"
#include "win/system/ProxyMessageText.h"

#include <new>
#include <thread>

namespace
{
// The link's reading thread calls the client from the multithreaded apartment, like COM's own threads.
void enterApartment()
{
    static thread_local const bool entered = SUCCEEDED (::CoInitializeEx (nullptr, COINIT_MULTITHREADED));
    juce::ignoreUnused (entered);
}

/** The loopback interface only: "localhost", "::1" or a dotted IPv4 address in 127.0.0.0/8. Names are
    not looked up, so no other name can lead elsewhere. */
bool isLoopbackHost (const juce::String& host)
{
    if (host.equalsIgnoreCase ("localhost") || host == "::1")
        return true;

    juce::StringArray parts;
    parts.addTokens (host, ".", {});

    if (parts.size() != 4 || parts[0] != "127")
        return false;

    for (const auto& part : parts)
        if (part.isEmpty() || part.length() > 3 || ! part.containsOnly ("0123456789") || part.getIntValue() > 255)
            return false;

    return true;
}

} // namespace

ComPtr<RPCProxyObject> RPCProxyObject::create (ProxyServer& server, ITypeInfo* typeInfo)
{
    try
    {
        // COM objects own themselves: the last Release deletes the object.
        return ComPtr<RPCProxyObject>::adopt (new RPCProxyObject (server, typeInfo));
    }
    catch (const std::bad_alloc&)
    {
        return {};
    }
}

RPCProxyObject::RPCProxyObject (ProxyServer& s, ITypeInfo* info)
    : server (s)
    , typeInfo (info)
    , link (std::make_unique<DirectConnection> (static_cast<ClientConnectionCallback&> (*this)))
{
}

RPCProxyObject::~RPCProxyObject()
{
    link.reset(); // ends the link without a report
    callback.reset();
    server.objectDestroyed();
}

HRESULT STDMETHODCALLTYPE RPCProxyObject::GetTypeInfoCount (UINT* count)
{
    if (count == nullptr)
        return E_POINTER;

    *count = typeInfo ? 1 : 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RPCProxyObject::GetTypeInfo (UINT index, LCID, ITypeInfo** result)
{
    if (result == nullptr)
        return E_POINTER;

    *result = nullptr;

    if (index != 0 || ! typeInfo)
        return DISP_E_BADINDEX;

    typeInfo->AddRef();
    *result = typeInfo.get();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RPCProxyObject::GetIDsOfNames (REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids)
{
    if (! IsEqualIID (iid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;

    return typeInfo ? ::DispGetIDsOfNames (typeInfo.get(), names, count, ids) : E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE RPCProxyObject::Invoke (DISPID member, REFIID iid, LCID, WORD flags, DISPPARAMS* parameters,
                                                  VARIANT* result, EXCEPINFO* exception, UINT* argumentError)
{
    if (! IsEqualIID (iid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;

    if (! typeInfo)
        return E_NOTIMPL;

    return ::DispInvoke (static_cast<IRPCProxy*> (this), typeInfo.get(), member, flags, parameters, result, exception,
                         argumentError);
}

HRESULT STDMETHODCALLTYPE RPCProxyObject::disconnect()
{
    link->con_disconnect();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RPCProxyObject::connectToSocket (BSTR host, LONG port, LONG timeoutMs, LONG* result)
{
    if (result == nullptr)
        return E_POINTER;

    *result = 1;
    const juce::String hostName (host != nullptr ? host : L"");

    // The runtime listens on this machine's loopback interface; a client may not send the proxy
    // anywhere else, nor hold it in a connect for longer than the bound.
    if (! isLoopbackHost (hostName) || port <= 0 || port > 65535)
        return S_OK;

    const auto boundedTimeoutMs = timeoutMs > 0 && timeoutMs <= longestConnectMs ? (int)timeoutMs : longestConnectMs;
    *result = link->con_connectToSocket (hostName, (int)port, boundedTimeoutMs) ? 0 : 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RPCProxyObject::sendMessage (BSTR data, LONG* result)
{
    if (result == nullptr)
        return E_POINTER;

    *result = 1;
    const auto digits = data != nullptr ? (size_t)::SysStringLen (data) : 0;
    juce::MemoryBlock bytes;

    // Only whole messages are framed: an odd digit, a character that is no digit or a text too long
    // for one frame is refused, and the link carries nothing of it.
    if (digits % 2 != 0 || ! ProxyMessageText::fromBSTR (data, bytes) || bytes.isEmpty())
        return S_OK;

    *result = link->con_sendMessage (bytes) ? 0 : 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RPCProxyObject::isConnected (LONG* result)
{
    if (result == nullptr)
        return E_POINTER;

    *result = link->con_isConnected() ? 1 : 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RPCProxyObject::registerCallback (IRPCProxyCallback* newCallback)
{
    const juce::ScopedLock sl (callbackLock);
    callback = ComPtr<IRPCProxyCallback> (newCallback);
    clientGone = false;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RPCProxyObject::reserved (LONG* result)
{
    if (result != nullptr)
        *result = 0;

    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE RPCProxyObject::isProcessRunning (LONG processId, LONG* result)
{
    if (result == nullptr)
        return E_POINTER;

    *result = 0;

    // Only a live process of this proxy's own user (the plug-in's user, who launched it) counts: one it
    // may not open or that runs as somebody else must not be taken for the plug-in's runtime.
    const auto user = SystemUtils::getProcessUserSID ((int)processId);
    *result = user.isNotEmpty() && user == SystemUtils::getProcessUserSID ((int)::GetCurrentProcessId()) ? 1 : 0;
    return S_OK;
}

ComPtr<IRPCProxyCallback> RPCProxyObject::currentCallback()
{
    const juce::ScopedLock sl (callbackLock);
    return clientGone ? ComPtr<IRPCProxyCallback>() : callback;
}

void RPCProxyObject::reportFailure (HRESULT result)
{
    if (! meansPeerGone (result) || clientGone.exchange (true))
        return;

    // The client is gone without a disconnect: its link goes too. The reading thread may be the one
    // reporting, so the link is only told to close; it stops once this report returns.
    {
        const juce::ScopedLock sl (callbackLock);
        callback.reset();
    }

    link->con_disconnect();

    // COM would keep the vanished client's references, and with them this object and the server,
    // for good. They are cut on a thread of their own: the last release destroys the link, which
    // cannot happen on the link's own reading thread.
    std::thread (
        [self = ComPtr<IRPCProxy> (this)]() mutable
        {
            const auto entered = SUCCEEDED (::CoInitializeEx (nullptr, COINIT_MULTITHREADED));

            if (entered)
                ::CoDisconnectObject (self.get(), 0);

            self.reset();

            if (entered)
                ::CoUninitialize();
        })
        .detach();
}

void RPCProxyObject::connectionMade()
{
    enterApartment();

    if (auto target = currentCallback())
        reportFailure (target->connectionMade());
}

void RPCProxyObject::connectionLost()
{
    enterApartment();

    if (auto target = currentCallback())
        reportFailure (target->connectionLost());
}

void RPCProxyObject::messageReceived (const juce::MemoryBlock& message)
{
    enterApartment();

    auto target = currentCallback();

    if (! target)
        return;

    // A frame holds at most the largest payload, so its text always fits a BSTR.
    BSTR text = ProxyMessageText::toBSTR (message);

    if (text == nullptr)
        return;

    reportFailure (target->messageReceived (text));
    ::SysFreeString (text);
}
