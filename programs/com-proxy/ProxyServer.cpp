#include "ProxyServer.h"
#include "RPCProxyObject.h"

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
        if (::WaitForSingleObject (lastUserGone, firstUseTimeoutMs) == WAIT_OBJECT_0)
            break;

        const std::lock_guard<std::mutex> lock (lifetimeLock);

        if (! everUsed)
        {
            stopping = true; // a creation that comes now is refused, and COM starts a new server for it
            break;
        }
    }

    ::CoRevokeClassObject (registration);
    return 0;
}

void ProxyServer::addReference() noexcept
{
    everUsed = true;
    ::CoAddRefServerProcess();
}

void ProxyServer::releaseReference() noexcept
{
    // The count and the flag change together: a creation either comes first and keeps the server, or
    // finds it stopping.
    if (::CoReleaseServerProcess() == 0)
    {
        stopping = true;
        ::SetEvent (lastUserGone);
    }
}

void ProxyServer::objectDestroyed() noexcept
{
    const std::lock_guard<std::mutex> lock (lifetimeLock);
    releaseReference();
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

    ComPtr<RPCProxyObject> created;

    {
        const std::lock_guard<std::mutex> lock (lifetimeLock);

        if (stopping)
            return CO_E_SERVER_STOPPING;

        // The object's reference on the server is taken here, under the lock, and given back by its
        // destructor.
        addReference();
        created = RPCProxyObject::create (*this, proxyTypeInfo.get());

        if (! created)
        {
            releaseReference();
            return E_OUTOFMEMORY;
        }
    }

    return created->QueryInterface (iid, object);
}

HRESULT STDMETHODCALLTYPE ProxyServer::LockServer (BOOL lock)
{
    const std::lock_guard<std::mutex> guard (lifetimeLock);

    if (lock)
    {
        if (stopping)
            return CO_E_SERVER_STOPPING;

        ++locks;
        addReference();
        return S_OK;
    }

    // An unlock that no lock matches would take away a reference of a live object.
    if (locks == 0)
        return E_UNEXPECTED;

    --locks;
    releaseReference();
    return S_OK;
}
