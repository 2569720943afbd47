#pragma once

#include "win/system/ComPtr.h"

#include <juce_core/juce_core.h>

#include <HalcyraVideoCallingProxy.h>

#include <mutex>

/** The proxy executable's COM local server: the class object for the proxy class (one new
    RPCProxyObject per creation, so every client has its own link) and the server's lifetime.

    The lifetime is the standard local server's: every live object and every LockServer(TRUE) holds a
    reference on the server process (CoAddRefServerProcess); the release that takes the count to 0
    ends the server (CoReleaseServerProcess suspends the class objects, so no new activation reaches
    this process, and any that is already on its way is refused with CO_E_SERVER_STOPPING, so COM
    starts a new server for it). A server that nobody used within a minute of its start ends too.
    LockServer(FALSE) without a lock of its own is refused (E_UNEXPECTED) and changes nothing.

    Runs in the multithreaded apartment: creations, locks and releases come on any of COM's threads,
    so the count and the stopping flag are kept under one lock.
*/
class ProxyServer final : public IClassFactory
{
public:
    ProxyServer();
    ~ProxyServer();

    /** Serves until the last object and lock are gone; returns the process's exit code. */
    int run();

    /** Called by each object as it goes: gives back the reference CreateInstance took for it. */
    void objectDestroyed() noexcept;

    // IUnknown: the class object is static for the process, so its count is not used.
    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IClassFactory
    HRESULT STDMETHODCALLTYPE CreateInstance (IUnknown* outer, REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer (BOOL lock) override;

private:
    void addReference() noexcept;
    void releaseReference() noexcept;

    ComPtr<ITypeInfo> proxyTypeInfo;
    std::mutex lifetimeLock;
    bool stopping = false, everUsed = false;
    int locks = 0;
    HANDLE lastUserGone = nullptr;

    JUCE_DECLARE_NON_COPYABLE (ProxyServer)
};
