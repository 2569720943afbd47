#pragma once

#include "win/activex/DynamicObjectContextDelegate.h"

#include <windows.h>

#include <map>
#include <memory>

/** The call context of one thread that handed page objects to the plug-in: a message-only window on
    that thread that runs the calls other threads post to it.

    A page object may only be called on the thread that handed it over, but the plug-in calls page
    callbacks from any thread. call() runs a delegate at once on the context's own thread, and from
    any other thread posts it and returns the integer 0 without waiting: the delegate runs when the
    owning thread next dispatches messages, in posting order, and its result is lost. A delegate that
    cannot be posted (the window is gone with its thread) is destroyed at once.

    A posted call is kept in the context's own table under an id, and the message carries only that
    id: a message the context did not post (another process can post to any window) finds nothing
    and is ignored. The window is message-only, so system broadcasts never reach it.

    Lifetime: a context lives while it is used. Every page object wrapper of the thread holds one use
    (acquire() and release()), and every posted call one more until it has run. The last use destroys
    the context, and its window, on its own thread: at once when that is the releasing thread, else
    by a message to it. So a thread that stops using the library keeps no window with a procedure in
    the library's code, and the library must not be unloaded while any context lives (getLiveCount()).
    A context whose thread has ended is never handed to a new thread that got the same id.

    The table of contexts is process-wide and guarded by one lock, held for lookup, creation, the call
    tables and clearing only, never while a delegate runs or is destroyed. clearContexts() (process
    detach) stops every context: none is made or called from then on.
*/
class DynamicObjectContext
{
public:
    /** The message a posted call arrives with (wParam: the call's id, lParam: 0). */
    static constexpr UINT callMessage = WM_USER + 1;

    /** The calling thread's context, made now if the thread has none, with one use for the caller;
        nullptr once contexts are cleared or when no window can be made.
    */
    static DynamicObjectContext* acquire();

    /** Gives back a use (see the class comment); the context may be gone when this returns. */
    void release();

    /** The live context of that thread, if it has one (no use is taken: for diagnostics and tests). */
    static DynamicObjectContext* find (DWORD threadId);

    /** The contexts that exist now, on every thread. */
    static int getLiveCount() noexcept;

    /** Stops every context for good: windows of other threads get the system's default procedure,
        posted calls are abandoned without running (nothing may call into a page from the loader).
    */
    static void clearContexts();

    /** Runs the delegate here or posts it to the owning thread (see the class comment); void once
        contexts are cleared, and for a context whose window has gone (left by an ended thread).
    */
    juce::var call (std::unique_ptr<DynamicObjectContextDelegate> delegate);

    DWORD getThreadId() const noexcept
    {
        return threadId;
    }

    HWND getWindow() const noexcept
    {
        return window;
    }

    ~DynamicObjectContext();

private:
    struct Table;
    explicit DynamicObjectContext (DWORD threadId);

    static Table& table();
    static LRESULT CALLBACK windowProcedure (HWND, UINT, WPARAM, LPARAM);
    static void forget (DynamicObjectContext& context);

    const DWORD threadId;
    HWND window = nullptr;
    int uses = 0;
    juce::uint32 lastCallId = 0;
    std::map<juce::uint32, std::unique_ptr<DynamicObjectContextDelegate>> postedCalls;

    JUCE_DECLARE_NON_COPYABLE (DynamicObjectContext)
};
