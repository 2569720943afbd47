#pragma once

#include <windows.h>
#include <exdisp.h>
#include <mshtml.h>
#include <ocidl.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "core/BrowserPluginComponent.h"

/** The component that holds one plug-in object for an ActiveX control, as the NPAPI holder does for
    an NPAPI instance, and answers the plug-in's questions about its page: the page address is the
    address of the document that holds the control (the client site's container), which inside a
    frame, or a frame in a frame, is the frame's own document and not the top-level page; the user
    agent comes from the browser object of the control's site.

    It is never given a native window: the control has no visible user interface, and script reaches
    the plug-in only through IDispatch. Lives on the control's apartment thread. A site without the
    browser object, a document or a navigator leaves the user agent empty; a site without a container
    document leaves the page address empty (the whitelist refuses an empty address).
*/
class AXBrowserPluginHolderComponent : public juce::Component, private BrowserHostQueries
{
public:
    explicit AXBrowserPluginHolderComponent (const juce::String& embedParameter);
    ~AXBrowserPluginHolderComponent() override;

    /** Re-reads the browser object, the container document, the user agent and the parent window
        from an in-place site, or forgets the browser object and document with nullptr.
    */
    void setWindow (IOleInPlaceSite* site);

    /** The URL of the document holding the control as the browser gives it, or empty text without one. */
    juce::String getBrowserURL();

    const juce::String& getUserAgent() const noexcept
    {
        return userAgentText;
    }

    /** The plug-in's script object, or void without a plug-in. */
    juce::var getObject();

    BrowserPluginComponent* getPlugin() const noexcept
    {
        return plugin;
    }

    HWND getParentWindow() const noexcept
    {
        return parentWindow;
    }

private:
    juce::String pageURL() override;
    juce::String userAgent() override;

    void readUserAgent();

    BrowserPluginComponent* plugin = nullptr;
    HWND parentWindow = nullptr;
    IWebBrowser2* browser = nullptr;
    IHTMLDocument2* document = nullptr; // the document holding the control
    const juce::String embedParameter;
    juce::String userAgentText;

    JUCE_DECLARE_NON_COPYABLE (AXBrowserPluginHolderComponent)
};

/** The browser's user agent, when the plug-in is held by an ActiveX holder; else empty text. */
juce::String getActiveXUserAgent (BrowserPluginComponent* plugin);

/** The page address (the URL of the document holding the control, as the browser gives it), when the
    plug-in is held by an ActiveX holder; else empty text.
*/
juce::String getActiveXBrowserURL (BrowserPluginComponent* plugin);
