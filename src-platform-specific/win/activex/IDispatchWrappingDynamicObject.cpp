#include "win/activex/IDispatchWrappingDynamicObject.h"

#include "diagnostics/Log.h"

IDispatchWrappingDynamicObject::IDispatchWrappingDynamicObject (const juce::var& v)
    : value (v)
{
    HY_SCOPE_TRACE;
}

IDispatchWrappingDynamicObject::~IDispatchWrappingDynamicObject()
{
    HY_SCOPE_TRACE;
}

HRESULT STDMETHODCALLTYPE IDispatchWrappingDynamicObject::QueryInterface (REFIID riid, void** out)
{
    if (out == nullptr)
        return E_POINTER;

    if (riid == IID_IUnknown || riid == IID_IDispatch)
    {
        AddRef();
        *out = static_cast<IDispatch*> (this);
        return S_OK;
    }

    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE IDispatchWrappingDynamicObject::AddRef()
{
    HY_SCOPE_TRACE;
    return ++referenceCount;
}

ULONG STDMETHODCALLTYPE IDispatchWrappingDynamicObject::Release()
{
    HY_SCOPE_TRACE;
    const auto count = --referenceCount;

    if (count == 0)
        delete this;

    return count;
}

HRESULT STDMETHODCALLTYPE IDispatchWrappingDynamicObject::GetTypeInfoCount (UINT*)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE IDispatchWrappingDynamicObject::GetTypeInfo (UINT, LCID, ITypeInfo**)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE IDispatchWrappingDynamicObject::GetIDsOfNames (REFIID, LPOLESTR* namesToMap, UINT count, LCID,
                                                                         DISPID* ids)
{
    return names.GetIDsOfNames (namesToMap, count, ids);
}

HRESULT STDMETHODCALLTYPE IDispatchWrappingDynamicObject::Invoke (DISPID id, REFIID, LCID, WORD flags,
                                                                  DISPPARAMS* parameters, VARIANT* result, EXCEPINFO*,
                                                                  UINT*)
{
    HY_SCOPE_TRACE;
    return names.dispatchInvoke (value, id, flags, parameters, result);
}
