/*
 * Reports the COM proxy transport as unavailable and creates no connection.
 */
#include "protocol/ProxyTransport.h"

bool proxyTransportAvailable() noexcept
{
    return false;
}

std::unique_ptr<ClientConnection> createCOMProxyConnection (ClientConnectionCallback&)
{
    return {};
}
