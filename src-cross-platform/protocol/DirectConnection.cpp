#include "protocol/DirectConnection.h"
#include "diagnostics/Log.h"
#include "protocol/SystemUtils.h"

DirectConnection::DirectConnection (ClientConnectionCallback& c)
    : callback (c)
    , socket (*this, "IPC")
{
    HY_SCOPE_TRACE;
}

DirectConnection::~DirectConnection()
{
    const LoggingNeverThrows quiet;
    HY_SCOPE_TRACE;
    socket.disconnectWithoutReport();
}

bool DirectConnection::con_connectToSocket (const juce::String& host, int port, int timeoutMs)
{
    HY_SCOPE_TRACE;

    // An old link is ended first, so its loss is reported as a loss and not taken for an immediate close.
    socket.disconnect();

    connecting = true;
    disconnectSignal.reset();

    if (! socket.connectTo (host, port, timeoutMs))
    {
        connecting = false;
        return false;
    }

    auto closedAtOnce = disconnectSignal.wait (settleTimeMs);
    connecting = false;

    // A loss that came between the end of the wait and the flag being cleared was signalled, not reported.
    if (! closedAtOnce)
        closedAtOnce = disconnectSignal.wait (0);

    return ! closedAtOnce;
}

bool DirectConnection::con_sendMessage (const juce::MemoryBlock& message)
{
    HY_SCOPE_TRACE;
    return socket.sendFrame (message.getData(), message.getSize());
}

void DirectConnection::con_disconnect()
{
    HY_SCOPE_TRACE;
    socket.disconnect();
}

bool DirectConnection::con_isConnected()
{
    HY_SCOPE_TRACE;
    return socket.isConnected();
}

void DirectConnection::socketConnected()
{
    connectionMade();
}

void DirectConnection::frameReceived (const juce::MemoryBlock& payload)
{
    messageReceived (payload);
}

void DirectConnection::socketLost()
{
    connectionLost();
}

void DirectConnection::connectionMade()
{
    HY_SCOPE_TRACE;
    callback.connectionMade();
}

void DirectConnection::connectionLost()
{
    const auto error = SystemUtils::getLastSystemError(); // before any logging can change it
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("IPC: Lost RPC connection " + logAddress (this) + " error: " + juce::String (error));

    if (connecting)
    {
        HY_LOG_TRACE ("IPC: signalling about disconnect event from connection " + logAddress (this));
        disconnectSignal.signal();
        return;
    }

    callback.connectionLost();
}

void DirectConnection::messageReceived (const juce::MemoryBlock& message)
{
    HY_SCOPE_TRACE;
    callback.messageReceived (message);
}
