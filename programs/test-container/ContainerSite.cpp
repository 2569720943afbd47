/*
 * Plays the browser side that an embedded control sees: a site, the document containing it, that
 * document's window and navigator, and the browser itself. From the site, a control reaches the
 * document through GetContainer and the browser through QueryService; the document leads on to the
 * window and its user agent. Each owner holds a reference on the next object and releases it in
 * its destructor, while getters add one for the caller. PropertyBag stands apart and serves the
 * control's parameters by name.
 */
#include "ContainerSite.h"

#include <shlguid.h>

Navigator::Navigator (std::wstring agent)
    : userAgent (std::move (agent))
{
}

HRESULT STDMETHODCALLTYPE Navigator::get_userAgent (BSTR* out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = allocText (userAgent);
    return S_OK;
}

// The new navigator's first reference belongs to this window and is released in the destructor.
DocumentWindow::DocumentWindow (const std::wstring& userAgent)
    : navigator (new Navigator (userAgent))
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

    // The caller owns this extra reference, so the navigator can outlive the window.
    navigator->AddRef();
    *out = navigator;
    return S_OK;
}

Document::Document (std::wstring a, const std::wstring& userAgent)
    : address (std::move (a))
    , window (new DocumentWindow (userAgent))
{
}

HRESULT STDMETHODCALLTYPE Document::get_URL (BSTR* out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = allocText (address);
    return S_OK;
}

// Clearing the output first means a caller that ignores the error doesn't pick up a stray pointer.
HRESULT STDMETHODCALLTYPE Document::ParseDisplayName (IBindCtx*, LPOLESTR, ULONG*, IMoniker** out)
{
    if (out != nullptr)
        *out = nullptr;

    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE Document::EnumObjects (DWORD, IEnumUnknown** out)
{
    if (out != nullptr)
        *out = nullptr;

    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE Document::LockContainer (BOOL)
{
    // Locks are accepted but not counted; references alone decide how long the document lives.
    return S_OK;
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

// The document is built from the members, as pageAddress has already been moved from. Members
// initialise in declaration order, so location and userAgent must be declared before document.
Browser::Browser (std::wstring pageAddress, const std::wstring& agent)
    : location (std::move (pageAddress))
    , userAgent (agent)
    , document (new Document (location, userAgent))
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
    : parameters (std::move (p))
{
}

// The lookup is linear, so with duplicate names the first one wins. The type the caller asks for
// in the VARIANT is not looked at.
HRESULT STDMETHODCALLTYPE PropertyBag::Read (LPCOLESTR name, VARIANT* value, IErrorLog*)
{
    if (name == nullptr || value == nullptr)
        return E_POINTER;

    for (const auto& parameter : parameters)
    {
        if (_wcsicmp (parameter.first.c_str(), name) == 0) // HTML attribute names ignore case
        {
            // This frees whatever the VARIANT held, so the caller must pass an initialised one.
            // The caller then owns the new string.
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

// The browser must not be null, as it is used at once. The site takes its own references on the
// browser and its document.
ContainerSite::ContainerSite (HWND w, Browser* b, const std::vector<std::wstring>& frames)
    : window (w)
    , browser (b)
    , container (b->getDocument())
{
    browser->AddRef();
    container->AddRef();

    for (const auto& frame : frames) // each frame's document inside the one before
    {
        // Gives up the reference on the previous document before replacing it; for the first frame
        // that is the one taken above. With frames A and B, container goes from the page's
        // document to A, then B, so GetContainer answers with B, while the browser still returns
        // the page's document. With no frames both are the same.
        container->Release();
        container = new Document (frame, browser->getUserAgent());
    }
}

ContainerSite::~ContainerSite()
{
    container->Release();
    browser->Release();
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
    if (out == nullptr)
        return E_POINTER;

    container->AddRef();
    *out = container;
    return S_OK;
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

// S_OK is the permission to activate; S_FALSE would refuse it.
HRESULT STDMETHODCALLTYPE ContainerSite::CanInPlaceActivate()
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ContainerSite::OnInPlaceActivate()
{
    // Records that the control reported its activation; nothing else happens here.
    activatedInPlace = true;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ContainerSite::QueryService (REFGUID service, REFIID riid, void** out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = nullptr;

    // The service id selects the browser and riid the interface wanted on it. QueryInterface adds
    // the caller's reference on success; for other services the output stays null.
    if (service == SID_SWebBrowserApp)
        return browser->QueryInterface (riid, out);

    return E_NOINTERFACE;
}
