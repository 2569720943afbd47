#include "protocol/ProxyTransport.h"
#include "diagnostics/Log.h"

bool proxyTransportAvailable() noexcept
{
    return true;
}

std::unique_ptr<ClientConnection> createCOMProxyConnection (ClientConnectionCallback&)
{
    // The COM proxy server is not part of this build yet, so the proxy can never be set up.
    HY_LOG_TRACE ("Failed to construct proxy connection: Failed to create COMProxyCallback object");
    return {};
}
