#include "win/activex/DynamicObjectContext.h"

#include "win/activex/ComModule.h"
#include "diagnostics/Log.h"

#include <juce_events/juce_events.h>

#include <atomic>

namespace
{
/** Asks a context's own thread to destroy it if it is still unused (wParam and lParam: 0). */
constexpr UINT retireMessage = WM_USER + 2;

std::atomic<int> liveContexts { 0 };

/** "DynamicObjectContext_" + a millisecond clock value, read once per process. */
const juce::String& windowClassName()
{
    static const juce::String name ("DynamicObjectContext_" + juce::String (juce::Time::getMillisecondCounter()));
    return name;
}
} // namespace

struct DynamicObjectContext::Table
{
    juce::CriticalSection lock; // recursive: creating a window calls its procedure on the creating thread
    std::map<DWORD, DynamicObjectContext*> byThread;
    std::map<HWND, DynamicObjectContext*> byWindow;
    std::atomic<bool> cleared { false }; // set once, at process detach; read without the lock by call()
};

DynamicObjectContext::Table& DynamicObjectContext::table()
{
    static auto* instance = new Table(); // never destroyed: process detach may still use it
    return *instance;
}

void DynamicObjectContext::forget (DynamicObjectContext& context)
{
    auto& t = table();
    const auto thread = t.byThread.find (context.threadId);

    if (thread != t.byThread.end() && thread->second == &context)
        t.byThread.erase (thread);

    const auto window = t.byWindow.find (context.window);

    if (window != t.byWindow.end() && window->second == &context)
        t.byWindow.erase (window);
}

DynamicObjectContext* DynamicObjectContext::acquire()
{
    const auto id = GetCurrentThreadId();
    auto& t = table();
    const juce::ScopedLock sl (t.lock);

    if (t.cleared)
        return nullptr;

    const auto found = t.byThread.find (id);

    if (found != t.byThread.end())
    {
        auto* existing = found->second;

        if (existing->window != nullptr && IsWindow (existing->window) &&
            GetWindowThreadProcessId (existing->window, nullptr) == id)
        {
            ++existing->uses;
            return existing;
        }

        // A thread that ended left it (its window went with it), and this thread got the same id: the old
        // context is not this thread's. It lives on without a window while its last uses are given back.
        HY_LOG_TRACE ("DynObjContext: context " + logAddress (existing) + " belonged to an ended thread " +
                      juce::String (id));
        forget (*existing);
        existing->window = nullptr;
    }

    std::unique_ptr<DynamicObjectContext> made (new DynamicObjectContext (id));

    if (made->window == nullptr)
        return nullptr;

    auto* context = made.release();
    t.byThread[id] = context;
    t.byWindow[context->window] = context;
    context->uses = 1;
    return context;
}

void DynamicObjectContext::release()
{
    auto& t = table();
    HWND ownerWindow = nullptr;

    {
        const juce::ScopedLock sl (t.lock);

        if (--uses > 0 || t.cleared)
            return; // after clearing, contexts stay as they are until the process ends

        if (GetCurrentThreadId() != threadId && window != nullptr)
        {
            ownerWindow = window;
        }
        else
        {
            forget (*this);
            delete this; // the window goes on its own thread (or went with its thread)
            return;
        }
    }

    if (PostMessageW (ownerWindow, retireMessage, 0, 0))
        return;

    // The owner thread has ended and its window with it: nothing runs there any more.
    const juce::ScopedLock sl (t.lock);

    if (uses == 0 && ! t.cleared)
    {
        forget (*this);
        window = nullptr;
        delete this;
    }
}

DynamicObjectContext* DynamicObjectContext::find (DWORD id)
{
    auto& t = table();
    const juce::ScopedLock sl (t.lock);
    const auto found = t.byThread.find (id);

    if (t.cleared || found == t.byThread.end() || found->second->window == nullptr ||
        ! IsWindow (found->second->window))
        return nullptr;

    return found->second;
}

int DynamicObjectContext::getLiveCount() noexcept
{
    return liveContexts.load();
}

void DynamicObjectContext::clearContexts()
{
    HY_LOG_TRACE ("DynObjContext: clearContexts");
    auto& t = table();
    const juce::ScopedLock sl (t.lock);
    t.cleared = true;

    for (auto& entry : t.byThread)
    {
        auto& context = *entry.second;

        // Posted calls would call into pages: they are abandoned, not run nor destroyed.
        for (auto& call : context.postedCalls)
            call.second.release();

        context.postedCalls.clear();

        if (context.window == nullptr || ! IsWindow (context.window))
            continue;

        if (context.threadId == GetCurrentThreadId())
            DestroyWindow (std::exchange (context.window, nullptr));
        else // another thread's window cannot be destroyed from here, but it must not call into this code
            SetWindowLongPtrW (context.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR> (&DefWindowProcW));
    }
}

DynamicObjectContext::DynamicObjectContext (DWORD id)
    : threadId (id)
{
    ++liveContexts;
    HY_LOG_TRACE ("DynObjContext: created context " + logAddress (this) + " for thread " + juce::String (id));

    const auto& className = windowClassName();

    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof (windowClass);
    windowClass.lpfnWndProc = &DynamicObjectContext::windowProcedure;
    windowClass.hInstance = ComModule::getInstance();
    windowClass.lpszClassName = className.toWideCharPointer();
    RegisterClassExW (&windowClass); // shared by all contexts: only the first registration counts

    // Message-only: no broadcast (WM_TIMECHANGE, WM_SETTINGCHANGE, ...) ever reaches it.
    window = CreateWindowExW (0, className.toWideCharPointer(), className.toWideCharPointer(), 0, 0, 0, 0, 0,
                              HWND_MESSAGE, nullptr, ComModule::getInstance(), nullptr);
}

DynamicObjectContext::~DynamicObjectContext()
{
    HY_LOG_TRACE ("DynObjContext: destroyed context " + logAddress (this) + " of thread " + juce::String (threadId));

    if (window != nullptr && GetCurrentThreadId() == threadId)
        DestroyWindow (window);

    --liveContexts;
}

juce::var DynamicObjectContext::call (std::unique_ptr<DynamicObjectContextDelegate> delegate)
{
    auto& t = table();

    if (GetCurrentThreadId() == threadId)
    {
        // A context left by an ended thread whose id this thread got: its page objects are not this thread's.
        if (t.cleared || window == nullptr || ! IsWindow (window))
            return {};

        HY_LOG_TRACE ("DynObjContext: calling in context " + logAddress (this));
        return delegate->perform();
    }

    HY_LOG_TRACE ("DynObjContext: switching call context " + logAddress (this));
    juce::uint32 id = 0;
    HWND ownerWindow = nullptr;

    {
        const juce::ScopedLock sl (t.lock);

        if (t.cleared)
            return {}; // the delegate goes now, outside the lock

        if (window != nullptr)
        {
            id = ++lastCallId == 0 ? ++lastCallId : lastCallId; // 0 is never an id
            postedCalls[id] = std::move (delegate);
            ++uses; // the posted call keeps the context until it has run
            ownerWindow = window;
        }
    }

    if (ownerWindow != nullptr && PostMessageW (ownerWindow, callMessage, (WPARAM)id, 0))
        return 0;

    HY_LOG_TRACE ("DynObjContext: cannot post to context " + logAddress (this) + ", call dropped");

    if (ownerWindow != nullptr)
    {
        {
            const juce::ScopedLock sl (t.lock);
            const auto posted = postedCalls.find (id);

            if (posted != postedCalls.end())
            {
                delegate = std::move (posted->second);
                postedCalls.erase (posted);
            }
        }

        delegate.reset(); // before the posted call's use: the delegate may hold a use of its own
        release();
    }

    return 0;
}

LRESULT CALLBACK DynamicObjectContext::windowProcedure (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != callMessage && message != retireMessage)
        return DefWindowProcW (window, message, wParam, lParam);

    auto& t = table();
    DynamicObjectContext* context = nullptr;
    std::unique_ptr<DynamicObjectContextDelegate> delegate;

    {
        const juce::ScopedLock sl (t.lock);
        const auto found = t.byWindow.find (window);

        if (t.cleared || found == t.byWindow.end())
            return 0;

        context = found->second;

        if (message == retireMessage)
        {
            if (context->uses == 0)
            {
                forget (*context);
                delete context;
            }

            return 0;
        }

        // Only a call this context posted itself: anything else any process posts is ignored.
        const auto posted = context->postedCalls.find ((juce::uint32)wParam);

        if (posted == context->postedCalls.end())
            return 0;

        delegate = std::move (posted->second);
        context->postedCalls.erase (posted);
    }

    try
    {
        delegate->perform();
    }
    catch (const std::exception& e)
    {
        juce::JUCEApplicationBase::sendUnhandledException (&e, __FILE__, __LINE__);
    }
    catch (...)
    {
        juce::JUCEApplicationBase::sendUnhandledException (nullptr, __FILE__, __LINE__);
    }

    delegate.reset(); // before the posted call's use: the delegate may hold a use of its own
    context->release();
    return 0;
}
