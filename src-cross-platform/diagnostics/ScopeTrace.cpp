#include "diagnostics/ScopeTrace.h"

#include "diagnostics/Log.h"

ScopeTrace::Site::Site (const juce::String& qualifiedFunction, int line)
    : enterLine ("\t\tEnter: " + logSuffix (qualifiedFunction, line))
    , leaveLine ("\t\tLeave: " + logSuffix (qualifiedFunction, line))
{
}

ScopeTrace::ScopeTrace (const Site& siteToUse)
    : site (siteToUse)
{
    try
    {
        if (isLogLevelEnabled (LogLevel::scope))
            logScope (site.enterLine);
    }
    catch (...)
    {
        LoggingNeverThrows::rethrowUnlessOpen();
    }
}

ScopeTrace::~ScopeTrace()
{
    // A destructor: a Leave line that cannot be written is given up, whatever the thread is doing.
    try
    {
        if (isLogLevelEnabled (LogLevel::scope))
            logScope (site.leaveLine);
    }
    catch (...)
    {
    }
}
