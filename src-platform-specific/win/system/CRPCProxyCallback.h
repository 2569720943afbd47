#pragma once

#include "win/system/ComObject.h"
#include "win/system/ComPtr.h"

#include <HalcyraVideoCallingProxy.h>

#include <juce_core/juce_core.h>

class COMProxyConnection;

/** The COM object through which the proxy executable reports back to one COMProxyConnection: the
    link came up, went down, or carried a message (a BSTR of hexadecimal digits).

    An apartment-model object: it lives in the single-threaded apartment of its ProxyCallbackThread,
    and COM delivers the proxy's calls there through that thread's message loop. The connection that
    owns it holds a reference from its own thread, so the count is atomic (ComObject), and the object
    counts among the library's live COM objects until its last release.

    It may outlive its connection, since the proxy holds a reference until it lets go. The connection
    clears the pointer when it goes; every call checks it under a lock held for the whole report, so
    clearing waits for a report under way, and a later call does nothing and returns S_OK. A lost link
    retires the connection (COMProxyConnection::retire) once it has been reported. A received text longer than
   the largest frame's digits, or one that is not hexadecimal, is passed on as an empty message, which the RPC
   connection refuses.

    Its IDispatch part answers from IRPCProxyCallback's type information in the registered type
    library (version 1.0), loaded on first use.
*/
class CRPCProxyCallback final : public ComObject<ComInterface<IRPCProxyCallback, IID_IRPCProxyCallback, IID_IDispatch>>
{
public:
    /** A new object with one reference held by the result; empty when memory runs out. */
    static ComPtr<CRPCProxyCallback> create();

    /** The connection to report to; nullptr detaches it for good. */
    void setConnection (COMProxyConnection* connection) noexcept;

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount (UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo (UINT index, LCID locale, ITypeInfo** typeInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                             DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke (DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters,
                                      VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;

    // IRPCProxyCallback
    HRESULT STDMETHODCALLTYPE connectionMade() override;
    HRESULT STDMETHODCALLTYPE connectionLost() override;
    HRESULT STDMETHODCALLTYPE messageReceived (BSTR data) override;

private:
    CRPCProxyCallback() = default;
    ~CRPCProxyCallback() override;

    HRESULT loadTypeInfo();

    /** Runs a report to the connection's callback while the connection is set. */
    template <typename Report>
    void report (Report&& reportTo);

    juce::CriticalSection connectionLock;
    COMProxyConnection* connection = nullptr;
    ComPtr<ITypeInfo> typeInfo;
};
