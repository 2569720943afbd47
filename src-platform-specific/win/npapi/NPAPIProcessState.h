#pragma once

#include <juce_core/juce_core.h>

#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyFileLogger.h"
#include "win/npapi/NPAPIDeclarations.h"

/** The process-wide bookkeeping of the NPAPI instances.

    Threads: the browser's plug-in thread only (every NPAPI entry arrives there), so there is no lock.
*/
struct NPAPIProcessState
{
    /** Instances made by NPP_New and not yet destroyed by NPP_Destroy. */
    int liveInstanceCount = 0;

    /** The instance being constructed or re-windowed; null at all other times. nppForPlugin falls back to it for
        a plug-in that is not inside a holder.
    */
    NPP activeNpp = nullptr;

    /** The value of the embed parameter "L" that NPP_New saw last; reset when a first instance is made. */
    juce::String lastEmbedParameter;

    /** The log file NPP_New registers for an instance that has the embed parameter "L"; its own class, so that
        a new generation of instances removes these and no other host's loggers.
    */
    struct InstanceLogger : public MyFileLogger
    {
        using MyFileLogger::MyFileLogger;
    };

    /** Takes the instances' loggers out of the registry, and only those: an ActiveX control in the same process
        keeps its own.
    */
    static void removeInstanceLoggers()
    {
        LoggerRegistry::getInstance()->removeLoggers (
            [] (const MyLogger& logger) { return dynamic_cast<const InstanceLogger*> (&logger) != nullptr; });
    }

    static NPAPIProcessState& get() noexcept
    {
        static NPAPIProcessState state;
        return state;
    }
};
