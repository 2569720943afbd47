#pragma once

#include "win/activex/DispatchNamePool.h"

/** Presents a script value holding a dynamic object (the plug-in's script object, a result object)
    to the page as an IDispatch.

    Lives while COM references to it exist and keeps the value alive as long. Used on the apartment
    thread that received it: the reference count is a plain integer. Invoke ignores the interface
    id, locale, exception record and argument-error index.
*/
class IDispatchWrappingDynamicObject : public IDispatch
{
public:
    explicit IDispatchWrappingDynamicObject (const juce::var& value);
    virtual ~IDispatchWrappingDynamicObject();

    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount (UINT*) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo (UINT, LCID, ITypeInfo**) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke (DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                                      EXCEPINFO*, UINT*) override;

    const juce::var& getValue() const noexcept
    {
        return value;
    }

private:
    ULONG referenceCount = 0;
    juce::var value;
    DispatchNamePool names;

    JUCE_DECLARE_NON_COPYABLE (IDispatchWrappingDynamicObject)
};
