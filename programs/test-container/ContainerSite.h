#pragma once

#include "ComSupport.h"
#include "InterfaceStubs.h"

#include <servprov.h>

#include <initializer_list>
#include <vector>

/*  The container's side of the control, as Internet Explorer presents it: the site (client site,
    in-place site with a real window, and a service provider that hands out the browser object), the
    browser object with its page address and document, the document's window and the window's
    navigator with the user agent, and the property bag of the element's <param> children.
    All on the container's apartment thread.
*/

/** A COM object answering QueryInterface for IUnknown and the given interface ids with itself. */
template <typename Interface>
class SingleInterfaceObject : public Interface
{
public:
    explicit SingleInterfaceObject (std::initializer_list<IID> ids)
        : interfaceIds (ids)
    {
    }
    virtual ~SingleInterfaceObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID riid, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;

        *out = nullptr;

        for (const auto& id : interfaceIds)
            if (riid == id || riid == IID_IUnknown)
                *out = static_cast<Interface*> (this);

        if (*out == nullptr)
            return E_NOINTERFACE;

        this->AddRef();
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return ++referenceCount;
    }

    ULONG STDMETHODCALLTYPE Release() override
    {
        const auto count = --referenceCount;

        if (count == 0)
            delete this;

        return count;
    }

private:
    ULONG referenceCount = 1; // the creator's
    std::vector<IID> interfaceIds;
};

/** The navigator: only userAgent. */
class Navigator : public SingleInterfaceObject<IOmNavigatorStub>
{
public:
    explicit Navigator (std::wstring agent);
    HRESULT STDMETHODCALLTYPE get_userAgent (BSTR* out) override;

private:
    std::wstring userAgent;
};

/** The document's window: only clientInformation (the navigator). */
class DocumentWindow : public SingleInterfaceObject<IHTMLWindow2Stub>
{
public:
    explicit DocumentWindow (const std::wstring& userAgent);
    ~DocumentWindow() override;
    HRESULT STDMETHODCALLTYPE get_clientInformation (IOmNavigator** out) override;

private:
    Navigator* navigator;
};

/** The document: only parentWindow. */
class Document : public SingleInterfaceObject<IHTMLDocument2Stub>
{
public:
    explicit Document (const std::wstring& userAgent);
    ~Document() override;
    HRESULT STDMETHODCALLTYPE get_parentWindow (IHTMLWindow2** out) override;

private:
    DocumentWindow* window;
};

/** The browser object: LocationURL (the page address) and Document. */
class Browser : public SingleInterfaceObject<IWebBrowser2Stub>
{
public:
    Browser (std::wstring pageAddress, const std::wstring& userAgent);
    ~Browser() override;
    HRESULT STDMETHODCALLTYPE get_LocationURL (BSTR* out) override;
    HRESULT STDMETHODCALLTYPE get_Document (IDispatch** out) override;

private:
    std::wstring location;
    Document* document;
};

/** The element's <param> children, read by name. */
class PropertyBag : public SingleInterfaceObject<IPropertyBag>
{
public:
    explicit PropertyBag (std::vector<std::pair<std::wstring, std::wstring>> parameters);
    HRESULT STDMETHODCALLTYPE Read (LPCOLESTR name, VARIANT* value, IErrorLog*) override;
    HRESULT STDMETHODCALLTYPE Write (LPCOLESTR, VARIANT*) override;

private:
    std::vector<std::pair<std::wstring, std::wstring>> parameters;
};

/** The control's site. */
class ContainerSite : public IOleClientSite, public IOleInPlaceSiteStub, public IServiceProvider
{
public:
    ContainerSite (HWND window, Browser* browser);
    virtual ~ContainerSite();

    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IOleClientSite
    HRESULT STDMETHODCALLTYPE SaveObject() override;
    HRESULT STDMETHODCALLTYPE GetMoniker (DWORD, DWORD, IMoniker**) override;
    HRESULT STDMETHODCALLTYPE GetContainer (IOleContainer**) override;
    HRESULT STDMETHODCALLTYPE ShowObject() override;
    HRESULT STDMETHODCALLTYPE OnShowWindow (BOOL) override;
    HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override;

    // IOleInPlaceSite
    HRESULT STDMETHODCALLTYPE GetWindow (HWND* out) override;
    HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override;
    HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override;

    // IServiceProvider
    HRESULT STDMETHODCALLTYPE QueryService (REFGUID service, REFIID riid, void** out) override;

    bool wasActivatedInPlace() const noexcept
    {
        return activatedInPlace;
    }

private:
    ULONG referenceCount = 1; // the creator's
    HWND window;
    Browser* browser;
    bool activatedInPlace = false;
};
