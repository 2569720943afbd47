// The NPAPI holder in real Win32 windows: attaching, moving, resizing and detaching, with the real plug-in object
// inside, and the browser table of the test browser behind the page queries.

#include "support/LogCapture.h"
#include "support/NPAPITestBrowser.h"
#include "win/npapi/BrowserPluginHolderComponent.h"
#include "win/npapi/NPAPIProcessState.h"
#include "win/npapi/scripting/BrowserFunctions.h"

#include "core/VelmoWebPlugin.h"

#include <gtest/gtest.h>

namespace
{
/** A real top-level window standing in for the browser's plug-in window, with its own procedure. */
struct BrowserWindow
{
    BrowserWindow()
    {
        handle = CreateWindowExW (0, L"STATIC", L"browser", WS_POPUP | WS_CLIPCHILDREN, 10, 10, 400, 300, nullptr,
                                  nullptr, GetModuleHandleW (nullptr), nullptr);
        originalProc = GetWindowLongPtrW (handle, GWLP_WNDPROC);
    }

    ~BrowserWindow()
    {
        if (IsWindow (handle))
            DestroyWindow (handle);
    }

    NPWindow record (uint32_t width, uint32_t height) const
    {
        NPWindow window {};
        window.window = handle;
        window.width = width;
        window.height = height;
        window.type = NPWindowTypeWindow;
        return window;
    }

    LONG_PTR proc() const
    {
        return GetWindowLongPtrW (handle, GWLP_WNDPROC);
    }

    HWND handle = nullptr;
    LONG_PTR originalProc = 0;
};

const auto holderProc = reinterpret_cast<LONG_PTR> (&BrowserPluginHolderComponent::browserWindowProc);

class BrowserPluginHolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (BrowserFunctions::install (&browser.table), NPERR_NO_ERROR);
        browser.setPageAddress ("https://www.example.com/call%20page.html");
        capture.attach();
    }

    void TearDown() override
    {
        browser.closeWindow();
        EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
        BrowserFunctions::reset();
    }

    int readyCount() const
    {
        return capture.countStartingWith ("Plugin: Embedded in ");
    }

    NPAPITestBrowser browser;
    LogCapture capture;
};
} // namespace

TEST_F (BrowserPluginHolderTest, TheSameWindowTwiceGivesOneReady)
{
    BrowserWindow window;
    BrowserPluginHolderComponent holder (browser.npp(), "token");
    ASSERT_NE (holder.getPlugin(), nullptr);
    EXPECT_TRUE (capture.contains ("Plugin: OnPluginCreated: token"));

    const auto record = window.record (300, 200);
    holder.setWindow (&record);
    holder.setWindow (&record);

    EXPECT_EQ (readyCount(), 1);
    EXPECT_EQ (window.proc(), holderProc);
    EXPECT_EQ (GetParent (static_cast<HWND> (holder.getWindowHandle())), window.handle);
    EXPECT_EQ (holder.getPlugin()->getRawBrowserURL(), "https://www.example.com/call%20page.html")
        << "the page address as the browser gave it";
    EXPECT_TRUE (capture.contains ("Plugin: Embedded in https://www.example.com/call page.html"))
        << "the core logs the address unescaped";
}

TEST_F (BrowserPluginHolderTest, AMoveGivesTheOldWindowItsProcedureBackFirst)
{
    BrowserWindow first, second;
    BrowserPluginHolderComponent holder (browser.npp(), {});

    const auto one = first.record (300, 200);
    const auto two = second.record (320, 240);
    holder.setWindow (&one);
    holder.setWindow (&two);

    EXPECT_EQ (first.proc(), first.originalProc);
    EXPECT_EQ (GetWindowLongPtrW (first.handle, GWLP_USERDATA), 0);
    EXPECT_EQ (second.proc(), holderProc);
    EXPECT_EQ (holder.getParentWindow(), second.handle);
    EXPECT_EQ (readyCount(), 2);
    EXPECT_EQ (holder.getLocalBounds(), juce::Rectangle<int> (0, 0, 320, 240));
}

TEST_F (BrowserPluginHolderTest, DestroyingAnAttachedHolderRestoresTheWindowAndReleasesThePlugin)
{
    BrowserWindow window;

    {
        BrowserPluginHolderComponent holder (browser.npp(), {});
        const auto record = window.record (300, 200);
        holder.setWindow (&record);
        EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 1);
    }

    EXPECT_EQ (window.proc(), window.originalProc);
    EXPECT_EQ (GetWindowLongPtrW (window.handle, GWLP_USERDATA), 0);
    EXPECT_EQ (GetWindow (window.handle, GW_CHILD), nullptr);
    EXPECT_EQ (readyCount(), 2) << "attached, then detached";
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
}

TEST_F (BrowserPluginHolderTest, AResizeReachesThePluginAndAMoveAloneDoesNot)
{
    BrowserWindow window;
    BrowserPluginHolderComponent holder (browser.npp(), {});
    const auto record = window.record (200, 100);
    holder.setWindow (&record);

    SetWindowPos (window.handle, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ (holder.getLocalBounds(), juce::Rectangle<int> (0, 0, 300, 200));
    EXPECT_EQ (holder.getPlugin()->getBounds(), juce::Rectangle<int> (0, 0, 300, 200));

    SetWindowPos (window.handle, nullptr, 50, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ (holder.getLocalBounds(), juce::Rectangle<int> (0, 0, 300, 200));
    EXPECT_EQ (holder.getPlugin()->getBounds(), juce::Rectangle<int> (0, 0, 300, 200));
}

TEST_F (BrowserPluginHolderTest, AZeroSizeMovesTheBrowserWindowOnceWithoutComingBackToItself)
{
    BrowserWindow window;
    BrowserPluginHolderComponent holder (browser.npp(), {});
    const auto record = window.record (0, 150);
    holder.setWindow (&record);

    RECT area {};
    GetWindowRect (window.handle, &area);
    EXPECT_EQ (area.right - area.left, 0);
    EXPECT_EQ (holder.getLocalBounds(), juce::Rectangle<int> (0, 0, 0, 150));
}

TEST_F (BrowserPluginHolderTest, ABrowserWindowDestroyedUnderTheHolderKeepsNoPointerToIt)
{
    BrowserWindow window;
    BrowserPluginHolderComponent holder (browser.npp(), {});
    const auto record = window.record (300, 200);
    holder.setWindow (&record);

    // Its destruction reaches the holder before the window is gone: the holder detaches and gives the window its
    // procedure and slot back, so the window's last messages go to its own procedure.
    DestroyWindow (window.handle);

    EXPECT_FALSE (IsWindow (window.handle));
    EXPECT_EQ (holder.getParentWindow(), nullptr);
    EXPECT_EQ (holder.getWindowHandle(), nullptr);
    EXPECT_EQ (readyCount(), 2);

    // The holder lives on, detached, and can attach again.
    BrowserWindow next;
    const auto again = next.record (300, 200);
    holder.setWindow (&again);
    EXPECT_EQ (next.proc(), holderProc);
}

TEST_F (BrowserPluginHolderTest, APluginOutsideAHolderUsesTheInstanceBeingBuilt)
{
    juce::Component loose;
    EXPECT_EQ (nppForPlugin (&loose), nullptr);

    {
        const juce::ScopedValueSetter<NPP> active (NPAPIProcessState::get().activeNpp, browser.npp(), nullptr);
        EXPECT_EQ (nppForPlugin (&loose), browser.npp());
    }

    BrowserPluginHolderComponent holder (browser.npp(), {});
    EXPECT_EQ (nppForPlugin (holder.getPlugin()), browser.npp());
    EXPECT_EQ (holder.getObject().getDynamicObject() != nullptr, true);
}
