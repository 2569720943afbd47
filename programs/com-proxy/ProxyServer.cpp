#include "ProxyServer.h"
#include "RPCProxyObject.h"

#include <new>

namespace
{
// A server that COM started but that no client uses after this long ends by itself.
constexpr DWORD firstUseTimeoutMs = 60000;

ComPtr<ITypeInfo> loadProxyTypeInfo()
{
    wchar_t path[MAX_PATH] {};
    ComPtr<ITypeLib> library;
    ComPtr<ITypeInfo> info;

    if (::GetModuleFileNameW (nullptr, path, MAX_PATH) > 0 &&
        SUCCEEDED (::LoadTypeLibEx (path, REGKIND_NONE, library.put())))
        library->GetTypeInfoOfGuid (IID_IRPCProxy, info.put());

    return info;
}
} // namespace

ProxyServer::ProxyServer()
    : proxyTypeInfo (loadProxyTypeInfo())
    , lastUserGone (::CreateEventW (nullptr, TRUE, FALSE, nullptr))
{
}

ProxyServer::~ProxyServer()
{
    if (lastUserGone != nullptr)
        ::CloseHandle (lastUserGone);
}

int ProxyServer::run()
{
    if (lastUserGone == nullptr)
        return 1;

    DWORD registration = 0;

    if (FAILED (::CoRegisterClassObject (CLSID_RPCProxy, static_cast<IClassFactory*> (this), CLSCTX_LOCAL_SERVER,
                                         REGCLS_MULTIPLEUSE, &registration)))
        return 1;

    for (;;)
    {
        if (::WaitForSingleObject (lastUserGone, firstUseTimeoutMs) == WAIT_OBJECT_0 || ! everUsed)
            break;
    }

    ::CoRevokeClassObject (registration);
    return 0;
}

void ProxyServer::objectCreated() noexcept
{
    everUsed = true;
    ++users;
}

void ProxyServer::objectDestroyed() noexcept
{
    released();
}

void ProxyServer::released() noexcept
{
    if (--users == 0)
        ::SetEvent (lastUserGone);
}

HRESULT STDMETHODCALLTYPE ProxyServer::QueryInterface (REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;

    if (IsEqualIID (iid, IID_IUnknown) || IsEqualIID (iid, IID_IClassFactory))
    {
        *object = static_cast<IClassFactory*> (this);
        return S_OK;
    }

    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ProxyServer::AddRef()
{
    return 2;
}

ULONG STDMETHODCALLTYPE ProxyServer::Release()
{
    return 1;
}

HRESULT STDMETHODCALLTYPE ProxyServer::CreateInstance (IUnknown* outer, REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;

    *object = nullptr;

    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;

    // COM objects own themselves: the last Release deletes the object.
    auto* created = new (std::nothrow) RPCProxyObject (*this, proxyTypeInfo.get());

    if (created == nullptr)
        return E_OUTOFMEMORY;

    const auto result = created->QueryInterface (iid, object);
    created->Release();
    return result;
}

HRESULT STDMETHODCALLTYPE ProxyServer::LockServer (BOOL lock)
{
    if (lock)
    {
        everUsed = true;
        ++users;
    }
    else
    {
        released();
    }

    return S_OK;
}
