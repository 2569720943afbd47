#include "win/activex/ComModule.h"

#include "win/activex/DynamicObjectContext.h"
#include "win/hosting/GuiRuntime.h"
#include "win/system/ComObject.h"

#include <atomic>

namespace
{
HINSTANCE moduleInstance = nullptr;
std::atomic<long> serverLocks { 0 };
} // namespace

void ComModule::setInstance (HINSTANCE instance) noexcept
{
    moduleInstance = instance;
}

HINSTANCE ComModule::getInstance() noexcept
{
    if (moduleInstance == nullptr)
    {
        HMODULE self = nullptr;

        if (GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCWSTR> (&ComModule::getInstance), &self))
            moduleInstance = self;
    }

    return moduleInstance;
}

juce::String ComModule::getLibraryPath()
{
    WCHAR path[MAX_PATH + 1] = {};
    const auto length = GetModuleFileNameW (getInstance(), path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? juce::String (path) : juce::String(); // a truncated path is no path
}

void ComModule::lockServer (bool lock) noexcept
{
    if (lock)
        ++serverLocks;
    else if (serverLocks.fetch_sub (1) <= 0)
        ++serverLocks; // an unlock without a lock is ignored
}

bool ComModule::canUnloadNow() noexcept
{
    return ComObjectCount::getLiveCount() == 0 && serverLocks.load() == 0 && DynamicObjectContext::getLiveCount() == 0;
}

HRESULT ComModule::unloadNowIfUnused()
{
    if (! canUnloadNow())
        return S_FALSE;

    // The GUI runtime's own thread runs code of this library: it ends before the library may go. An
    // object made meanwhile on another thread starts the runtime again, and then the library stays.
    GuiRuntime::stopOwnThread();
    return canUnloadNow() && ! GuiRuntime::isRunningOnOwnThread() ? S_OK : S_FALSE;
}

void ComModule::processDetach()
{
    DynamicObjectContext::clearContexts();
}
