#include "win/activex/ComModule.h"

#include "win/activex/DynamicObjectContext.h"

#include <atomic>

namespace
{
HINSTANCE moduleInstance = nullptr;
std::atomic<long> liveObjects { 0 };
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

void ComModule::objectCreated() noexcept
{
    ++liveObjects;
}

void ComModule::objectDestroyed() noexcept
{
    --liveObjects;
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
    return liveObjects.load() == 0 && serverLocks.load() == 0;
}

void ComModule::processDetach()
{
    DynamicObjectContext::clearContexts();
}
