#include "diagnostics/ScopeTrace.h"

#include "diagnostics/Log.h"

ScopeTrace::ScopeTrace (const juce::String& qualifiedFunction, int lineNumber)
    : function (qualifiedFunction)
    , line (lineNumber)
{
    try
    {
        if (isLogLevelEnabled (LogLevel::scope))
            logScope ("\t\tEnter: " + logSuffix (function, line));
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
            logScope ("\t\tLeave: " + logSuffix (function, line));
    }
    catch (...)
    {
    }
}
