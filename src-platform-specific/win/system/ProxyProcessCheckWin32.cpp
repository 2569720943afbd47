#include "protocol/ProxyProcessCheck.h"
#include "diagnostics/Log.h"
#include "win/system/COMProxyConnection.h"

bool proxyIsProcessRunning (int processId)
{
    HY_SCOPE_TRACE;

    // Without an apartment or a proxy there is no one to ask; that is no error worth a line.
    if (! initialiseProxyApartment())
        return false;

    bool running = false;

    {
        const auto proxy = createProxyObject();
        LONG result = 0;

        if (! proxy)
            running = false;
        else if (FAILED (proxy->isProcessRunning ((LONG)processId, &result)))
            HY_LOG_TRACE ("Failed to check if process is running");
        else
            running = result != 0;
    }

    // The proxy is released above, before the apartment this call entered is left again.
    ::CoUninitialize();
    return running;
}
