#pragma once

#include "protocol/ClientConnection.h"
#include "protocol/ClientConnectionCallback.h"

#include <memory>

/*  The second transport: an out-of-process proxy that carries the same protected messages when the
    direct loopback connection cannot be made. Only Windows has one (a COM local server).
*/

/** True where this platform has a proxy transport to switch to. The native build has none, so a
    connection there keeps its direct transport after a failed connect.
*/
bool proxyTransportAvailable() noexcept;

/** A proxy transport reporting to the callback, or nullptr when the proxy cannot be set up. */
std::unique_ptr<ClientConnection> createCOMProxyConnection (ClientConnectionCallback& callback);
