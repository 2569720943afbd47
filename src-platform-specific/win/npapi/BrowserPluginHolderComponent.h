#pragma once

#include <windows.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "core/BrowserHostQueries.h"
#include "core/BrowserPluginComponent.h"
#include "win/npapi/NPAPIDeclarations.h"

/** Holds one NPAPI instance's plug-in object: owns it, places it in the browser's plug-in window, and answers
    its questions about the page (the NPAPI answers of BrowserHostQueries).

    Detached, the holder has no native window; attached, its native window is a child of exactly one browser
    window, which it subclasses with browserWindowProc: the holder handles painting and follows the window's
    size, and every message it does not consume goes on to the procedure the window had before. Which holder a
    window leads to is kept in the library's own table of subclassed windows, never in the window's user-data
    slot, which belongs to the browser. When the holder detaches, moves or is destroyed, it puts the window's
    previous procedure back only if the window's procedure is still browserWindowProc; if the browser has
    subclassed the window since, browserWindowProc stays in the browser's chain as a pure forwarder until the
    window is destroyed. A window that no longer exists gets nothing back and no error is reported.

    After browserDestroyed (NPP_Destroy) the holder asks the browser nothing more: its page queries answer empty
    text and it attaches to no window.

    If createBrowserPlugin gives no plug-in, the holder stays empty: it sends no notifications and its script
    object is void.

    Threads: the browser's plug-in thread, which also delivers the messages of the browser window.
*/
class BrowserPluginHolderComponent : public juce::Component, private BrowserHostQueries
{
public:
    /** Creates the plug-in and hands it the embed parameter through OnPluginCreated. */
    BrowserPluginHolderComponent (NPP instance, const juce::String& embedParameter);

    /** Detaches (OnPluginReady once more if attached), then hands the plug-in back through releaseBrowserPlugin. */
    ~BrowserPluginHolderComponent() override;

    /** Follows the browser window the record names (its handle, width and height); none detaches. The same handle
        again changes nothing; every other change gives the plug-in one OnPluginReady.
    */
    void setWindow (const NPWindow* window);

    /** The plug-in's script object, void without a plug-in. */
    juce::var getObject();

    /** Gives the holder (and so the plug-in) the area (0, 0, width, height); a zero width or height is first
        applied to the browser window itself, whose position stays as it is.
    */
    void fitToBrowserWindow (int width, int height);

    void resized() override;

    /** The browser has destroyed the instance: no more browser calls for it, and no window to attach to. */
    void browserDestroyed() noexcept
    {
        browserGone = true;
    }

    bool isBrowserDestroyed() const noexcept
    {
        return browserGone;
    }

    NPP getNpp() const noexcept
    {
        return npp;
    }

    HWND getParentWindow() const noexcept
    {
        return parentWindow;
    }

    BrowserPluginComponent* getPlugin() const noexcept
    {
        return plugin.get();
    }

    /** The procedure installed on the browser window while a holder is attached (and, forwarding only, after). */
    static LRESULT CALLBACK browserWindowProc (HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    struct PluginRelease
    {
        void operator() (BrowserPluginComponent* p) const;
    };

    juce::String pageURL() override;
    juce::String userAgent() override;

    static LRESULT handleBrowserWindowMessage (HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    void detachFromParentWindow();
    void attachToParentWindow();

    const NPP npp;
    const juce::String embedParameter;
    std::unique_ptr<BrowserPluginComponent, PluginRelease> plugin;

    HWND parentWindow = nullptr;
    bool browserGone = false;

    // Set while fitToBrowserWindow moves the browser window, whose size-change notification would call it again.
    bool movingBrowserWindow = false;

    JUCE_DECLARE_NON_COPYABLE (BrowserPluginHolderComponent)
};

/** The NPP of the plug-in's holder when its parent is a BrowserPluginHolderComponent, else the instance being
    constructed or re-windowed (null outside those).
*/
NPP nppForPlugin (const juce::Component* plugin);
