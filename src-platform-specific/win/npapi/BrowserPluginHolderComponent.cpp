#include "win/npapi/BrowserPluginHolderComponent.h"

#include "diagnostics/Log.h"
#include "win/npapi/NPAPIProcessState.h"
#include "win/npapi/scripting/BrowserPageQueries.h"

#include <limits>

namespace
{
int clampToInt (juce::int64 value) noexcept
{
    return (int)juce::jlimit<juce::int64> (0, std::numeric_limits<int>::max(), value);
}

BrowserPluginHolderComponent* holderOf (HWND window) noexcept
{
    return reinterpret_cast<BrowserPluginHolderComponent*> (GetWindowLongPtrW (window, GWLP_USERDATA));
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

    const auto newWindow = window != nullptr ? static_cast<HWND> (window->window) : nullptr;

    if (newWindow == parentWindow)
        return;

    removeFromDesktop();
    setVisible (false);
    detachFromParentWindow();

    parentWindow = newWindow;

    if (plugin != nullptr)
        plugin->OnPluginReady();

    if (parentWindow == nullptr)
        return;

    attachToParentWindow();
    fitToBrowserWindow (clampToInt (window->width), clampToInt (window->height));
}

void BrowserPluginHolderComponent::detachFromParentWindow()
{
    if (parentWindow != nullptr && IsWindow (parentWindow))
    {
        SetWindowLongPtrW (parentWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR> (previousWindowProc));
        SetWindowLongPtrW (parentWindow, GWLP_USERDATA, previousUserData);
    }

    previousWindowProc = nullptr;
    previousUserData = 0;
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

    // The slot first, so the first message the new procedure sees finds the holder.
    previousUserData = SetWindowLongPtrW (parentWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR> (this));
    previousWindowProc = reinterpret_cast<WNDPROC> (
        SetWindowLongPtrW (parentWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR> (&browserWindowProc)));
}

void BrowserPluginHolderComponent::fitToBrowserWindow (int width, int height)
{
    if (movingBrowserWindow || parentWindow == nullptr || ! IsWindow (parentWindow))
        return;

    RECT area {};
    GetWindowRect (parentWindow, &area);

    if (width == 0 || height == 0)
    {
        const juce::ScopedValueSetter<bool> moving (movingBrowserWindow, true);
        MoveWindow (parentWindow, area.left, area.top, width, height, TRUE);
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
    return npapiPageURL (nppForPlugin (plugin.get()));
}

juce::String BrowserPluginHolderComponent::userAgent()
{
    return npapiUserAgent (nppForPlugin (plugin.get()));
}

LRESULT CALLBACK BrowserPluginHolderComponent::browserWindowProc (HWND window, UINT message, WPARAM wParam,
                                                                  LPARAM lParam)
{
    switch (message)
    {
        case WM_PAINT:
        {
            PAINTSTRUCT paint;
            BeginPaint (window, &paint);
            EndPaint (window, &paint);
            return 0;
        }

        case WM_ERASEBKGND:
            return 1;

        case WM_WINDOWPOSCHANGING:
        {
            const auto* position = reinterpret_cast<const WINDOWPOS*> (lParam);

            if (position != nullptr && (position->flags & SWP_NOSIZE) == 0)
                if (auto* holder = holderOf (window))
                    holder->fitToBrowserWindow (position->cx, position->cy);

            break;
        }

        case WM_DESTROY:
            // The browser is destroying its window under the holder: detach now, so that neither the procedure
            // nor the user-data slot still lead to the holder, then let the window's own procedure see the message.
            if (auto* holder = holderOf (window))
            {
                const auto previous = holder->previousWindowProc;
                holder->setWindow (nullptr);

                if (previous != nullptr)
                    return CallWindowProcW (previous, window, message, wParam, lParam);
            }

            break;

        default:
            break;
    }

    return DefWindowProcW (window, message, wParam, lParam);
}

//==============================================================================
NPP nppForPlugin (const juce::Component* plugin)
{
    if (plugin != nullptr)
        if (auto* holder = dynamic_cast<const BrowserPluginHolderComponent*> (plugin->getParentComponent()))
            return holder->getNpp();

    return NPAPIProcessState::get().activeNpp;
}
