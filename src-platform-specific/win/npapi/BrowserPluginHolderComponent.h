#pragma once

#include <windows.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "core/BrowserHostQueries.h"
#include "core/BrowserPluginComponent.h"
#include "win/npapi/NPAPIDeclarations.h"

/** Holds one NPAPI instance's plug-in object: owns it, places it in the browser's plug-in window, and answers
    its questions about the page (the NPAPI answers of BrowserHostQueries).

    Detached, the holder has no native window; attached, its native window is a child of exactly one browser
    window, whose window procedure it replaces (browserWindowProc) and whose user-data slot points at it. It gives
    both back when it detaches, moves to another window or is destroyed, and also when the browser destroys the
    window while it is attached, so no late message can reach a holder through that window. A window that no
    longer exists gets nothing back and no error is reported.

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
        applied to the browser window itself.
    */
    void fitToBrowserWindow (int width, int height);

    void resized() override;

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

    /** The procedure installed on the browser window while a holder is attached. */
    static LRESULT CALLBACK browserWindowProc (HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    struct PluginRelease
    {
        void operator() (BrowserPluginComponent* p) const;
    };

    juce::String pageURL() override;
    juce::String userAgent() override;

    void detachFromParentWindow();
    void attachToParentWindow();

    const NPP npp;
    const juce::String embedParameter;
    std::unique_ptr<BrowserPluginComponent, PluginRelease> plugin;

    HWND parentWindow = nullptr;
    WNDPROC previousWindowProc = nullptr;
    LONG_PTR previousUserData = 0;

    // Set while fitToBrowserWindow moves the browser window, whose size-change notification would call it again.
    bool movingBrowserWindow = false;

    JUCE_DECLARE_NON_COPYABLE (BrowserPluginHolderComponent)
};

/** The NPP of the plug-in's holder when its parent is a BrowserPluginHolderComponent, else the instance being
    constructed or re-windowed (null outside those).
*/
NPP nppForPlugin (const juce::Component* plugin);
