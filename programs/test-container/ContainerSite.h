#pragma once

#include "ComSupport.h"
#include "InterfaceStubs.h"

#include "win/system/ComObject.h"

#include <servprov.h>

#include <vector>

/*  The container's side of the control, as Internet Explorer presents it: the site (client site,
    in-place site with a real window, and a service provider that hands out the browser object), the
    browser object with its page address and document, the document's window and the window's
    navigator with the user agent, and the property bag of the element's <param> children. The
    client site's container is the document that holds the element: the page's own, or the
    innermost frame's when the element is inside frames (each frame a document with its own address).
    All on the container's apartment thread.
*/

/** The navigator: only userAgent. */
class Navigator : public ComObject<ComInterface<IOmNavigatorStub, IID_IDispatch>>
{
public:
    explicit Navigator (std::wstring agent);
    HRESULT STDMETHODCALLTYPE get_userAgent (BSTR* out) override;

private:
    std::wstring userAgent;
};

/** The document's window: only clientInformation (the navigator). */
class DocumentWindow : public ComObject<ComInterface<IHTMLWindow2Stub, IID_IDispatch, IID_IHTMLWindow2>>
{
public:
    explicit DocumentWindow (const std::wstring& userAgent);
    ~DocumentWindow() override;
    HRESULT STDMETHODCALLTYPE get_clientInformation (IOmNavigator** out) override;

private:
    Navigator* navigator;
};

/** A document (a page's or a frame's): URL, parentWindow, and the container the element's site names. */
class Document
    : public ComObject<ComInterface<IHTMLDocument2Stub, IID_IDispatch, IID_IHTMLDocument, IID_IHTMLDocument2>,
                       ComInterface<IOleContainer, IID_IOleContainer, IID_IParseDisplayName>>
{
public:
    Document (std::wstring address, const std::wstring& userAgent);
    ~Document() override;
    HRESULT STDMETHODCALLTYPE get_URL (BSTR* out) override;
    HRESULT STDMETHODCALLTYPE get_parentWindow (IHTMLWindow2** out) override;

    // IOleContainer
    HRESULT STDMETHODCALLTYPE ParseDisplayName (IBindCtx*, LPOLESTR, ULONG*, IMoniker**) override;
    HRESULT STDMETHODCALLTYPE EnumObjects (DWORD, IEnumUnknown**) override;
    HRESULT STDMETHODCALLTYPE LockContainer (BOOL) override;

private:
    std::wstring address;
    DocumentWindow* window;
};

/** The browser object: LocationURL (the top-level page's address) and Document (the top-level page's). */
class Browser
    : public ComObject<
          ComInterface<IWebBrowser2Stub, IID_IDispatch, IID_IWebBrowser, IID_IWebBrowserApp, IID_IWebBrowser2>>
{
public:
    Browser (std::wstring pageAddress, const std::wstring& userAgent);
    ~Browser() override;
    HRESULT STDMETHODCALLTYPE get_LocationURL (BSTR* out) override;
    HRESULT STDMETHODCALLTYPE get_Document (IDispatch** out) override;

    Document* getDocument() const noexcept
    {
        return document;
    }

    const std::wstring& getUserAgent() const noexcept
    {
        return userAgent;
    }

private:
    std::wstring location, userAgent;
    Document* document;
};

/** The element's <param> children, read by name. */
class PropertyBag : public ComObject<ComInterface<IPropertyBag, IID_IPropertyBag>>
{
public:
    explicit PropertyBag (std::vector<std::pair<std::wstring, std::wstring>> parameters);
    HRESULT STDMETHODCALLTYPE Read (LPCOLESTR name, VARIANT* value, IErrorLog*) override;
    HRESULT STDMETHODCALLTYPE Write (LPCOLESTR, VARIANT*) override;

private:
    std::vector<std::pair<std::wstring, std::wstring>> parameters;
};

/** The control's site. Its container is the document holding the element: the browser's page, or with
    frame addresses (outermost first) the innermost frame's document.
*/
class ContainerSite : public ComObject<ComInterface<IOleClientSite, IID_IOleClientSite>,
                                       ComInterface<IOleInPlaceSiteStub, IID_IOleWindow, IID_IOleInPlaceSite>,
                                       ComInterface<IServiceProvider, IID_IServiceProvider>>
{
public:
    ContainerSite (HWND window, Browser* browser, const std::vector<std::wstring>& frames = {});
    ~ContainerSite() override;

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
    HWND window;
    Browser* browser;
    Document* container; // the element's document, one reference
    bool activatedInPlace = false;
};
