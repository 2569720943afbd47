/*
 * Takes a plug-in library from loading to unloading. open() stores the module handle, the shutdown
 * function and the plug-in's table, and undoes its work when a step fails. close() relies on the
 * shutdown pointer to tell whether NP_Shutdown is due.
 */
#include "PluginModule.h"

PluginModule::~PluginModule()
{
    close();
}

bool PluginModule::open (const juce::File& library, NPNetscapeFuncs* browserTable, juce::String& error)
{
    module = LoadLibraryW (library.getFullPathName().toWideCharPointer());

    if (module == nullptr)
    {
        error = "LoadLibraryW failed with error " + juce::String ((int)GetLastError());
        return false;
    }

    auto getEntryPoints = entryPoint<GetEntryPointsFunction> ("NP_GetEntryPoints");
    auto initialize = entryPoint<InitializeFunction> ("NP_Initialize");
    shutdown = entryPoint<ShutdownFunction> ("NP_Shutdown");

    if (getEntryPoints == nullptr || initialize == nullptr || shutdown == nullptr)
    {
        error = "the library does not export NP_GetEntryPoints, NP_Initialize and NP_Shutdown by those names";
        shutdown = nullptr;
        FreeLibrary (module);
        module = nullptr;
        return false;
    }

    pluginTable = {};
    // Tells the plug-in how much of the table there is to fill.
    pluginTable.size = (uint16_t)sizeof (NPPluginFuncs);

    // The order of the Windows browsers: the plug-in's table first, then the browser's. A library that
    // refuses to start is unloaded without NP_Shutdown.
    const auto answer = getEntryPoints (&pluginTable);

    if (answer != NPERR_NO_ERROR)
    {
        error = "NP_GetEntryPoints answered " + juce::String ((int)answer);
        shutdown = nullptr;
    }
    else if (const auto started = initialize (browserTable); started != NPERR_NO_ERROR)
    {
        error = "NP_Initialize answered " + juce::String ((int)started);
        shutdown = nullptr;
    }
    else if (pluginTable.newp == nullptr || pluginTable.destroy == nullptr || pluginTable.getvalue == nullptr)
    {
        // NP_Initialize has succeeded here, so the shutdown pointer is kept and close() calls
        // NP_Shutdown before unloading.
        error = "the plug-in's table lacks NPP_New, NPP_Destroy or NPP_GetValue";
    }
    else
    {
        return true;
    }

    close();
    return false;
}

NPError PluginModule::close()
{
    // Makes a second call harmless, as when the destructor follows an explicit close().
    if (module == nullptr)
        return NPERR_NO_ERROR;

    const NPError answer = shutdown != nullptr ? shutdown() : (NPError)NPERR_NO_ERROR;
    FreeLibrary (module);
    module = nullptr;
    shutdown = nullptr;
    // The table's pointers lead into the code just unloaded, so they are cleared with it.
    pluginTable = {};
    return answer;
}
