/*
 * Runs the browser's side of an embedded control: it stores the embed parameter, follows the site,
 * and forwards script calls, rectangles and window queries to the holder. setSite drives the
 * holder's life: a site with IOleInPlaceSite creates it or gives the existing one a new window,
 * and a null site destroys it. The embed parameter is passed to the holder only at its
 * construction, so Load has to come before SetSite for the holder to receive it. Holder, site and
 * name pool belong to the object, while the holder count is shared by the whole process.
 */
#include "win/activex/JuceActiveXObject.h"

#include "win/activex/VariantConversions.h"
#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/Log.h"
#include "diagnostics/MyFileLogger.h"
#include "win/hosting/GuiRuntime.h"

#include <atomic>

namespace
{
// Changed only when a holder is really made or destroyed: a second createHolderComp() in a row
// leaves it as it is.
std::atomic<int> activeHolderCount { 0 };

constexpr DWORD supportedSafetyOptions = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
} // namespace

JuceActiveXObject::~JuceActiveXObject()
{
    // A destructor is noexcept by default, so an exception that got out of here would end the
    // browser's process.
    try
    {
        HY_SCOPE_TRACE;
        setSite (nullptr); // a browser that never called SetSite(NULL) gets its site's reference back too
    }
    catch (...)
    {
        // Nothing may leave a Release: the site may stay referenced, the library goes on.
    }
}

bool JuceActiveXObject::hasInterface (REFIID riid)
{
    IUnknown* answered = nullptr;

    if (FAILED (QueryInterface (riid, reinterpret_cast<void**> (&answered))))
        return false;

    // QueryInterface added a reference for its answer; the test must give it back, or the control
    // would never be destroyed.
    answered->Release();
    return true;
}

int JuceActiveXObject::getActiveHolderCount() noexcept
{
    return activeHolderCount.load();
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
    return comEntry ([&] { return names.GetIDsOfNames (namesToMap, count, ids); });
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::Invoke (DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters,
                                                     VARIANT* result, EXCEPINFO*, UINT*)
{
    return comEntry (
        [&]
        {
            HY_SCOPE_TRACE;

            if (holder == nullptr)
                return DISP_E_MEMBERNOTFOUND;

            return names.dispatchInvoke (holder->getObject(), id, flags, parameters, result);
        });
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::SetSite (IUnknown* newSite)
{
    return comEntry ([&] { return setSite (newSite); });
}

HRESULT JuceActiveXObject::setSite (IUnknown* newSite)
{
    HY_SCOPE_TRACE;

    if (newSite != nullptr)
    {
        // The same site again changes nothing: no second reference is taken, and the holder keeps
        // its window.
        if (newSite == site)
            return S_OK;

        // Referenced before the old site is released, since that release could otherwise destroy a
        // new site that only the old one keeps alive.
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
        // The holder was given the in-place site, so it goes while the site is still referenced.
        deleteHolderComp();
        // The member is null before Release runs, so a call that comes back in meanwhile finds no
        // site.
        std::exchange (site, nullptr)->Release();
    }

    return S_OK;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::GetSite (REFIID riid, void** out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = nullptr;

    if (site == nullptr)
        return E_FAIL;

    return site->QueryInterface (riid, out);
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::GetInterfaceSafetyOptions (REFIID riid, DWORD* supported, DWORD* enabled)
{
    if (supported == nullptr || enabled == nullptr)
        return E_POINTER;

    *supported = *enabled = 0;

    if (! hasInterface (riid))
        return E_NOINTERFACE;

    *supported = *enabled = supportedSafetyOptions;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::SetInterfaceSafetyOptions (REFIID riid, DWORD mask, DWORD)
{
    if (! hasInterface (riid))
        return E_NOINTERFACE;

    // Safe for untrusted callers and data is what the control always is; any other option it cannot give.
    return (mask & ~supportedSafetyOptions) == 0 ? S_OK : E_FAIL;
}

HRESULT STDMETHODCALLTYPE JuceActiveXObject::GetWindow (HWND* window)
{
    if (window == nullptr)
        return E_POINTER;

    // Having no holder is an error, but a holder without a peer gives S_OK and a null window.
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
    return comEntry (
        [&]
        {
            HY_SCOPE_TRACE;

            if (holder != nullptr && position != nullptr)
            {
                // A RECT holds edges while setBounds takes a size: left 10, top 20, right 110,
                // bottom 70 gives 10, 20, 100, 50.
                holder->setBounds (position->left, position->top, position->right - position->left,
                                   position->bottom - position->top);
                holder->repaint();
            }

            return S_OK;
        });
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
    return comEntry ([&] { return load (bag, log); });
}

HRESULT JuceActiveXObject::load (IPropertyBag* bag, IErrorLog* log)
{
    VARIANT value;
    VariantInit (&value);
    bool read = false;

    if (bag != nullptr)
        read = SUCCEEDED (bag->Read (L"L", &value, log));

    // Added before the trace below, so that the new logger can receive it; a bag without the
    // parameter adds no logger.
    if (read)
        LoggerRegistry::getInstance()->addLogger (
            std::make_unique<MyFileLogger> ("webplugin", MyFileLogger::defaultMaximumPendingBytes,
                                            MyFileLogger::pluginFlushIntervalMs),
            LoggerRegistry::defaultMask);

    // The text is taken before VariantClear frees the value. A value that is not a string converts
    // too: a VT_I4 of 5 becomes "5".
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

    // Every control asks: the start is one-time and safe when tabs create their first controls at once.
    GuiRuntime::startOnOwnThread();

    if (holder == nullptr)
    {
        // Counted only after construction succeeds: if it throws, holder stays null and the count
        // is unchanged.
        holder = std::make_unique<AXBrowserPluginHolderComponent> (embedParameter);
        const auto count = ++activeHolderCount;
        HY_LOG_TRACE ("attach new holder " + juce::String (count));
    }
}

void JuceActiveXObject::deleteHolderComp()
{
    HY_SCOPE_TRACE;

    if (holder == nullptr)
        return;

    holder.reset();
    const auto count = --activeHolderCount;
    HY_LOG_TRACE ("remove holder " + juce::String (count));
}
