/*
 * Lets a page use a juce::var through IDispatch. The page first asks GetIDsOfNames for the id of a
 * name, then passes that id to Invoke; both go to the same name pool, a member of this object, so
 * an id should be used only on the object that gave it. The wrapped value itself is needed only in
 * Invoke.
 */
#include "win/activex/IDispatchWrappingDynamicObject.h"

#include "diagnostics/Log.h"

IDispatchWrappingDynamicObject::IDispatchWrappingDynamicObject (const juce::var& v)
    : value (v)
{
}

IDispatchWrappingDynamicObject::~IDispatchWrappingDynamicObject() = default;

HRESULT STDMETHODCALLTYPE IDispatchWrappingDynamicObject::GetTypeInfoCount (UINT*)
{
    // Without type information, callers have to find members by name.
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE IDispatchWrappingDynamicObject::GetTypeInfo (UINT, LCID, ITypeInfo**)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE IDispatchWrappingDynamicObject::GetIDsOfNames (REFIID, LPOLESTR* namesToMap, UINT count, LCID,
                                                                         DISPID* ids)
{
    return comEntry ([&] { return names.GetIDsOfNames (namesToMap, count, ids); });
}

HRESULT STDMETHODCALLTYPE IDispatchWrappingDynamicObject::Invoke (DISPID id, REFIID, LCID, WORD flags,
                                                                  DISPPARAMS* parameters, VARIANT* result, EXCEPINFO*,
                                                                  UINT*)
{
    return comEntry (
        [&]
        {
            HY_SCOPE_TRACE;
            return names.dispatchInvoke (value, id, flags, parameters, result);
        });
}
