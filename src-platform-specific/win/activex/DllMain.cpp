#include <windows.h>

#include <juce_core/juce_core.h>

#include "diagnostics/Log.h"
#include "win/activex/ComModule.h"
#include "win/hosting/GuiRuntime.h"

// The library's process attach and detach. Nothing here may wait on another thread: the loader lock is held.
extern "C" BOOL WINAPI DllMain (HINSTANCE module, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        ComModule::setInstance (module);
        // JUCE registers its window classes with this module, not with the browser's executable.
        juce::Process::setCurrentModuleInstanceHandle (module);
        logTrace ("DLL_PROCESS_ATTACH");
    }
    else if (reason == DLL_PROCESS_DETACH)
    {
        logTrace ("DLL_PROCESS_DETACH");
        ComModule::processDetach();

        // At process exit (reserved is set) every other thread is already gone, so shutting down would only
        // wait for threads that cannot answer; the system reclaims everything anyway.
        if (reserved == nullptr)
            GuiRuntime::shutdownIfStarted();
    }

    return TRUE;
}
