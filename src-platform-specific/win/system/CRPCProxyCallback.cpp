#include "win/system/CRPCProxyCallback.h"
#include "win/system/COMProxyConnection.h"
#include "win/system/ProxyMessageText.h"

#include <new>

ComPtr<CRPCProxyCallback> CRPCProxyCallback::create()
{
    // COM objects own themselves: the last Release deletes the object.
    return ComPtr<CRPCProxyCallback>::adopt (new (std::nothrow) CRPCProxyCallback());
}

CRPCProxyCallback::~CRPCProxyCallback() = default;

void CRPCProxyCallback::setConnection (COMProxyConnection* newConnection) noexcept
{
    const juce::ScopedLock sl (connectionLock);
    connection = newConnection;
}

template <typename Report>
void CRPCProxyCallback::report (Report&& reportTo)
{
    const juce::ScopedLock sl (connectionLock);

    if (connection != nullptr)
        reportTo (connection->getCallback());
}

HRESULT CRPCProxyCallback::loadTypeInfo()
{
    if (typeInfo)
        return S_OK;

    ComPtr<ITypeLib> library;
    auto result = ::LoadRegTypeLib (LIBID_HalcyraVideoCallingProxyLib, 1, 0, LOCALE_NEUTRAL, library.put());

    if (SUCCEEDED (result))
        result = library->GetTypeInfoOfGuid (IID_IRPCProxyCallback, typeInfo.put());

    return result;
}

HRESULT STDMETHODCALLTYPE CRPCProxyCallback::GetTypeInfoCount (UINT* count)
{
    if (count == nullptr)
        return E_POINTER;

    *count = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CRPCProxyCallback::GetTypeInfo (UINT index, LCID, ITypeInfo** result)
{
    if (result == nullptr)
        return E_POINTER;

    *result = nullptr;

    if (index != 0)
        return DISP_E_BADINDEX;

    const auto loaded = loadTypeInfo();

    if (FAILED (loaded))
        return loaded;

    typeInfo->AddRef();
    *result = typeInfo.get();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CRPCProxyCallback::GetIDsOfNames (REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* ids)
{
    if (! IsEqualIID (iid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;

    const auto loaded = loadTypeInfo();
    return FAILED (loaded) ? loaded : ::DispGetIDsOfNames (typeInfo.get(), names, count, ids);
}

HRESULT STDMETHODCALLTYPE CRPCProxyCallback::Invoke (DISPID member, REFIID iid, LCID, WORD flags,
                                                     DISPPARAMS* parameters, VARIANT* result, EXCEPINFO* exception,
                                                     UINT* argumentError)
{
    if (! IsEqualIID (iid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;

    const auto loaded = loadTypeInfo();

    if (FAILED (loaded))
        return loaded;

    // The call may end in a report that lets the last outside reference go; the object stays until it returns.
    const ComPtr<CRPCProxyCallback> keepAlive (this);
    return ::DispInvoke (static_cast<IRPCProxyCallback*> (this), typeInfo.get(), member, flags, parameters, result,
                         exception, argumentError);
}

HRESULT STDMETHODCALLTYPE CRPCProxyCallback::connectionMade()
{
    report ([] (ClientConnectionCallback& callback) { callback.connectionMade(); });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CRPCProxyCallback::connectionLost()
{
    const juce::ScopedLock sl (connectionLock);

    if (connection != nullptr)
    {
        connection->getCallback().connectionLost();

        // The report may have let the connection go (clearing the pointer on this thread).
        if (connection != nullptr)
            connection->retire();
    }

    return S_OK;
}

HRESULT STDMETHODCALLTYPE CRPCProxyCallback::messageReceived (BSTR data)
{
    report (
        [data] (ClientConnectionCallback& callback)
        {
            // Text that is not one message's digits is passed on as an empty message, which the RPC
            // connection logs and drops, as it drops a bad frame.
            juce::MemoryBlock bytes;
            ProxyMessageText::fromBSTR (data, bytes);
            callback.messageReceived (bytes);
        });
    return S_OK;
}
