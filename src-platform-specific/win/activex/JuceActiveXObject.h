#pragma once

#include <windows.h>
#include <objsafe.h>
#include <ocidl.h>
#include <oleidl.h>

#include <memory>

#include "win/activex/AXBrowserPluginHolderComponent.h"
#include "win/activex/DispatchNamePool.h"

/** One embedded plug-in under Internet Explorer: the COM control the class factory makes.

    The browser hands it the embed parameters (IPersistPropertyBag::Load), its site (IObjectWithSite),
    its rectangle (IOleInPlaceObject) and page script (IDispatch). A site with IOleInPlaceSite gets a
    holder, which owns the plug-in object; SetSite(nullptr) destroys it. Without a holder every script
    call gives DISP_E_MEMBERNOTFOUND.

    All calls arrive on the apartment thread that created the object: the reference count, the holder
    and the process-wide holder count are used without locks. Caller errors (null output pointers)
    give E_POINTER, never a crash.
*/
class JuceActiveXObject : public IDispatch,
                          public IObjectWithSite,
                          public IObjectSafety,
                          public IOleInPlaceObject,
                          public IPersistPropertyBag
{
public:
    JuceActiveXObject();
    virtual ~JuceActiveXObject();

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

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
    IUnknown* site = nullptr;
    ULONG referenceCount = 0;
    std::unique_ptr<AXBrowserPluginHolderComponent> holder;
    DispatchNamePool names;
    juce::String embedParameter;

    JUCE_DECLARE_NON_COPYABLE (JuceActiveXObject)
};
