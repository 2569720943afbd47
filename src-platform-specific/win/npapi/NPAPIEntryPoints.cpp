// The library's NPAPI entry points and the plug-in function table they hand the browser.
//
// Every entry runs on the browser's plug-in thread. Each checks what the browser passed before using it: a null
// instance gives 2, a missing instance or an unanswered variable 1, a missing or too small table 3, a browser
// table of another major version 8. Pointers the browser should have filled but left null are refused the same
// way and never read. Each is a guarded entry (NPAPIEntryGuard.h): an exception inside fails it with an ERROR
// line (NPP_New with 5, out of memory; the others with 1, NPP_Write with -1) and never reaches the browser.

#include "diagnostics/Log.h"
#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyFileLogger.h"
#include "win/hosting/GuiRuntime.h"
#include "win/npapi/JucePluginInstance.h"
#include "win/npapi/NPAPIProcessState.h"
#include "win/npapi/URLFetchCtx.h"
#include "win/npapi/scripting/BrowserFunctions.h"
#include "win/npapi/scripting/NPAPIEntryGuard.h"
#include "win/npapi/scripting/NPVariantConversions.h"

#include <cstring>

namespace
{
constexpr const char* pluginName = "Halcyra Video Calling Plugin";
constexpr const char* pluginDescription = "Halcyra Video Calling Plugin, Copyright (C) 2012-2026 Velmo Limited";

/** The largest write NPP_WriteReady offers to take at once: 2^28 - 1. */
constexpr int32_t maximumWriteReady = 268435455;

JucePluginInstance* instanceOf (NPP npp) noexcept
{
    return static_cast<JucePluginInstance*> (npp->pdata);
}

/** The value of the first parameter named exactly "L", if any. */
bool findEmbedParameter (int16_t argc, char* argn[], char* argv[], juce::String& name, juce::String& value)
{
    if (argc <= 0 || argn == nullptr || argv == nullptr)
        return false;

    for (int i = 0; i < argc; ++i)
    {
        if (argn[i] != nullptr && std::strcmp (argn[i], "L") == 0)
        {
            name = textFromBrowserUTF8 (argn[i]);
            value = textFromBrowserUTF8 (argv[i]);
            return true;
        }
    }

    return false;
}
} // namespace

//==============================================================================
static NPError NPP_New (NPMIMEType, NPP npp, uint16_t mode, int16_t argc, char* argn[], char* argv[], NPSavedData*)
{
    HY_SCOPE_TRACE;

    if (npp == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;

    auto& state = NPAPIProcessState::get();

    // A first instance starts a new generation of the NPAPI log; loggers of other hosts in the process stay.
    if (state.liveInstanceCount == 0)
    {
        NPAPIProcessState::removeInstanceLoggers();
        state.lastEmbedParameter = {};
    }

    juce::String name, value;

    if (mode == NP_EMBED && findEmbedParameter (argc, argn, argv, name, value))
    {
        LoggerRegistry::getInstance()->addLogger (
            std::make_unique<NPAPIProcessState::InstanceLogger> ("webplugin", MyFileLogger::defaultMaximumPendingBytes,
                                                                 MyFileLogger::pluginFlushIntervalMs),
            LoggerRegistry::defaultMask);
        HY_LOG_TRACE (name);
        HY_LOG_TRACE (value);
        state.lastEmbedParameter = value;
    }

    if (state.liveInstanceCount == 0)
    {
        HY_LOG_TRACE ("initialiseJuce_GUI()");
        GuiRuntime::startOnce();
    }

    std::unique_ptr<JucePluginInstance> instance;

    {
        const juce::ScopedValueSetter<NPP> active (state.activeNpp, npp, nullptr);
        instance = std::make_unique<JucePluginInstance> (npp);
    }

    ++state.liveInstanceCount;
    npp->pdata = instance.release();
    return NPERR_NO_ERROR;
}

static NPError NPP_Destroy (NPP npp, NPSavedData**)
{
    HY_SCOPE_TRACE;

    if (npp == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;

    std::shared_ptr<JucePluginInstance> instance (instanceOf (npp));

    if (instance == nullptr)
        return NPERR_NO_ERROR;

    npp->pdata = nullptr;
    --NPAPIProcessState::get().liveInstanceCount;

    // From here on the instance asks the browser nothing. The browser may call NPP_Destroy from inside one of the
    // instance's own browser queries, whose frames still use it, so it is deleted once they have returned.
    instance->browserDestroyed();
    NPAPIEntryScope::runOutsideEntries (
        [instance]() mutable
        {
            instance.reset();
            HY_LOG_TRACE ("Deleted the JucePluginInstance");
        });

    return NPERR_NO_ERROR;
}

static NPError NPP_SetWindow (NPP npp, NPWindow* window)
{
    HY_SCOPE_TRACE;

    if (npp == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;

    auto* instance = instanceOf (npp);

    if (window == nullptr || instance == nullptr)
        return NPERR_GENERIC_ERROR;

    HY_LOG_TRACE ("SETTING WINDOW for npp " + juce::String ((juce::pointer_sized_uint)npp));

    bool succeeded;

    {
        const juce::ScopedValueSetter<NPP> active (NPAPIProcessState::get().activeNpp, npp, nullptr);
        succeeded = instance->setWindow (window);
    }

    return succeeded ? NPERR_NO_ERROR : NPERR_MODULE_LOAD_FAILED_ERROR;
}

static NPError NPP_NewStream (NPP npp, NPMIMEType, NPStream*, NPBool, uint16_t*)
{
    return npp != nullptr ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

static NPError NPP_DestroyStream (NPP npp, NPStream*, NPReason)
{
    return npp != nullptr ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

static void NPP_StreamAsFile (NPP, NPStream*, const char*) {}

static int32_t NPP_WriteReady (NPP npp, NPStream*)
{
    return npp != nullptr ? maximumWriteReady : NPERR_INVALID_INSTANCE_ERROR;
}

static int32_t NPP_Write (NPP npp, NPStream* stream, int32_t, int32_t length, void* buffer)
{
    if (npp == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;

    // A negative length, or data that is not there, is nothing to take: a negative answer tells the browser
    // the write failed.
    if (length < 0 || (length > 0 && buffer == nullptr))
        return -1;

    if (stream != nullptr && stream->notifyData != nullptr)
        static_cast<URLFetchCtx*> (stream->notifyData)->moreData (buffer, (size_t)length);

    return length;
}

static void NPP_Print (NPP, NPPrint*) {}

static int16_t NPP_HandleEvent (NPP, void*)
{
    return 0;
}

static void NPP_URLNotify (NPP npp, const char* url, NPReason reason, void* notifyData)
{
    HY_SCOPE_TRACE;

    if (npp == nullptr)
        return;

    HY_LOG_TRACE ("NPP_URLNotify extracting context ");

    std::unique_ptr<URLFetchCtx> context (static_cast<URLFetchCtx*> (notifyData));

    if (context == nullptr)
        return;

    const auto address = textFromBrowserUTF8 (url);

    if (reason != NPRES_DONE)
    {
        HY_LOG_TRACE ("URL request failed, reason: " + juce::String (reason));
        context->listener.fetchFailed (address);
    }
    else
    {
        HY_LOG_TRACE ("URL request succeeded");
        context->listener.fetchSucceeded (address, context->data);
    }

    HY_LOG_TRACE ("NPP_URLNotify deleteing context ");
}

static NPError NPP_GetValue (NPP npp, NPPVariable variable, void* value)
{
    if (npp == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;

    auto* instance = instanceOf (npp);

    if (instance == nullptr || value == nullptr)
        return NPERR_GENERIC_ERROR;

    switch (variable)
    {
        case NPPVpluginNameString:
            *static_cast<const char**> (value) = pluginName;
            return NPERR_NO_ERROR;

        case NPPVpluginDescriptionString:
            *static_cast<const char**> (value) = pluginDescription;
            return NPERR_NO_ERROR;

        case NPPVpluginScriptableNPObject:
        {
            // Null when the browser destroyed the instance while the object was being made.
            auto* object = instance->getScriptableObject();
            *static_cast<NPObject**> (value) = object;
            return object != nullptr ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
        }

        default:
            return NPERR_GENERIC_ERROR;
    }
}

static NPError NPP_SetValue (NPP npp, NPNVariable, void*)
{
    return npp != nullptr ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

//==============================================================================
// The table's entries: the functions above that do any work, each as a guarded entry (NPAPIEntryGuard.h).

static NPError guardedNew (NPMIMEType type, NPP npp, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                           NPSavedData* saved)
{
    return npapiEntry ("NPP_New", (NPError)NPERR_OUT_OF_MEMORY_ERROR,
                       [&] { return NPP_New (type, npp, mode, argc, argn, argv, saved); });
}

static NPError guardedDestroy (NPP npp, NPSavedData** saved)
{
    return npapiEntry ("NPP_Destroy", (NPError)NPERR_GENERIC_ERROR, [&] { return NPP_Destroy (npp, saved); });
}

static NPError guardedSetWindow (NPP npp, NPWindow* window)
{
    return npapiEntry ("NPP_SetWindow", (NPError)NPERR_GENERIC_ERROR, [&] { return NPP_SetWindow (npp, window); });
}

static int32_t guardedWrite (NPP npp, NPStream* stream, int32_t offset, int32_t length, void* buffer)
{
    return npapiEntry ("NPP_Write", (int32_t)-1, [&] { return NPP_Write (npp, stream, offset, length, buffer); });
}

static void guardedURLNotify (NPP npp, const char* url, NPReason reason, void* notifyData)
{
    npapiEntry ("NPP_URLNotify", [&] { NPP_URLNotify (npp, url, reason, notifyData); });
}

static NPError guardedGetValue (NPP npp, NPPVariable variable, void* value)
{
    return npapiEntry ("NPP_GetValue", (NPError)NPERR_GENERIC_ERROR,
                       [&] { return NPP_GetValue (npp, variable, value); });
}

static NPError fillEntryPoints (NPPluginFuncs* table)
{
    if (table == nullptr || (table->size != 0 && table->size < sizeof (NPPluginFuncs)))
        return NPERR_INVALID_FUNCTABLE_ERROR;

    table->size = sizeof (NPPluginFuncs);
    table->version = npapiPluginTableVersion;
    table->newp = guardedNew;
    table->destroy = guardedDestroy;
    table->setwindow = guardedSetWindow;
    table->newstream = NPP_NewStream;
    table->destroystream = NPP_DestroyStream;
    table->asfile = NPP_StreamAsFile;
    table->writeready = NPP_WriteReady;
    table->write = guardedWrite;
    table->print = NPP_Print;
    table->event = NPP_HandleEvent;
    table->urlnotify = guardedURLNotify;
    table->javaClass = nullptr;
    table->getvalue = guardedGetValue;
    table->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

//==============================================================================
extern "C" NPError NPAPI_ENTRY NP_GetEntryPoints (NPPluginFuncs* table)
{
    return npapiEntry ("NP_GetEntryPoints", (NPError)NPERR_GENERIC_ERROR,
                       [&]
                       {
                           HY_SCOPE_TRACE;
                           return fillEntryPoints (table);
                       });
}

extern "C" NPError NPAPI_ENTRY NP_Initialize (NPNetscapeFuncs* browserTable)
{
    return npapiEntry ("NP_Initialize", (NPError)NPERR_GENERIC_ERROR,
                       [&]
                       {
                           HY_SCOPE_TRACE;
                           return BrowserFunctions::install (browserTable);
                       });
}

extern "C" NPError NPAPI_ENTRY NP_Shutdown()
{
    return npapiEntry ("NP_Shutdown", (NPError)NPERR_GENERIC_ERROR,
                       [&]() -> NPError
                       {
                           HY_SCOPE_TRACE;
                           HY_LOG_TRACE ("NP_Shutdown Called");
                           return NPERR_NO_ERROR;
                       });
}
