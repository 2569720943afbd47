#include <windows.h>

#include "diagnostics/Log.h"
#include "win/activex/ComModule.h"
#include "win/host/PluginGuiRuntime.h"

// The library's process attach and detach. Nothing here may wait on another thread: the loader lock is held.
extern "C" BOOL WINAPI DllMain (HINSTANCE module, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        ComModule::setInstance (module);
        logTrace ("DLL_PROCESS_ATTACH");
    }
    else if (reason == DLL_PROCESS_DETACH)
    {
        logTrace ("DLL_PROCESS_DETACH");
        ComModule::processDetach();

        // When the process ends (reserved is set) its other threads are gone already, and shutting the
        // GUI runtime down would wait for them for ever; the system reclaims everything anyway.
        if (reserved == nullptr)
            shutdownPluginGuiRuntime();
    }

    return TRUE;
}
