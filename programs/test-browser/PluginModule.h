#pragma once

#include "NPAPIDeclarations.h"

#include <juce_core/juce_core.h>

#include <windows.h>

/** One plug-in library, loaded with LoadLibraryW and driven through its three exported entry points:
    open() loads it, finds the entry points by their plain names and calls NP_GetEntryPoints and
    NP_Initialize; close() calls NP_Shutdown and unloads it. The plug-in's function table is filled by the
    library. Used on the browser's thread only. The destructor closes the library if it is still open.
*/
class PluginModule
{
public:
    PluginModule() = default;
    ~PluginModule();

    /** False, with the reason, when the library cannot be loaded or refuses to start. */
    bool open (const juce::File& library, NPNetscapeFuncs* browserTable, juce::String& error);

    /** NP_Shutdown, then FreeLibrary. Returns NP_Shutdown's answer. */
    NPError close();

    bool isOpen() const noexcept
    {
        return module != nullptr;
    }

    const NPPluginFuncs& functions() const noexcept
    {
        return pluginTable;
    }

private:
    typedef NPError (NPAPI_ENTRY* GetEntryPointsFunction) (NPPluginFuncs*);
    typedef NPError (NPAPI_ENTRY* InitializeFunction) (NPNetscapeFuncs*);
    typedef NPError (NPAPI_ENTRY* ShutdownFunction)();

    template <typename Function>
    Function entryPoint (const char* name) const
    {
        // GetProcAddress gives a generic function pointer; the entry's own type is restored through void*.
        return reinterpret_cast<Function> (reinterpret_cast<void*> (GetProcAddress (module, name)));
    }

    HMODULE module = nullptr;
    ShutdownFunction shutdown = nullptr;
    NPPluginFuncs pluginTable {};

    JUCE_DECLARE_NON_COPYABLE (PluginModule)
};
