#include "protocol/ProxyProcessCheck.h"
#include "diagnostics/Log.h"

// The proxy executable is not shipped yet, so it cannot vouch for any process.
bool proxyIsProcessRunning (int processId)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("No COM proxy to ask whether process " + juce::String (processId) + " runs");
    return false;
}
