#pragma once

#include "win/activex/DispatchNamePool.h"
#include "win/system/ComObject.h"

/** Presents a script value holding a dynamic object (the plug-in's script object, a result object)
    to the page as an IDispatch.

    Lives while COM references to it exist (it starts with its creator's) and keeps the value alive
    as long; as every COM object of the library, it keeps the library loaded while it lives. Used on
    the apartment thread that received it. Invoke ignores the interface id, locale, exception record
    and argument-error index; nothing the plug-in throws leaves it (E_OUTOFMEMORY, E_UNEXPECTED).
*/
class IDispatchWrappingDynamicObject : public ComObject<ComInterface<IDispatch, IID_IDispatch>>
{
public:
    explicit IDispatchWrappingDynamicObject (const juce::var& value);
    ~IDispatchWrappingDynamicObject() override;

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
    juce::var value;
    DispatchNamePool names;

    JUCE_DECLARE_NON_COPYABLE (IDispatchWrappingDynamicObject)
};
