#include "win/activex/JuceActiveXObject.h"

#include "win/activex/ComModule.h"
#include "win/activex/VariantConversions.h"
#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/Log.h"
#include "diagnostics/MyFileLogger.h"
#include "win/hosting/GuiRuntime.h"

namespace
{
int activeHolderCount = 0;
}

JuceActiveXObject::JuceActiveXObject()
{
    ComModule::objectCreated();
}

JuceActiveXObject::~JuceActiveXObject()
{
    HY_SCOPE_TRACE;
    deleteHolderComp();
    ComModule::objectDestroyed();
}

int JuceActiveXObject::getActiveHolderCount() noexcept
{
    return activeHolderCount;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::QueryInterface (REFIID riid, void** out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = nullptr;

    if (riid == IID_IUnknown || riid == IID_IDispatch)
        *out = static_cast<IDispatch*> (this);
    else if (riid == IID_IObjectWithSite)
        *out = static_cast<IObjectWithSite*> (this);
    else if (riid == IID_IObjectSafety)
        *out = static_cast<IObjectSafety*> (this);
    else if (riid == IID_IOleInPlaceObject || riid == IID_IOleWindow)
        *out = static_cast<IOleInPlaceObject*> (this);
    else if (riid == IID_IPersistPropertyBag)
        *out = static_cast<IPersistPropertyBag*> (this);
    else
        return E_NOINTERFACE;

    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE JuceActiveXObject::AddRef()
{
    HY_SCOPE_TRACE;
    return ++referenceCount;
}

ULONG STDMETHODCALLTYPE JuceActiveXObject::Release()
{
    HY_SCOPE_TRACE;
    const auto count = --referenceCount;

    if (count == 0)
        delete this;

    return count;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::GetTypeInfoCount (UINT*)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::GetTypeInfo (UINT, LCID, ITypeInfo**)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::GetIDsOfNames (REFIID, LPOLESTR* namesToMap, UINT count, LCID, DISPID* ids)
{
    return names.GetIDsOfNames (namesToMap, count, ids);
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::Invoke (DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters,
                                                     VARIANT* result, EXCEPINFO*, UINT*)
{
    HY_SCOPE_TRACE;

    if (holder == nullptr)
        return DISP_E_MEMBERNOTFOUND;

    return names.dispatchInvoke (holder->getObject(), id, flags, parameters, result);
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::SetSite (IUnknown* newSite)
{
    HY_SCOPE_TRACE;

    if (newSite != nullptr)
    {
        if (newSite == site)
            return S_OK;

        newSite->AddRef();

        if (site != nullptr)
            site->Release();

        site = newSite;

        IOleInPlaceSite* inPlaceSite = nullptr;

        if (SUCCEEDED (site->QueryInterface (IID_IOleInPlaceSite, reinterpret_cast<void**> (&inPlaceSite))) &&
            inPlaceSite != nullptr)
        {
            createHolderComp();
            holder->setWindow (inPlaceSite);
            inPlaceSite->Release();
        }

        return S_OK;
    }

    if (site != nullptr)
    {
        HY_LOG_TRACE ("releasing existing site...");
        deleteHolderComp();
        std::exchange (site, nullptr)->Release();
    }

    return S_OK;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::GetSite (REFIID riid, void** out)
{
    HY_SCOPE_TRACE;

    if (out == nullptr)
        return E_POINTER;

    *out = nullptr;

    if (site == nullptr)
        return E_FAIL;

    return site->QueryInterface (riid, out);
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::GetInterfaceSafetyOptions (REFIID, DWORD* supported, DWORD* enabled)
{
    if (supported == nullptr || enabled == nullptr)
        return E_POINTER;

    *supported = *enabled = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::SetInterfaceSafetyOptions (REFIID, DWORD, DWORD)
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::GetWindow (HWND* window)
{
    HY_SCOPE_TRACE;

    if (window == nullptr)
        return E_POINTER;

    if (holder == nullptr)
        return E_NOTIMPL;

    auto* peer = holder->getPeer();
    *window = peer != nullptr ? static_cast<HWND> (peer->getNativeHandle()) : nullptr;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::ContextSensitiveHelp (BOOL)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::InPlaceDeactivate()
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::UIDeactivate()
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::SetObjectRects (LPCRECT position, LPCRECT)
{
    HY_SCOPE_TRACE;

    if (holder != nullptr && position != nullptr)
    {
        holder->setBounds (position->left, position->top, position->right - position->left,
                           position->bottom - position->top);
        holder->repaint();
    }

    return S_OK;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::ReactivateAndUndo()
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::GetClassID (CLSID*)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::InitNew()
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::Load (IPropertyBag* bag, IErrorLog* log)
{
    VARIANT value;
    VariantInit (&value);
    bool read = false;

    if (bag != nullptr)
        read = SUCCEEDED (bag->Read (L"L", &value, log));

    if (read)
        LoggerRegistry::getInstance()->addLogger (
            std::make_unique<MyFileLogger> ("webplugin", MyFileLogger::defaultMaximumPendingBytes,
                                            MyFileLogger::pluginFlushIntervalMs),
            LoggerRegistry::defaultMask);

    const auto text = read ? varFromVariant (value).toString() : juce::String();
    VariantClear (&value);

    HY_LOG_TRACE ("EMBED Params: " + text);
    embedParameter = text;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::Save (IPropertyBag*, BOOL, BOOL)
{
    return S_OK;
}

void JuceActiveXObject::createHolderComp()
{
    HY_SCOPE_TRACE;

    if (activeHolderCount++ == 0)
    {
        HY_LOG_TRACE ("initialiseJuce_GUI()");
        GuiRuntime::startOnce();
    }

    if (holder == nullptr)
    {
        holder = std::make_unique<AXBrowserPluginHolderComponent> (embedParameter);
        HY_LOG_TRACE ("attach new holder " + juce::String (activeHolderCount));
    }
}

void JuceActiveXObject::deleteHolderComp()
{
    HY_SCOPE_TRACE;
    holder.reset();

    if (activeHolderCount > 0)
        --activeHolderCount;

    HY_LOG_TRACE ("remove holder " + juce::String (activeHolderCount));
}
