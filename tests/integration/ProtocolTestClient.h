#pragma once

#include "protocol/FramedSocket.h"
#include "protocol/MessageCodec.h"
#include "protocol/MessageFields.h"

#include <functional>

/** The plug-in's end of the runtime link, as bare as it gets: a FramedSocket and a MessageCodec over
    the key as the runtime published it. Keeps every text it receives, counts the frames it refuses,
    and builds request texts the way the plug-in writes them. Header-only, so benchmarks can use it.
*/
class ProtocolTestClient : private FramedSocket::Listener
{
public:
    struct Completion
    {
        juce::String xid;
        int status = -1;
        juce::StringArray results;
    };

    explicit ProtocolTestClient (const juce::MemoryBlock& publishedKey, const juce::String& leadingToken = "451")
        : crypt ((int)publishedKey.getSize(), publishedKey.getData())
        , codec (crypt)
        , clientId (leadingToken)
        , socket (*this, "Test client")
    {
    }

    ~ProtocolTestClient() override
    {
        socket.disconnectWithoutReport();
    }

    bool connect (int port, int timeoutMs = 5000)
    {
        lost = false;
        return socket.connectTo ("127.0.0.1", port, timeoutMs);
    }

    void disconnect()
    {
        socket.disconnect();
    }

    bool isConnected() const
    {
        return socket.isConnected();
    }

    bool sendText (const juce::String& text)
    {
        const auto payload = codec.protect (text);
        return socket.sendFrame (payload.getData(), payload.getSize());
    }

    bool sendRaw (const void* bytes, size_t size)
    {
        return socket.sendRaw (bytes, size);
    }

    static juce::String newXid()
    {
        return "XID:" + juce::String::toHexString ((juce::int64)juce::Random::getSystemRandom().nextInt64());
    }

    /** "<client id> <method> [string:f1] ... [string:xid]", as the plug-in writes a request. */
    juce::String requestText (const juce::String& method, const juce::StringArray& fields,
                              const juce::String& xid) const
    {
        auto text = clientId + " " + method;

        for (const auto& field : fields)
            appendStringField (text, field);

        appendStringField (text, xid);
        return text;
    }

    /** Sends a request; returns its transaction id (a new one unless given). */
    juce::String request (const juce::String& method, const juce::StringArray& fields = {}, juce::String xid = {})
    {
        if (xid.isEmpty())
            xid = newXid();

        sendText (requestText (method, fields, xid));
        return xid;
    }

    /** Sends a request and waits for its completion. The wait begins before the send, as the plug-in's
        synchronous requests begin theirs, so that a quick answer is read on this thread. */
    bool call (const juce::String& method, const juce::StringArray& fields, Completion& completion,
               int timeoutMs = 20000)
    {
        socket.beginCallerWait();
        juce::String xid;

        try
        {
            xid = request (method, fields);
        }
        catch (...)
        {
            socket.endCallerWait();
            throw;
        }

        return waitForCompletion (xid, completion, timeoutMs); // takes the begun wait over
    }

    static bool parseCompletion (const juce::String& text, Completion& completion)
    {
        juce::String name, parameters;
        splitEventText (text, name, parameters);

        if (name != "CallCompleted")
            return false;

        int cursor = 0;
        completion.xid = readStringField (cursor, parameters);
        completion.status = readUIntField (cursor, parameters);
        completion.results.clear();
        readStringVectField (cursor, parameters, completion.results);
        return true;
    }

    /** Waits until the nth text (counting from 0) that satisfies the condition has arrived. The waiting
        thread reads the link itself meanwhile, as the plug-in's synchronous requests do. */
    bool waitForText (const std::function<bool (const juce::String&)>& condition, int timeoutMs,
                      juce::String* found = nullptr, int nth = 0)
    {
        const auto seek = [&]
        {
            const juce::ScopedLock sl (lock);
            int seen = 0;

            for (const auto& text : texts)
            {
                if (condition (text) && seen++ == nth)
                {
                    if (found != nullptr)
                        *found = text;

                    return true;
                }
            }

            return false;
        };

        // An ended link brings nothing more: what has arrived before is all there is.
        return socket.waitWhileReading (seek, timeoutMs) == FramedSocket::WaitOutcome::done;
    }

    bool waitForCompletion (const juce::String& xid, Completion& completion, int timeoutMs = 20000, int nth = 0)
    {
        juce::String text;
        const auto found = waitForText (
            [&xid] (const juce::String& t)
            {
                Completion c;
                return parseCompletion (t, c) && c.xid == xid;
            },
            timeoutMs, &text, nth);

        return found && parseCompletion (text, completion);
    }

    /** Every text received so far that starts with the prefix, oldest first. */
    juce::StringArray textsStartingWith (const juce::String& prefix) const
    {
        const juce::ScopedLock sl (lock);
        juce::StringArray matching;

        for (const auto& text : texts)
            if (text.startsWith (prefix))
                matching.add (text);

        return matching;
    }

    /** Forgets the texts received so far. */
    void clearTexts()
    {
        const juce::ScopedLock sl (lock);
        texts.clear();
    }

    bool waitForLoss (int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

        while (! lost && juce::Time::getMillisecondCounter() < deadline)
            lossEvent.wait (50);

        return lost;
    }

    int getRefusedFrames() const noexcept
    {
        return refusedFrames;
    }

    const MessageCodec& getCodec() const noexcept
    {
        return codec;
    }

private:
    void frameReceived (const juce::MemoryBlock& payload) override
    {
        juce::String text;

        if (! codec.unprotect (payload.getData(), payload.getSize(), text))
        {
            ++refusedFrames;
            return;
        }

        const juce::ScopedLock sl (lock);
        texts.add (text);
    }

    void socketLost() override
    {
        lost = true;
        lossEvent.signal();
    }

    const CryptUtils crypt;
    const MessageCodec codec;
    const juce::String clientId;

    juce::CriticalSection lock;
    juce::StringArray texts;
    juce::WaitableEvent lossEvent;
    std::atomic<bool> lost { false };
    std::atomic<int> refusedFrames { 0 };

    FramedSocket socket;

    JUCE_DECLARE_NON_COPYABLE (ProtocolTestClient)
};
