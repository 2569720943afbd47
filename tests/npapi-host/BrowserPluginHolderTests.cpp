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
    // The window is a borderless popup, so its client area is as large as the window itself. The
    // procedure is noted before a holder can attach, which gives the tests the value that must
    // come back on detaching.
    BrowserWindow()
    {
        handle = CreateWindowExW (0, L"STATIC", L"browser", WS_POPUP | WS_CLIPCHILDREN, 10, 10, 400, 300, nullptr,
                                  nullptr, GetModuleHandleW (nullptr), nullptr);
        originalProc = GetWindowLongPtrW (handle, GWLP_WNDPROC);
    }

    // A test may already have destroyed the window itself, so the handle is checked first.
    ~BrowserWindow()
    {
        if (IsWindow (handle))
            DestroyWindow (handle);
    }

    // Describes this window to the holder with a size of the caller's choice. The size need not
    // match the real 400 x 300, and position and clip rectangle stay zero.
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

// The holder's window procedure in the form GetWindowLongPtrW reports it, so that an attached
// window can be recognised by comparing the two.
const auto holderProc = reinterpret_cast<LONG_PTR> (&BrowserPluginHolderComponent::browserWindowProc);

// The browser table is installed before a test builds a holder, since the holder's plug-in asks
// the page through it. A test's own locals, holders included, are gone by the time TearDown runs,
// so a plug-in still registered there has leaked.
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

    // Counts the log lines that carry the page address. Both attaching to a window and detaching
    // from one write such a line, so an attached and then destroyed holder accounts for two.
    int readyCount() const
    {
        return capture.countStartingWith ("Plugin: Embedded in ");
    }

    NPAPITestBrowser browser;
    LogCapture capture;
};
} // namespace

// Repeating NPP_SetWindow with an unchanged record must not attach a second time: the count of
// ready lines stays at one after two calls.
TEST_F (BrowserPluginHolderTest, TheSameWindowTwiceGivesOneReady)
{
    BrowserWindow window;
    BrowserPluginHolderComponent holder (browser.npp(), "token");
    ASSERT_NE (holder.getPlugin(), nullptr);
    // The second constructor argument reaches the plug-in while the holder is being built, before
    // there is a window.
    EXPECT_TRUE (capture.contains ("Plugin: OnPluginCreated: token"));

    const auto record = window.record (300, 200);
    holder.setWindow (&record);
    holder.setWindow (&record);

    EXPECT_EQ (readyCount(), 1);
    EXPECT_EQ (window.proc(), holderProc);
    // The holder has a native window of its own, which sits as a child inside the browser's
    // window.
    EXPECT_EQ (GetParent (static_cast<HWND> (holder.getWindowHandle())), window.handle);
    EXPECT_EQ (holder.getPlugin()->getRawBrowserURL(), "https://www.example.com/call%20page.html")
        << "the page address as the browser gave it";
    EXPECT_TRUE (capture.contains ("Plugin: Embedded in https://www.example.com/call page.html"))
        << "the core logs the address unescaped";
}

// A different handle in the record makes the holder leave the first window and attach to the
// second. The first must be left as it was found, because the browser goes on using it.
TEST_F (BrowserPluginHolderTest, AMoveGivesTheOldWindowItsProcedureBackFirst)
{
    BrowserWindow first, second;
    BrowserPluginHolderComponent holder (browser.npp(), {});

    const auto one = first.record (300, 200);
    const auto two = second.record (320, 240);
    holder.setWindow (&one);
    holder.setWindow (&two);

    EXPECT_EQ (first.proc(), first.originalProc);
    // The window's user data slot must be empty again, or a later message could lead to a holder
    // that has moved away.
    EXPECT_EQ (GetWindowLongPtrW (first.handle, GWLP_USERDATA), 0);
    EXPECT_EQ (second.proc(), holderProc);
    EXPECT_EQ (holder.getParentWindow(), second.handle);
    // One line for the first attachment and one for the move. Leaving the first window in the
    // course of a move adds no third line.
    EXPECT_EQ (readyCount(), 2);
    EXPECT_EQ (holder.getLocalBounds(), juce::Rectangle<int> (0, 0, 320, 240));
}

TEST_F (BrowserPluginHolderTest, DestroyingAnAttachedHolderRestoresTheWindowAndReleasesThePlugin)
{
    BrowserWindow window;

    {
        // The inner block ends the holder's life while the browser window still exists, so the
        // window can be examined afterwards.
        BrowserPluginHolderComponent holder (browser.npp(), {});
        const auto record = window.record (300, 200);
        holder.setWindow (&record);
        EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 1);
    }

    EXPECT_EQ (window.proc(), window.originalProc);
    EXPECT_EQ (GetWindowLongPtrW (window.handle, GWLP_USERDATA), 0);
    // The holder's own child window must have gone with it.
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

    // SetWindowPos delivers its messages to a window of the same thread before it returns, so the
    // new bounds can be checked without running a message loop.
    SetWindowPos (window.handle, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ (holder.getLocalBounds(), juce::Rectangle<int> (0, 0, 300, 200));
    EXPECT_EQ (holder.getPlugin()->getBounds(), juce::Rectangle<int> (0, 0, 300, 200));

    // With SWP_NOSIZE the two zeros for width and height are ignored, and only the position
    // changes to 50, 60. The bounds are relative to the browser window and therefore stay at 0, 0,
    // 300, 200.
    SetWindowPos (window.handle, nullptr, 50, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ (holder.getLocalBounds(), juce::Rectangle<int> (0, 0, 300, 200));
    EXPECT_EQ (holder.getPlugin()->getBounds(), juce::Rectangle<int> (0, 0, 300, 200));
}

// For a record with a zero side the holder resizes the browser's window itself, here from 400 x
// 300 to 0 x 150. That resize sends a size message back to the holder's own procedure, which must
// not start another resize, or the two would call each other without end.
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
    // One line for attaching and one for the detaching that the window's destruction caused.
    EXPECT_EQ (readyCount(), 2);

    // The holder lives on, detached, and can attach again.
    BrowserWindow next;
    // This window is declared after the holder and so is destroyed before it. The end of the test
    // therefore runs the same path once more, with the window going while the holder is attached.
    const auto again = next.record (300, 200);
    holder.setWindow (&again);
    EXPECT_EQ (next.proc(), holderProc);
}

// A plug-in component finds its NPP through the holder around it. Without a holder the answer is
// the instance under construction, and null when there is none.
TEST_F (BrowserPluginHolderTest, APluginOutsideAHolderUsesTheInstanceBeingBuilt)
{
    juce::Component loose;
    EXPECT_EQ (nppForPlugin (&loose), nullptr);

    {
        // Sets the active instance for this block and puts null back at its end, so the lookup
        // further down cannot be answered from here.
        const juce::ScopedValueSetter<NPP> active (NPAPIProcessState::get().activeNpp, browser.npp(), nullptr);
        EXPECT_EQ (nppForPlugin (&loose), browser.npp());
    }

    BrowserPluginHolderComponent holder (browser.npp(), {});
    EXPECT_EQ (nppForPlugin (holder.getPlugin()), browser.npp());
    // The holder's script value must carry a real object, not an empty variant.
    EXPECT_EQ (holder.getObject().getDynamicObject() != nullptr, true);
}

namespace
{
/** A window class of the browser's own whose procedure counts the messages it sees. */
struct CountingWindowClass
{
    // A message number from the private range, which the system does not send by itself. Each
    // count therefore stems from a probe the test has sent.
    static constexpr UINT probe = WM_USER + 7;

    static LRESULT CALLBACK proc (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == probe)
            ++seenByBrowser();

        return DefWindowProcW (window, message, wParam, lParam);
    }

    // The count lives as long as the process and is not reset between tests, so a test compares it
    // with a value read beforehand.
    static int& seenByBrowser()
    {
        static int count = 0;
        return count;
    }

    static HWND create (HWND parent, int x, int y)
    {
        // The class is registered once, on the first call. A second registration under the same
        // name in the same module would fail.
        static const ATOM atom = []
        {
            WNDCLASSW windowClass {};
            windowClass.lpfnWndProc = proc;
            windowClass.hInstance = GetModuleHandleW (nullptr);
            windowClass.lpszClassName = L"HyCountingBrowserWindow";
            return RegisterClassW (&windowClass);
        }();

        juce::ignoreUnused (atom);
        // With a parent the window becomes a child and x, y are relative to the parent's client
        // area; without one it is a popup and they are screen coordinates.
        return CreateWindowExW (0, L"HyCountingBrowserWindow", L"",
                                (parent != nullptr ? WS_CHILD : WS_POPUP) | WS_VISIBLE, x, y, 300, 200, parent, nullptr,
                                GetModuleHandleW (nullptr), nullptr);
    }
};

/** What the browser does after each NPP_SetWindow: subclasses the plug-in window on top of the holder. */
struct BrowserSubclass
{
    // Counts the probe and hands each message on to the procedure that was in place before.
    // below() has to be filled before the window gets its next message.
    static LRESULT CALLBACK proc (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == CountingWindowClass::probe)
            ++seen();

        return CallWindowProcW (below(), window, message, wParam, lParam);
    }

    static int& seen()
    {
        static int count = 0;
        return count;
    }

    // One process-wide slot, so this subclass can serve only one window at a time.
    static WNDPROC& below()
    {
        static WNDPROC previous = nullptr;
        return previous;
    }
};
} // namespace

TEST_F (BrowserPluginHolderTest, MessagesTheHolderDoesNotHandleReachTheBrowsersOwnProcedure)
{
    const auto handle = CountingWindowClass::create (nullptr, 10, 10);
    const auto before = CountingWindowClass::seenByBrowser();

    {
        BrowserPluginHolderComponent holder (browser.npp(), {});
        NPWindow record {};
        record.window = handle;
        record.width = 300;
        record.height = 200;
        holder.setWindow (&record);
        ASSERT_EQ (GetWindowLongPtrW (handle, GWLP_WNDPROC), holderProc);

        // The probe meets the holder's procedure first. Only if that forwards to the procedure it
        // replaced, and not straight to DefWindowProcW, does the browser's count rise.
        SendMessageW (handle, CountingWindowClass::probe, 0, 0);
        EXPECT_EQ (CountingWindowClass::seenByBrowser(), before + 1) << "not swallowed by DefWindowProc";
    }

    DestroyWindow (handle);
}

// Builds the chain subclass, holder, class procedure on one window and takes the holder away from
// the middle. The holder's procedure must then stay as a plain link, since the subclass still
// calls it.
TEST_F (BrowserPluginHolderTest, ASubclassTheBrowserAddedLaterStaysAndStillGetsEveryMessage)
{
    const auto handle = CountingWindowClass::create (nullptr, 10, 10);
    const auto classProc = GetWindowLongPtrW (handle, GWLP_WNDPROC);
    const auto browserBefore = CountingWindowClass::seenByBrowser();

    {
        BrowserPluginHolderComponent holder (browser.npp(), {});
        NPWindow record {};
        record.window = handle;
        record.width = 300;
        record.height = 200;
        holder.setWindow (&record);

        // SetWindowLongPtrW returns the procedure it replaces, which is the holder's, and the
        // subclass forwards to that from now on.
        BrowserSubclass::below() = reinterpret_cast<WNDPROC> (
            SetWindowLongPtrW (handle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR> (&BrowserSubclass::proc)));
        EXPECT_EQ (reinterpret_cast<LONG_PTR> (BrowserSubclass::below()), holderProc);
    }

    // The holder is gone, but could not take itself out of the chain without cutting the browser's subclass off.
    EXPECT_EQ (GetWindowLongPtrW (handle, GWLP_WNDPROC), reinterpret_cast<LONG_PTR> (&BrowserSubclass::proc));

    const auto subclassBefore = BrowserSubclass::seen();
    SendMessageW (handle, CountingWindowClass::probe, 0, 0);
    EXPECT_EQ (BrowserSubclass::seen(), subclassBefore + 1);
    EXPECT_EQ (CountingWindowClass::seenByBrowser(), browserBefore + 1) << "forwarded down to the class procedure";

    // A new holder on the same window takes the forwarding place again, and gives it up the same way.
    {
        BrowserPluginHolderComponent holder (browser.npp(), {});
        NPWindow record {};
        record.window = handle;
        record.width = 320;
        record.height = 240;
        holder.setWindow (&record);
        // The subclass stays on top because the holder's procedure is already in the chain below
        // it. Were it installed on top as well, it would forward to the subclass, which would
        // forward back to it, without end.
        EXPECT_EQ (GetWindowLongPtrW (handle, GWLP_WNDPROC), reinterpret_cast<LONG_PTR> (&BrowserSubclass::proc));

        // The size message passes through the subclass before it reaches the new holder.
        SetWindowPos (handle, nullptr, 0, 0, 310, 230, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        EXPECT_EQ (holder.getLocalBounds(), juce::Rectangle<int> (0, 0, 310, 230)) << "the holder still follows";
    }

    // The browser takes its subclass off again: its procedure chain ends at the class procedure.
    SetWindowLongPtrW (handle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR> (BrowserSubclass::below()));
    // The top of the chain is now the holder's procedure with no holder behind it. The count is
    // two above the start: one probe sent through the subclass and this one.
    SendMessageW (handle, CountingWindowClass::probe, 0, 0);
    EXPECT_EQ (CountingWindowClass::seenByBrowser(), browserBefore + 2);
    EXPECT_NE (classProc, 0);

    DestroyWindow (handle);
    EXPECT_FALSE (IsWindow (handle));
}

// A child's position is given in its parent's client coordinates, while GetWindowRect reports
// screen coordinates. The child at 10, 20 in a parent at 100, 100 is at 110, 120 on the screen;
// using that pair to place it would shift it inside its parent.
TEST_F (BrowserPluginHolderTest, AZeroSizeOnAChildWindowKeepsItsPlaceInItsParent)
{
    const auto parent = CountingWindowClass::create (nullptr, 100, 100);
    const auto child = CountingWindowClass::create (parent, 10, 20);

    {
        BrowserPluginHolderComponent holder (browser.npp(), {});
        NPWindow record {};
        record.window = child;
        record.width = 0;
        record.height = 150;
        holder.setWindow (&record);

        RECT area {};
        GetWindowRect (child, &area);
        // Converts the rectangle, taken as two points, from the screen back to the parent's client
        // area, so 110, 120 becomes 10, 20 again.
        MapWindowPoints (HWND_DESKTOP, parent, reinterpret_cast<POINT*> (&area), 2);
        EXPECT_EQ (area.left, 10);
        EXPECT_EQ (area.top, 20);
        EXPECT_EQ (area.right - area.left, 0);
        EXPECT_EQ (area.bottom - area.top, 150);
    }

    // Destroying the parent destroys the child too. The holder is already gone by then.
    DestroyWindow (parent);
}
