/*
 * Reports the proxy transport as present on Windows and makes COM proxy connections, logging the
 * reason when none can be made.
 */
#include "protocol/ProxyTransport.h"
#include "diagnostics/Log.h"
#include "win/system/COMProxyConnection.h"

#include <new>

bool proxyTransportAvailable() noexcept
{
    return true;
}

std::unique_ptr<ClientConnection> createCOMProxyConnection (ClientConnectionCallback& callback)
{
    HY_SCOPE_TRACE;

    // Running out of memory ends in the same empty pointer as a failed create().
    try
    {
        juce::String failure;
        auto connection = COMProxyConnection::create (callback, failure);

        if (connection == nullptr)
            HY_LOG_TRACE ("Failed to construct proxy connection: " + failure);

        return connection;
    }
    catch (const std::bad_alloc&)
    {
        HY_LOG_TRACE ("Failed to allocate proxy connection");
        return {};
    }
}
