#pragma once

#include "protocol/AnswerSignal.h"

#include <juce_core/juce_core.h>

/** A transport that moves opaque byte messages between the plug-in and the calling runtime: the
    direct loopback connection, or the out-of-process proxy. It reports to a ClientConnectionCallback.
    Destroying a transport ends its link.
*/
class ClientConnection
{
public:
    virtual ~ClientConnection() = default;

    /** Connects to the runtime; true when the link is up. */
    virtual bool con_connectToSocket (const juce::String& host, int port, int timeoutMs) = 0;

    /** Sends one message; true if the whole message was handed on. */
    virtual bool con_sendMessage (const juce::MemoryBlock& message) = 0;

    /** Waits until the answer's signal is given or the time has passed; true if it was given. A
        transport may read its link on the waiting thread meanwhile and report what arrives to its
        callback on that thread; this one only waits. */
    virtual bool con_waitForAnswer (const AnswerSignal& answered, int timeoutMs)
    {
        return answered.wait (timeoutMs);
    }

    /** Begun on the waiting thread before it sends a request whose answer it will wait for: a transport
        that reads on the waiting thread then keeps what arrives before the wait for it, and its next
        con_waitForAnswer on that thread takes the begun wait over. True if something was begun;
        con_endWaitingForAnswer ends what the wait has not taken over. This one keeps nothing. */
    virtual bool con_beginWaitingForAnswer()
    {
        return false;
    }

    virtual void con_endWaitingForAnswer() {}

    virtual void con_disconnect() = 0;

    virtual bool con_isConnected() = 0;
};
