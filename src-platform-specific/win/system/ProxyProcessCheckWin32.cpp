#include "protocol/ProxyProcessCheck.h"
#include "diagnostics/Log.h"
#include "win/system/COMProxyConnection.h"

bool proxyIsProcessRunning (int processId)
{
    HY_SCOPE_TRACE;

    // Only a proxy this process already uses is asked: a liveness check must never start a proxy
    // process (each check would start one, and wait for it). Without one there is no one to ask; that
    // is no error worth a line.
    LONG running = 0;
    const auto result = ProxyCallThread::callAnyLive ([processId] (IRPCProxy& proxy, LONG& answer)
                                                      { return proxy.isProcessRunning ((LONG)processId, &answer); },
                                                      running, COMProxyConnection::callTimeoutMs);

    if (result == E_ABORT)
        return false;

    if (FAILED (result))
    {
        HY_LOG_TRACE ("Failed to check if process is running");
        return false;
    }

    return running != 0;
}
