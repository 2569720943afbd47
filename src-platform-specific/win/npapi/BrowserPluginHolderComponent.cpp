#include "win/npapi/BrowserPluginHolderComponent.h"

#include "diagnostics/Log.h"
#include "win/npapi/NPAPIProcessState.h"
#include "win/npapi/scripting/BrowserPageQueries.h"
#include "win/npapi/scripting/NPAPIEntryGuard.h"

#include <limits>
#include <map>

namespace
{
int clampToInt (juce::int64 value) noexcept
{
    return (int)juce::jlimit<juce::int64> (0, std::numeric_limits<int>::max(), value);
}

/** A browser window that browserWindowProc is part of: the procedure it had before, and the holder attached to
    it (none once the holder has gone but the procedure could not be taken out of the chain).
*/
struct SubclassedWindow
{
    WNDPROC previousProc = nullptr;
    BrowserPluginHolderComponent* holder = nullptr;
};

/** The plug-in thread's subclassed windows. Messages of a window arrive on the thread that made it, which for
    the browser's plug-in windows is the plug-in thread, so there is no lock.
*/
std::map<HWND, SubclassedWindow>& subclassedWindows()
{
    static std::map<HWND, SubclassedWindow> windows;
    return windows;
}

SubclassedWindow* findSubclassed (HWND window)
{
    auto& windows = subclassedWindows();
    const auto found = windows.find (window);
    return found != windows.end() ? &found->second : nullptr;
}

LONG_PTR ownProc() noexcept
{
    return reinterpret_cast<LONG_PTR> (&BrowserPluginHolderComponent::browserWindowProc);
}
} // namespace

void BrowserPluginHolderComponent::PluginRelease::operator() (BrowserPluginComponent* p) const
{
    releaseBrowserPlugin (p);
}

BrowserPluginHolderComponent::BrowserPluginHolderComponent (NPP instance, const juce::String& parameter)
    : npp (instance)
    , embedParameter (parameter)
{
    HY_SCOPE_TRACE;

    setOpaque (true);
    setWantsKeyboardFocus (false);

    plugin.reset (createBrowserPlugin());

    if (plugin == nullptr)
        return;

    plugin->setHostQueries (BrowserPluginComponent::HostKind::npapi, this);
    addAndMakeVisible (plugin.get());
    plugin->toFront (false);
    plugin->OnPluginCreated (embedParameter);
}

BrowserPluginHolderComponent::~BrowserPluginHolderComponent()
{
    HY_SCOPE_TRACE;

    setWindow (nullptr);

    if (plugin != nullptr)
    {
        plugin->setHostQueries (BrowserPluginComponent::HostKind::npapi, nullptr);
        plugin.reset();
    }
}

void BrowserPluginHolderComponent::setWindow (const NPWindow* window)
{
    HY_SCOPE_TRACE;

    const auto newWindow = window != nullptr && ! browserGone ? static_cast<HWND> (window->window) : nullptr;

    if (newWindow == parentWindow)
        return;

    removeFromDesktop();
    setVisible (false);
    detachFromParentWindow();

    parentWindow = newWindow;

    if (plugin != nullptr)
        plugin->OnPluginReady();

    // The browser may have destroyed the instance while the plug-in asked it about the page.
    if (browserGone)
        parentWindow = nullptr;

    if (parentWindow == nullptr)
        return;

    attachToParentWindow();
    fitToBrowserWindow (clampToInt (window->width), clampToInt (window->height));
}

void BrowserPluginHolderComponent::detachFromParentWindow()
{
    auto* subclassed = findSubclassed (parentWindow);

    if (subclassed == nullptr || subclassed->holder != this)
        return;

    subclassed->holder = nullptr;

    // Only the procedure installed last can be taken out of the chain; a browser that subclassed the window after
    // the holder keeps calling browserWindowProc, which now only forwards.
    if (IsWindow (parentWindow) && GetWindowLongPtrW (parentWindow, GWLP_WNDPROC) == ownProc())
    {
        SetWindowLongPtrW (parentWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR> (subclassed->previousProc));
        subclassedWindows().erase (parentWindow);
    }
    else if (! IsWindow (parentWindow))
    {
        subclassedWindows().erase (parentWindow);
    }
}

void BrowserPluginHolderComponent::attachToParentWindow()
{
    addToDesktop (0, nullptr);

    if (auto* own = static_cast<HWND> (getWindowHandle()))
    {
        SetParent (own, parentWindow);
        // A child window, neither pop-up nor child as JUCE made it.
        auto style = GetWindowLongPtrW (own, GWL_STYLE);
        style &= ~(LONG_PTR)(WS_POPUP | WS_CHILD);
        SetWindowLongPtrW (own, GWL_STYLE, style | WS_CHILD);
    }

    setVisible (true);

    // The table first, so the first message the new procedure sees finds the holder. A window still forwarding
    // for an earlier holder keeps its place in the chain.
    if (auto* subclassed = findSubclassed (parentWindow))
    {
        subclassed->holder = this;
        return;
    }

    auto& entry = subclassedWindows()[parentWindow];
    entry.holder = this;
    entry.previousProc = reinterpret_cast<WNDPROC> (GetWindowLongPtrW (parentWindow, GWLP_WNDPROC));

    if (SetWindowLongPtrW (parentWindow, GWLP_WNDPROC, ownProc()) == 0)
        subclassedWindows().erase (parentWindow);
}

void BrowserPluginHolderComponent::fitToBrowserWindow (int width, int height)
{
    if (movingBrowserWindow || parentWindow == nullptr || ! IsWindow (parentWindow))
        return;

    if (width == 0 || height == 0)
    {
        // Only the size changes: a child window's position is in its parent's coordinates, and it stays as it is.
        const juce::ScopedValueSetter<bool> moving (movingBrowserWindow, true);
        SetWindowPos (parentWindow, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    setBounds (0, 0, width, height);
    repaint();
}

void BrowserPluginHolderComponent::resized()
{
    if (plugin != nullptr)
        plugin->setBounds (getLocalBounds());
}

juce::var BrowserPluginHolderComponent::getObject()
{
    HY_SCOPE_TRACE;
    return plugin != nullptr ? plugin->getJavascriptObject() : juce::var();
}

juce::String BrowserPluginHolderComponent::pageURL()
{
    return browserGone ? juce::String() : npapiPageURL (nppForPlugin (plugin.get()));
}

juce::String BrowserPluginHolderComponent::userAgent()
{
    return browserGone ? juce::String() : npapiUserAgent (nppForPlugin (plugin.get()));
}

LRESULT CALLBACK BrowserPluginHolderComponent::browserWindowProc (HWND window, UINT message, WPARAM wParam,
                                                                  LPARAM lParam)
{
    // An entry like the NPP_* functions: a message handled here can reach the page (the address the plug-in logs
    // when it detaches), whose script may destroy the instance; that waits until the procedure has returned.
    return npapiEntry ("the plug-in window's procedure", (LRESULT)0,
                       [&] { return handleBrowserWindowMessage (window, message, wParam, lParam); });
}

LRESULT BrowserPluginHolderComponent::handleBrowserWindowMessage (HWND window, UINT message, WPARAM wParam,
                                                                  LPARAM lParam)
{
    auto* subclassed = findSubclassed (window);

    if (subclassed == nullptr)
        return DefWindowProcW (window, message, wParam, lParam);

    const auto previous = subclassed->previousProc;
    auto* holder = subclassed->holder;

    switch (message)
    {
        case WM_PAINT:
            if (holder != nullptr)
            {
                PAINTSTRUCT paint;
                BeginPaint (window, &paint);
                EndPaint (window, &paint);
                return 0;
            }

            break;

        case WM_ERASEBKGND:
            if (holder != nullptr)
                return 1;

            break;

        case WM_WINDOWPOSCHANGING:
        {
            const auto* position = reinterpret_cast<const WINDOWPOS*> (lParam);

            if (holder != nullptr && position != nullptr && (position->flags & SWP_NOSIZE) == 0)
                holder->fitToBrowserWindow (position->cx, position->cy);

            break;
        }

        case WM_DESTROY:
            // The browser is destroying its window under the holder: detach now, so that nothing leads to the
            // holder any more, then let the window's own procedure see the message.
            if (holder != nullptr)
                holder->setWindow (nullptr);

            break;

        case WM_NCDESTROY:
            // The window's last message: whatever is left of the subclass goes with it.
            subclassedWindows().erase (window);
            break;

        default:
            break;
    }

    return previous != nullptr ? CallWindowProcW (previous, window, message, wParam, lParam)
                               : DefWindowProcW (window, message, wParam, lParam);
}

//==============================================================================
NPP nppForPlugin (const juce::Component* plugin)
{
    if (plugin != nullptr)
        if (auto* holder = dynamic_cast<const BrowserPluginHolderComponent*> (plugin->getParentComponent()))
            return holder->getNpp();

    return NPAPIProcessState::get().activeNpp;
}
