#pragma once

#include <windows.h>

#include <juce_core/juce_core.h>

/** The process-wide state of the in-process COM server: the library's module instance and what
    decides whether COM may unload the library.

    The library may go only when no COM object it handed out lives (the control, the class factory,
    every IDispatch given to a page: ComObjectCount), no lock is outstanding, and no thread's call
    context lives (its window's procedure is the library's code; a context lives while the plug-in
    holds page objects of its thread or calls posted to it are pending).

    The module instance is set once at process attach. The counts are changed atomically, because
    COM calls DllCanUnloadNow from any thread while objects come and go on their apartment threads.
*/
struct ComModule
{
    /** Remembers the library's module handle (process attach). */
    static void setInstance (HINSTANCE instance) noexcept;

    /** The library's module handle. In a program that links the hosts' code directly (the tests), no
        attach ever ran: then the module that holds this code.
    */
    static HINSTANCE getInstance() noexcept;

    /** The full path of the file the module instance was loaded from (empty if it does not fit MAX_PATH). */
    static juce::String getLibraryPath();

    /** IClassFactory::LockServer. */
    static void lockServer (bool lock) noexcept;

    /** No live COM object, no outstanding lock and no live call context. */
    static bool canUnloadNow() noexcept;

    /** DllCanUnloadNow: when the library can go, its GUI runtime's thread is ended here first (never
        in DllMain, where the loader lock is held); S_OK then, else S_FALSE.
    */
    static HRESULT unloadNowIfUnused();

    /** What process detach does for the ActiveX side: the call contexts go (their windows with them). */
    static void processDetach();
};
