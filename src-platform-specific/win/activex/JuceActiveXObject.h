#pragma once

#include <windows.h>
#include <objsafe.h>
#include <ocidl.h>
#include <oleidl.h>

#include <memory>

#include "win/activex/AXBrowserPluginHolderComponent.h"
#include "win/activex/DispatchNamePool.h"
#include "win/system/ComObject.h"

/** One embedded plug-in under Internet Explorer: the COM control the class factory makes.

    The browser hands it the embed parameters (IPersistPropertyBag::Load), its site (IObjectWithSite),
    its rectangle (IOleInPlaceObject) and page script (IDispatch). A site with IOleInPlaceSite gets a
    holder, which owns the plug-in object; SetSite(nullptr) destroys it. Without a holder every script
    call gives DISP_E_MEMBERNOTFOUND.

    Its safety options are both (safe for untrusted callers and data) for every interface it has;
    options it does not support cannot be set. The last Release gives back the site too, if the
    browser never called SetSite(NULL).

    All calls arrive on the apartment thread that created the object, but the controls of different
    tabs live on different threads: the process-wide holder count is atomic. Caller errors (null
    output pointers) give E_POINTER, never a crash; nothing thrown inside leaves an interface method
    (E_OUTOFMEMORY for a failed allocation, else E_UNEXPECTED).
*/
class JuceActiveXObject
    : public ComObject<ComInterface<IDispatch, IID_IDispatch>, ComInterface<IObjectWithSite, IID_IObjectWithSite>,
                       ComInterface<IObjectSafety, IID_IObjectSafety>,
                       ComInterface<IOleInPlaceObject, IID_IOleInPlaceObject, IID_IOleWindow>,
                       ComInterface<IPersistPropertyBag, IID_IPersistPropertyBag>>
{
public:
    JuceActiveXObject() = default;
    ~JuceActiveXObject() override;

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount (UINT*) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo (UINT, LCID, ITypeInfo**) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke (DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                                      EXCEPINFO*, UINT*) override;

    // IObjectWithSite
    HRESULT STDMETHODCALLTYPE SetSite (IUnknown* site) override;
    HRESULT STDMETHODCALLTYPE GetSite (REFIID riid, void** out) override;

    // IObjectSafety
    HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions (REFIID, DWORD* supported, DWORD* enabled) override;
    HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions (REFIID, DWORD, DWORD) override;

    // IOleInPlaceObject (and IOleWindow)
    HRESULT STDMETHODCALLTYPE GetWindow (HWND* window) override;
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp (BOOL) override;
    HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override;
    HRESULT STDMETHODCALLTYPE UIDeactivate() override;
    HRESULT STDMETHODCALLTYPE SetObjectRects (LPCRECT position, LPCRECT clip) override;
    HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override;

    // IPersistPropertyBag
    HRESULT STDMETHODCALLTYPE GetClassID (CLSID*) override;
    HRESULT STDMETHODCALLTYPE InitNew() override;
    HRESULT STDMETHODCALLTYPE Load (IPropertyBag* bag, IErrorLog* log) override;
    HRESULT STDMETHODCALLTYPE Save (IPropertyBag*, BOOL, BOOL) override;

    void createHolderComp();
    void deleteHolderComp();

    AXBrowserPluginHolderComponent* getHolder() const noexcept
    {
        return holder.get();
    }

    const juce::String& getEmbedParameter() const noexcept
    {
        return embedParameter;
    }

    /** The number of createHolderComp() calls not yet matched by deleteHolderComp() (never below 0). */
    static int getActiveHolderCount() noexcept;

private:
    HRESULT setSite (IUnknown* site);
    bool hasInterface (REFIID riid);
    HRESULT load (IPropertyBag* bag, IErrorLog* log);

    IUnknown* site = nullptr;
    std::unique_ptr<AXBrowserPluginHolderComponent> holder;
    DispatchNamePool names;
    juce::String embedParameter;

    JUCE_DECLARE_NON_COPYABLE (JuceActiveXObject)
};
