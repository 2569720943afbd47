#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "core/BrowserHostQueries.h"

/** The component a host places in the browser's window for one embedded plug-in.

    The host creates it with createBrowserPlugin(), drives it through the four entry operations and
    hands it back with releaseBrowserPlugin(). The plug-in never talks to a browser itself: it asks
    its host through getRawBrowserURL(), getBrowserURL() and getUserAgent(), which the hosts answer by
    registering a BrowserHostQueries object. The ActiveX host's answer is preferred, then the NPAPI host's.

    Neither free function throws into the host: createBrowserPlugin() gives nullptr when the plug-in
    cannot be made (the holder then stays empty), and releaseBrowserPlugin() ignores nullptr and any
    pointer it did not make.
*/
class BrowserPluginComponent : public juce::Component
{
public:
    /** The two kinds of host that can answer the page queries, in the order they are asked. */
    enum class HostKind
    {
        activeX,
        npapi
    };

    BrowserPluginComponent();
    ~BrowserPluginComponent() override;

    /** The plug-in's script object, which the host wraps for the browser. */
    virtual juce::var getJavascriptObject() = 0;

    /** The holder's browser window changed. */
    virtual void OnPluginReady() = 0;

    /** The holder has just created the plug-in; the text is the instance's embed parameter. */
    virtual void OnPluginCreated (const juce::String& embedParameter) = 0;

    /** Takes the plug-in out of service while the host still owns it. */
    virtual void OnDeactivate() = 0;

    /** The browser's user agent: the ActiveX host's answer if it has one, else the NPAPI host's. */
    juce::String getUserAgent();

    /** The embedding page's address as the browser gave it (still escaped): the ActiveX host's answer
        if it has one, else the NPAPI host's; empty text when neither can tell. The whitelist judges this.
    */
    juce::String getRawBrowserURL();

    /** getRawBrowserURL() with its path, query and fragment unescaped and its scheme and authority as
        the browser gave them (BrowserHostQueries::unescapeAfterAuthority): the address the log lines and
        the requests to the runtime carry, whose host is the one the whitelist judged.
    */
    juce::String getBrowserURL();

    /** Registers (or, with nullptr, removes) the object that answers the page queries for one kind of
        host. It is not owned and must stay alive while registered; the holders register it right
        after createBrowserPlugin() and remove it before releaseBrowserPlugin().
    */
    void setHostQueries (HostKind kind, BrowserHostQueries* queries) noexcept;

private:
    BrowserHostQueries* activeXQueries = nullptr;
    BrowserHostQueries* npapiQueries = nullptr;

    JUCE_DECLARE_NON_COPYABLE (BrowserPluginComponent)
};

/** Creates a new plug-in object and registers it in the process's plug-in registry; nullptr (with an
    ERROR line) when it cannot be made. Never throws.
*/
BrowserPluginComponent* createBrowserPlugin() noexcept;

/** Unregisters and deletes a plug-in object made by createBrowserPlugin(). Never throws. */
void releaseBrowserPlugin (BrowserPluginComponent* plugin) noexcept;
