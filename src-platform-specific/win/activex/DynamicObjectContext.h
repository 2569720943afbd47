#pragma once

#include "win/activex/DynamicObjectContextDelegate.h"

#include <windows.h>

#include <memory>

/** The call context of one thread that handed page objects to the plug-in: a hidden window on that
    thread that runs the calls other threads post to it.

    A page object may only be called on the thread that handed it over, but the plug-in calls page
    callbacks from any thread. call() runs a delegate at once on the context's own thread, and from
    any other thread posts it to the window and returns the integer 0 without waiting: the delegate
    runs when the owning thread next dispatches messages, in posting order, and its result is lost.
    A delegate that cannot be posted (the window is gone) is destroyed at once.

    The table of contexts is process-wide and guarded by one lock, held for lookup, creation and
    clearing only, never while a delegate runs. clearContexts() (process detach) destroys every context
    and stops new ones from being made.
*/
class DynamicObjectContext
{
public:
    /** The message a posted delegate arrives with (wParam: the delegate, lParam: 0). */
    static constexpr UINT callMessage = WM_USER + 1;

    /** The context of that thread, made now if the thread has none (the caller is then that thread);
        nullptr once contexts are cleared.
    */
    static DynamicObjectContext* contextForThread (DWORD threadId);

    /** Destroys every context and refuses new ones from now on. */
    static void clearContexts();

    /** Runs the delegate here or posts it to the owning thread (see the class comment). */
    juce::var call (std::unique_ptr<DynamicObjectContextDelegate> delegate);

    DWORD getThreadId() const noexcept
    {
        return threadId;
    }

    HWND getWindow() const noexcept
    {
        return window;
    }

    /** Use contextForThread(); public for the table's owner. */
    explicit DynamicObjectContext (DWORD threadId);
    ~DynamicObjectContext();

private:
    static LRESULT CALLBACK windowProcedure (HWND, UINT, WPARAM, LPARAM);

    const DWORD threadId;
    HWND window = nullptr;

    JUCE_DECLARE_NON_COPYABLE (DynamicObjectContext)
};
