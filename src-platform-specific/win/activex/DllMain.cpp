#include <windows.h>

#include "diagnostics/Log.h"

// The library's process attach and detach. Nothing here may wait on another thread: the loader lock is held.
extern "C" BOOL WINAPI DllMain (HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        logTrace ("DLL_PROCESS_ATTACH");
    }
    else if (reason == DLL_PROCESS_DETACH)
    {
        logTrace ("DLL_PROCESS_DETACH");
    }

    return TRUE;
}
