/*
 * Creates a new control for each accepted CreateInstance call and hands out the interface asked
 * for; LockServer passes the lock state on to the module.
 */
#include "win/activex/JuceActiveXObjectFactory.h"

#include "win/activex/ComModule.h"
#include "win/activex/JuceActiveXObject.h"
#include "diagnostics/Log.h"

HRESULT STDMETHODCALLTYPE JuceActiveXObjectFactory::CreateInstance (IUnknown* outer, REFIID riid, void** out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = nullptr;

    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;

    return comEntry (
        [&]
        {
            HY_SCOPE_TRACE;
            auto* control = new JuceActiveXObject();
            // If the control lacks the interface, the Release below drops its only reference and
            // so destroys it, and the failure is returned.
            const auto result = control->QueryInterface (riid, out);
            control->Release(); // the creator's reference: the caller's, if any, keeps it
            return result;
        });
}

HRESULT STDMETHODCALLTYPE JuceActiveXObjectFactory::LockServer (BOOL lock)
{
    ComModule::lockServer (lock != FALSE);
    return S_OK;
}
