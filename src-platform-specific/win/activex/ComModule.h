#pragma once

#include <windows.h>

#include <juce_core/juce_core.h>

/** The process-wide state of the in-process COM server: the library's module instance and the
    counts that decide whether COM may unload the library.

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

    /** A control object or class factory came into being, or went. */
    static void objectCreated() noexcept;
    static void objectDestroyed() noexcept;

    /** IClassFactory::LockServer. */
    static void lockServer (bool lock) noexcept;

    /** No live object or factory and no outstanding lock. */
    static bool canUnloadNow() noexcept;

    /** What process detach does for the ActiveX side: the call contexts go (their windows with them). */
    static void processDetach();
};
