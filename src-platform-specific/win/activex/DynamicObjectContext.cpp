#include "win/activex/DynamicObjectContext.h"

#include "win/activex/ComModule.h"
#include "diagnostics/Log.h"

#include <juce_events/juce_events.h>

#include <map>

namespace
{
struct ContextTable
{
    juce::CriticalSection lock;
    std::map<DWORD, std::unique_ptr<DynamicObjectContext>> contexts;
    bool contextsEnabled = true;
};

ContextTable& table()
{
    static ContextTable instance; // lives until the process ends: detach may still use it
    return instance;
}

/** "DynamicObjectContext_" + a millisecond clock value, read once per process. */
const juce::String& windowClassName()
{
    static const juce::String name ("DynamicObjectContext_" + juce::String (juce::Time::getMillisecondCounter()));
    return name;
}
} // namespace

DynamicObjectContext* DynamicObjectContext::contextForThread (DWORD id)
{
    auto& t = table();
    const juce::ScopedLock sl (t.lock);

    if (! t.contextsEnabled)
        return nullptr;

    auto& entry = t.contexts[id];

    if (entry == nullptr)
        entry = std::make_unique<DynamicObjectContext> (id);

    return entry.get();
}

void DynamicObjectContext::clearContexts()
{
    HY_LOG_TRACE ("DynObjContext: clearContexts");
    auto& t = table();
    const juce::ScopedLock sl (t.lock);
    t.contextsEnabled = false;
    t.contexts.clear();
}

DynamicObjectContext::DynamicObjectContext (DWORD id)
    : threadId (id)
{
    HY_LOG_TRACE ("DynObjContext: created context " + logAddress (this) + " for thread " + juce::String (id));

    const auto& className = windowClassName();

    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof (windowClass);
    windowClass.lpfnWndProc = &DynamicObjectContext::windowProcedure;
    windowClass.cbWndExtra = 4;
    windowClass.hInstance = ComModule::getInstance();
    windowClass.lpszClassName = className.toWideCharPointer();
    RegisterClassExW (&windowClass); // shared by all contexts: only the first registration counts

    window = CreateWindowExW (0, className.toWideCharPointer(), className.toWideCharPointer(), 0, 0, 0, 0, 0, nullptr,
                              nullptr, ComModule::getInstance(), nullptr);
}

DynamicObjectContext::~DynamicObjectContext()
{
    HY_LOG_TRACE ("DynObjContext: destroyed context " + logAddress (this) + " from thread " + juce::String (threadId));

    if (window != nullptr)
        DestroyWindow (window);
}

juce::var DynamicObjectContext::call (std::unique_ptr<DynamicObjectContextDelegate> delegate)
{
    if (GetCurrentThreadId() == threadId)
    {
        HY_LOG_TRACE ("DynObjContext: calling in context " + logAddress (this));
        return delegate->perform();
    }

    HY_LOG_TRACE ("DynObjContext: switching call context " + logAddress (this));

    if (PostMessageW (window, callMessage, reinterpret_cast<WPARAM> (delegate.get()), 0))
        delegate.release(); // the window procedure owns it now
    else
        HY_LOG_TRACE ("DynObjContext: cannot post to context " + logAddress (this) + ", call dropped");

    return 0;
}

LRESULT CALLBACK DynamicObjectContext::windowProcedure (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != callMessage)
        return DefWindowProcW (window, message, wParam, lParam);

    std::unique_ptr<DynamicObjectContextDelegate> delegate (reinterpret_cast<DynamicObjectContextDelegate*> (wParam));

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

    return 0;
}
