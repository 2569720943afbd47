#include "win/activex/JuceActiveXObjectFactory.h"

#include "win/activex/ComModule.h"
#include "win/activex/JuceActiveXObject.h"
#include "diagnostics/Log.h"

JuceActiveXObjectFactory::JuceActiveXObjectFactory()
{
    ComModule::objectCreated();
}

JuceActiveXObjectFactory::~JuceActiveXObjectFactory()
{
    ComModule::objectDestroyed();
}

HRESULT STDMETHODCALLTYPE JuceActiveXObjectFactory::QueryInterface (REFIID riid, void** out)
{
    if (out == nullptr)
        return E_POINTER;

    if (riid == IID_IUnknown || riid == IID_IClassFactory)
    {
        AddRef();
        *out = static_cast<IClassFactory*> (this);
        return S_OK;
    }

    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE JuceActiveXObjectFactory::AddRef()
{
    HY_SCOPE_TRACE;
    return ++referenceCount;
}

ULONG STDMETHODCALLTYPE JuceActiveXObjectFactory::Release()
{
    HY_SCOPE_TRACE;
    const auto count = --referenceCount;

    if (count == 0)
        delete this;

    return count;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObjectFactory::CreateInstance (IUnknown* outer, REFIID riid, void** out)
{
    HY_SCOPE_TRACE;

    if (out == nullptr)
        return E_POINTER;

    *out = nullptr;

    if (outer != nullptr && riid != IID_IUnknown)
        return CLASS_E_NOAGGREGATION;

    auto control = std::make_unique<JuceActiveXObject>();
    const auto result = control->QueryInterface (riid, out);

    if (SUCCEEDED (result))
        control.release(); // owned by the caller's reference now

    return result;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObjectFactory::LockServer (BOOL lock)
{
    ComModule::lockServer (lock != FALSE);
    return S_OK;
}
