#pragma once

#include "win/system/ComPtr.h"

#include <juce_core/juce_core.h>

#include <HalcyraVideoCallingProxy.h>

#include <atomic>

/** The proxy executable's COM local server: the class object for the proxy class (one new
    RPCProxyObject per creation, so every client has its own link), the count of live objects and
    locks, and the wait until the last one has gone.

    Runs in the multithreaded apartment. run() registers the class object, waits, and revokes it when
    no object or lock is left (or when nobody created an object within the first minute).
*/
class ProxyServer final : public IClassFactory
{
public:
    ProxyServer();
    ~ProxyServer();

    /** Serves until the last client is gone; returns the process's exit code. */
    int run();

    void objectCreated() noexcept;
    void objectDestroyed() noexcept;

    // IUnknown: the class object is static for the process, so its count is not used.
    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IClassFactory
    HRESULT STDMETHODCALLTYPE CreateInstance (IUnknown* outer, REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer (BOOL lock) override;

private:
    void released() noexcept;

    ComPtr<ITypeInfo> proxyTypeInfo;
    std::atomic<int> users { 0 };
    std::atomic<bool> everUsed { false };
    HANDLE lastUserGone = nullptr;

    JUCE_DECLARE_NON_COPYABLE (ProxyServer)
};
