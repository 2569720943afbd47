#include "diagnostics/ScopeTrace.h"

#include "diagnostics/Log.h"

ScopeTrace::ScopeTrace (const juce::String& qualifiedFunction, int lineNumber)
    : function (qualifiedFunction)
    , line (lineNumber)
{
    if (isLogLevelEnabled (LogLevel::scope))
        logScope ("\t\tEnter: " + logSuffix (function, line));
}

ScopeTrace::~ScopeTrace()
{
    if (isLogLevelEnabled (LogLevel::scope))
        logScope ("\t\tLeave: " + logSuffix (function, line));
}
