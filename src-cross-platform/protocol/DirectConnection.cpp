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

    if (! connectAndSettle (host, port, timeoutMs))
        return false;

    // Only once the connect has settled: until then frames wait on their reader, which must not be the
    // message thread. Where the message thread watches links, what arrives wakes it alone.
    socket.moveReadingToMessageThread();
    return true;
}

bool DirectConnection::connectAndSettle (const juce::String& host, int port, int timeoutMs)
{
    // An old link is ended first, so its loss is reported as a loss and not taken for an immediate close.
    socket.disconnect();

    linkCounts = false;
    settled.reset();
    connecting = true;
    disconnectSignal.reset();

    // Whatever the outcome, frames held back meanwhile are let go (delivered, or dropped with a link
    // that never counted).
    struct Settle
    {
        ~Settle()
        {
            connection.connecting = false;
            connection.settled.signal();
        }

        DirectConnection& connection;
    };

    const Settle settle { *this };

    if (! socket.connectTo (host, port, timeoutMs))
        return false;

    if (disconnectSignal.wait (settleTimeMs))
        return false;

    // Only now does the link count: one that closed at once was never made, so it is never lost either.
    // A loss from here on is reported as a loss, after the made connection.
    connectionMade();
    linkCounts = true;
    connecting = false;

    // A loss that came between the end of the wait and the flag being cleared was signalled, not
    // reported: it is reported now.
    if (disconnectSignal.wait (0))
        callback.connectionLost();

    return true;
}

bool DirectConnection::con_sendMessage (const juce::MemoryBlock& message)
{
    HY_SCOPE_TRACE;
    return socket.sendFrame (message.getData(), message.getSize());
}

bool DirectConnection::con_waitForAnswer (const AnswerSignal& answered, int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounter();
    const auto outcome = socket.waitWhileReading ([&answered] { return answered.isGiven(); }, timeoutMs);

    if (outcome != FramedSocket::WaitOutcome::linkEnded)
        return outcome == FramedSocket::WaitOutcome::done;

    // Nothing more comes through an ended link, but the caller is kept waiting as long as before.
    if (timeoutMs < 0)
        return answered.wait (-1);

    const auto elapsed = (int)(juce::Time::getMillisecondCounter() - start);
    return answered.wait (juce::jmax (0, timeoutMs - elapsed));
}

bool DirectConnection::con_beginWaitingForAnswer()
{
    return socket.beginCallerWait();
}

void DirectConnection::con_endWaitingForAnswer()
{
    socket.endCallerWait();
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
    // Reported once the link has stayed up for settleTimeMs (con_connectToSocket).
}

void DirectConnection::frameReceived (const juce::MemoryBlock& payload)
{
    // A frame the runtime sends the moment it accepts waits until the connect has decided whether the
    // link counts, so that it follows the made connection, and goes with a link that never counted.
    if (connecting)
        settled.wait (-1);

    if (linkCounts)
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
