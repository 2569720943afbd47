#include "win/hosting/GuiRuntime.h"
#include "protocol/MessageThreadLinkWatch.h"

#include <windows.h>

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace
{
enum class Mode
{
    stopped,
    callingThread,
    ownThread
};

std::mutex& lock()
{
    static std::mutex instance;
    return instance;
}

std::atomic<Mode> mode { Mode::stopped };
HANDLE ownThread = nullptr;

// The message thread reads the runtime links itself while it runs startOnce's runtime. Held where the C
// runtime never destroys it: at process exit, where shutdownIfStarted does nothing, the window's thread and
// the links are gone already, and nothing may touch them.
std::unique_ptr<MessageThreadLinkWatch>& callingThreadLinkWatch()
{
    static auto* const watch = new std::unique_ptr<MessageThreadLinkWatch>();
    return *watch;
}

struct ThreadStart
{
    HMODULE module = nullptr;
    HANDLE running = nullptr;
};

DWORD WINAPI runMessageThread (void* parameter)
{
    auto& start = *static_cast<ThreadStart*> (parameter);
    const auto module = start.module;

    juce::initialiseJuce_GUI(); // this thread is the message thread now

    {
        // The runtime links are read here rather than on their reading threads, so an event wakes this
        // thread alone; they go back to their reading threads before JUCE goes.
        const MessageThreadLinkWatch linkWatch;
        SetEvent (start.running); // start is the starter's and gone after this
        juce::MessageManager::getInstance()->runDispatchLoop();
    }

    juce::shutdownJuce_GUI(); // JUCE's hidden window goes on its own thread, OLE is uninitialised here

    FreeLibraryAndExitThread (module, 0); // the module reference this thread held
    return 0;
}
} // namespace

bool GuiRuntime::startOnce()
{
    const std::lock_guard<std::mutex> sl (lock());

    if (mode != Mode::stopped)
        return false;

    juce::initialiseJuce_GUI();
    callingThreadLinkWatch() = std::make_unique<MessageThreadLinkWatch>();
    mode = Mode::callingThread;
    return true;
}

bool GuiRuntime::startOnOwnThread()
{
    const std::lock_guard<std::mutex> sl (lock());

    if (mode != Mode::stopped)
        return false;

    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
    {
        juce::initialiseJuce_GUI(); // a program running JUCE itself: one more user of its message thread
        mode = Mode::callingThread;
        return true;
    }

    ThreadStart start;

    if (! GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR> (&runMessageThread),
                              &start.module))
        return false;

    start.running = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    ownThread = start.running != nullptr ? CreateThread (nullptr, 0, &runMessageThread, &start, 0, nullptr) : nullptr;

    if (ownThread == nullptr)
    {
        if (start.running != nullptr)
            CloseHandle (start.running);

        FreeLibrary (start.module);
        return false;
    }

    WaitForSingleObject (start.running, INFINITE);
    CloseHandle (start.running);
    mode = Mode::ownThread;
    return true;
}

void GuiRuntime::stopOwnThread()
{
    const std::lock_guard<std::mutex> sl (lock());

    if (mode != Mode::ownThread)
        return;

    if (auto* manager = juce::MessageManager::getInstanceWithoutCreating())
        manager->stopDispatchLoop();

    WaitForSingleObject (ownThread, INFINITE);
    CloseHandle (std::exchange (ownThread, nullptr));
    mode = Mode::stopped;
}

void GuiRuntime::shutdownIfStarted()
{
    const std::lock_guard<std::mutex> sl (lock());

    if (mode != Mode::callingThread)
        return;

    // Its links go back to their reading threads first, so that no socket sends its window a message.
    callingThreadLinkWatch().reset();
    juce::shutdownJuce_GUI();
    mode = Mode::stopped;
}

bool GuiRuntime::isStarted() noexcept
{
    return mode != Mode::stopped;
}

bool GuiRuntime::isRunningOnOwnThread() noexcept
{
    return mode == Mode::ownThread;
}
