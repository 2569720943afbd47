#include <windows.h>

#include <juce_core/juce_core.h>

#include "diagnostics/Log.h"
<<<<<<< HEAD
#include "win/hosting/GuiRuntime.h"
    =======
#include "win/activex/ComModule.h"
#include "win/host/PluginGuiRuntime.h"
    >>>>>>> wip/activex

    // The library's process attach and detach. Nothing here may wait on another thread: the loader lock is held.
    extern "C" BOOL WINAPI
    DllMain (HINSTANCE module, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
<<<<<<< HEAD
        // JUCE registers its window classes with this module, not with the browser's executable.
        juce::Process::setCurrentModuleInstanceHandle (module);
=======
        ComModule::setInstance (module);
>>>>>>> wip/activex
        logTrace ("DLL_PROCESS_ATTACH");
    }
    else if (reason == DLL_PROCESS_DETACH)
    {
        logTrace ("DLL_PROCESS_DETACH");
<<<<<<< HEAD

        // At process exit (reserved is set) every other thread is already gone, so shutting down would only
        // wait for threads that cannot answer; the system reclaims everything anyway.
        if (reserved == nullptr)
            GuiRuntime::shutdownIfStarted();
=======
        ComModule::processDetach();

        // When the process ends (reserved is set) its other threads are gone already, and shutting the
        // GUI runtime down would wait for them for ever; the system reclaims everything anyway.
        if (reserved == nullptr)
            shutdownPluginGuiRuntime();
>>>>>>> wip/activex
    }

    return TRUE;
}
