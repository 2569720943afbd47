/*
 * Creates a plug-in, makes it a child component and answers its questions about the page from COM
 * objects found through the control's in-place site. setWindow does the lookup: it replaces the
 * held browser and document references, then refreshes the user agent and parent window. The page
 * address is read from the document at each request, whereas the user agent is a stored copy. The
 * free functions at the end go the other way, from a plug-in to its holder through the parent
 * component.
 */
#include "win/activex/AXBrowserPluginHolderComponent.h"

#include "diagnostics/Log.h"

#include <servprov.h>
#include <shlguid.h>

namespace
{
/** Releases a COM pointer when it goes out of scope. */
template <typename Interface>
struct ComReleaser
{
    // Must be null when its address is passed as an out-parameter: a reference already held here
    // would be overwritten and never released.
    Interface* pointer = nullptr;

    ~ComReleaser()
    {
        if (pointer != nullptr)
            pointer->Release();
    }
};

juce::String stringOf (BSTR text)
{
    // A null BSTR is a valid empty string, so it gives empty text.
    return text != nullptr ? juce::String (text, SysStringLen (text)) : juce::String();
}
} // namespace

AXBrowserPluginHolderComponent::AXBrowserPluginHolderComponent (const juce::String& parameter)
    : embedParameter (parameter)
{
    HY_SCOPE_TRACE;
    setOpaque (true);
    setWantsKeyboardFocus (false);

    // May be null; the holder then stays usable without a plug-in, and the destructor and
    // getObject() check for that.
    plugin = createBrowserPlugin();
    HY_LOG_TRACE ("Creating browserPlugin()");

    if (plugin == nullptr)
    {
        HY_LOG_TRACE ("Unable to create browser plugin?");
        return;
    }

    addAndMakeVisible (plugin, 0);
    plugin->toFront (false);
    // Set before OnPluginCreated, so the plug-in can already ask about its page there. No site is
    // known yet, so both answers are still empty.
    plugin->setHostQueries (BrowserPluginComponent::HostKind::activeX, this);
    plugin->OnPluginCreated (embedParameter);
}

AXBrowserPluginHolderComponent::~AXBrowserPluginHolderComponent()
{
    HY_SCOPE_TRACE;
    // Releases the browser and document references, which this object owns.
    setWindow (nullptr);

    if (plugin != nullptr)
    {
        // The plug-in must drop its pointer to this holder before it is released, or it could call
        // a holder that is being destroyed.
        plugin->setHostQueries (BrowserPluginComponent::HostKind::activeX, nullptr);
        removeChildComponent (plugin);
        // The member is cleared before the release starts, so getPlugin() and getObject() no
        // longer hand out a plug-in that is going away.
        releaseBrowserPlugin (std::exchange (plugin, nullptr));
    }
}

void AXBrowserPluginHolderComponent::setWindow (IOleInPlaceSite* site)
{
    HY_SCOPE_TRACE;

    // The old references go first, since the queries below write straight into these members.
    if (browser != nullptr)
        std::exchange (browser, nullptr)->Release();

    if (document != nullptr)
        std::exchange (document, nullptr)->Release();

    HWND siteWindow = nullptr;

    if (site != nullptr)
    {
        if (FAILED (site->GetWindow (&siteWindow)))
            siteWindow = nullptr;

        ComReleaser<IServiceProvider> services;

        if (SUCCEEDED (site->QueryInterface (IID_IServiceProvider, reinterpret_cast<void**> (&services.pointer))) &&
            services.pointer != nullptr)
        {
            // On failure the member is reset to null, so a later Release never acts on whatever
            // the call left there.
            if (FAILED (services.pointer->QueryService (SID_SWebBrowserApp, IID_IWebBrowser2,
                                                        reinterpret_cast<void**> (&browser))))
                browser = nullptr;
        }

        // The page is the document holding the control: inside frames, the innermost frame's document.
        ComReleaser<IOleClientSite> clientSite;
        ComReleaser<IOleContainer> container;

        if (SUCCEEDED (site->QueryInterface (IID_IOleClientSite, reinterpret_cast<void**> (&clientSite.pointer))) &&
            clientSite.pointer != nullptr && SUCCEEDED (clientSite.pointer->GetContainer (&container.pointer)) &&
            container.pointer != nullptr)
        {
            if (FAILED (container.pointer->QueryInterface (IID_IHTMLDocument2, reinterpret_cast<void**> (&document))))
                document = nullptr;
        }

        if (document == nullptr)
            HY_LOG_TRACE ("the control's site names no document: the page has no address");
    }

    // Needs the new browser reference, so it runs after the lookup.
    readUserAgent();
    parentWindow = siteWindow;

    // The site is notified last, when the references, user agent and parent window already
    // describe it, in case it calls back.
    if (site != nullptr)
        site->OnInPlaceActivate();
}

void AXBrowserPluginHolderComponent::readUserAgent()
{
    // Each early return leaves userAgentText as it was, so text read from an earlier site outlives
    // setWindow (nullptr).
    if (browser == nullptr)
        return;

    ComReleaser<IDispatch> documentDispatch;

    if (FAILED (browser->get_Document (&documentDispatch.pointer)) || documentDispatch.pointer == nullptr)
        return;

    // This local hides the member of the same name: it is the browser object's own document, which
    // for a control in a frame differs from the one holding the control.
    ComReleaser<IHTMLDocument2> document;

    if (FAILED (documentDispatch.pointer->QueryInterface (IID_IHTMLDocument2,
                                                          reinterpret_cast<void**> (&document.pointer))) ||
        document.pointer == nullptr)
        return;

    ComReleaser<IHTMLWindow2> window;

    if (FAILED (document.pointer->get_parentWindow (&window.pointer)) || window.pointer == nullptr)
        return;

    ComReleaser<IOmNavigator> navigator;

    if (FAILED (window.pointer->get_clientInformation (&navigator.pointer)) || navigator.pointer == nullptr)
        return;

    BSTR agent = nullptr;

    if (SUCCEEDED (navigator.pointer->get_userAgent (&agent)) && agent != nullptr)
        userAgentText = stringOf (agent);

    // Frees the string on success and failure alike, as SysFreeString accepts null.
    SysFreeString (agent);
}

juce::String AXBrowserPluginHolderComponent::getBrowserURL()
{
    HY_SCOPE_TRACE;

    if (document == nullptr)
        return {};

    BSTR location = nullptr;
    juce::String url;

    // The address as the browser gives it: the plug-in core judges and unescapes it itself.
    if (SUCCEEDED (document->get_URL (&location)))
        url = stringOf (location);

    SysFreeString (location);
    return url;
}

juce::var AXBrowserPluginHolderComponent::getObject()
{
    return plugin != nullptr ? plugin->getJavascriptObject() : juce::var();
}

juce::String AXBrowserPluginHolderComponent::pageURL()
{
    return getBrowserURL();
}

juce::String AXBrowserPluginHolderComponent::userAgent()
{
    return userAgentText;
}

namespace
{
AXBrowserPluginHolderComponent* holderOf (BrowserPluginComponent* plugin)
{
    // Only the direct parent is examined, so a plug-in with no parent or held by another kind of
    // component gives null, and the callers below return empty text.
    return plugin != nullptr ? dynamic_cast<AXBrowserPluginHolderComponent*> (plugin->getParentComponent()) : nullptr;
}
} // namespace

juce::String getActiveXUserAgent (BrowserPluginComponent* plugin)
{
    HY_SCOPE_TRACE;
    auto* holder = holderOf (plugin);
    return holder != nullptr ? holder->getUserAgent() : juce::String();
}

juce::String getActiveXBrowserURL (BrowserPluginComponent* plugin)
{
    HY_SCOPE_TRACE;
    auto* holder = holderOf (plugin);
    return holder != nullptr ? holder->getBrowserURL() : juce::String();
}
