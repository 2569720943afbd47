#include "ContainerSite.h"

#include <shlguid.h>

Navigator::Navigator (std::wstring agent)
    : SingleInterfaceObject ({ IID_IDispatch })
    , userAgent (std::move (agent))
{
}

HRESULT STDMETHODCALLTYPE Navigator::get_userAgent (BSTR* out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = allocText (userAgent);
    return S_OK;
}

DocumentWindow::DocumentWindow (const std::wstring& userAgent)
    : SingleInterfaceObject ({ IID_IDispatch, IID_IHTMLWindow2 })
    , navigator (new Navigator (userAgent))
{
}

DocumentWindow::~DocumentWindow()
{
    navigator->Release();
}

HRESULT STDMETHODCALLTYPE DocumentWindow::get_clientInformation (IOmNavigator** out)
{
    if (out == nullptr)
        return E_POINTER;

    navigator->AddRef();
    *out = navigator;
    return S_OK;
}

Document::Document (const std::wstring& userAgent)
    : SingleInterfaceObject ({ IID_IDispatch, IID_IHTMLDocument, IID_IHTMLDocument2 })
    , window (new DocumentWindow (userAgent))
{
}

Document::~Document()
{
    window->Release();
}

HRESULT STDMETHODCALLTYPE Document::get_parentWindow (IHTMLWindow2** out)
{
    if (out == nullptr)
        return E_POINTER;

    window->AddRef();
    *out = window;
    return S_OK;
}

Browser::Browser (std::wstring pageAddress, const std::wstring& userAgent)
    : SingleInterfaceObject ({ IID_IDispatch, IID_IWebBrowser, IID_IWebBrowserApp, IID_IWebBrowser2 })
    , location (std::move (pageAddress))
    , document (new Document (userAgent))
{
}

Browser::~Browser()
{
    document->Release();
}

HRESULT STDMETHODCALLTYPE Browser::get_LocationURL (BSTR* out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = allocText (location);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Browser::get_Document (IDispatch** out)
{
    if (out == nullptr)
        return E_POINTER;

    document->AddRef();
    *out = document;
    return S_OK;
}

PropertyBag::PropertyBag (std::vector<std::pair<std::wstring, std::wstring>> p)
    : SingleInterfaceObject ({ IID_IPropertyBag })
    , parameters (std::move (p))
{
}

HRESULT STDMETHODCALLTYPE PropertyBag::Read (LPCOLESTR name, VARIANT* value, IErrorLog*)
{
    if (name == nullptr || value == nullptr)
        return E_POINTER;

    for (const auto& parameter : parameters)
    {
        if (_wcsicmp (parameter.first.c_str(), name) == 0) // HTML attribute names ignore case
        {
            VariantClear (value);
            value->vt = VT_BSTR; // as Internet Explorer hands <param> values over: text
            value->bstrVal = allocText (parameter.second);
            return S_OK;
        }
    }

    return E_INVALIDARG; // what a property bag answers for a property it lacks
}

HRESULT STDMETHODCALLTYPE PropertyBag::Write (LPCOLESTR, VARIANT*)
{
    return E_NOTIMPL;
}

ContainerSite::ContainerSite (HWND w, Browser* b)
    : window (w)
    , browser (b)
{
    browser->AddRef();
}

ContainerSite::~ContainerSite()
{
    browser->Release();
}

HRESULT STDMETHODCALLTYPE ContainerSite::QueryInterface (REFIID riid, void** out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = nullptr;

    if (riid == IID_IUnknown || riid == IID_IOleClientSite)
        *out = static_cast<IOleClientSite*> (this);
    else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceSite)
        *out = static_cast<IOleInPlaceSite*> (this);
    else if (riid == IID_IServiceProvider)
        *out = static_cast<IServiceProvider*> (this);
    else
        return E_NOINTERFACE;

    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE ContainerSite::AddRef()
{
    return ++referenceCount;
}

ULONG STDMETHODCALLTYPE ContainerSite::Release()
{
    const auto count = --referenceCount;

    if (count == 0)
        delete this;

    return count;
}

HRESULT STDMETHODCALLTYPE ContainerSite::SaveObject()
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ContainerSite::GetMoniker (DWORD, DWORD, IMoniker** out)
{
    if (out != nullptr)
        *out = nullptr;

    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ContainerSite::GetContainer (IOleContainer** out)
{
    if (out != nullptr)
        *out = nullptr;

    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE ContainerSite::ShowObject()
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ContainerSite::OnShowWindow (BOOL)
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ContainerSite::RequestNewObjectLayout()
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ContainerSite::GetWindow (HWND* out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = window;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ContainerSite::CanInPlaceActivate()
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ContainerSite::OnInPlaceActivate()
{
    activatedInPlace = true;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ContainerSite::QueryService (REFGUID service, REFIID riid, void** out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = nullptr;

    if (service == SID_SWebBrowserApp)
        return browser->QueryInterface (riid, out);

    return E_NOINTERFACE;
}
