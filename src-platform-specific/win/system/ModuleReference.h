#pragma once

#include <windows.h>

/** A reference on the module (library or program) that holds this code, for a thread of its own
    that may still run when the host lets the library go: the thread ends with
    FreeLibraryAndExitThread (module, ...), so the code it runs is never unloaded under it, and
    nobody has to wait for it. nullptr when the module cannot be named. */
inline HMODULE referenceThisModule() noexcept
{
    HMODULE module = nullptr;

    if (! ::GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCWSTR> (reinterpret_cast<void*> (&referenceThisModule)), &module))
        module = nullptr;

    return module;
}

/** Ends the calling thread, giving back the module reference it was started with. */
[[noreturn]] inline void exitThreadAndReleaseModule (HMODULE module, DWORD exitCode) noexcept
{
    if (module != nullptr)
        ::FreeLibraryAndExitThread (module, exitCode);

    ::ExitThread (exitCode);
}
