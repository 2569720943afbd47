#include "TestRuntimePeer.h"
#include "protocol/MessageFields.h"

class TestRuntimePeer::Session : private FramedSocket::Listener
{
public:
    explicit Session (TestRuntimePeer& o)
        : owner (o)
        , socket (*this, "test runtime session")
    {
    }

    ~Session() override
    {
        socket.disconnectWithoutReport();
    }

    bool start (std::unique_ptr<juce::StreamingSocket> accepted)
    {
        return socket.adopt (std::move (accepted));
    }

    FramedSocket& getSocket() noexcept
    {
        return socket;
    }

private:
    void frameReceived (const juce::MemoryBlock& payload) override
    {
        juce::String text;

        if (owner.codec->unprotect (payload.getData(), payload.getSize(), text))
            owner.requestReceived (*this, text, payload.getSize());
    }

    void socketLost() override
    {
        if (! droppedHere)
            owner.clientClosed();
    }

public:
    std::atomic<bool> droppedHere { false };

private:
    TestRuntimePeer& owner;
    FramedSocket socket;
};

TestRuntimePeer::TestRuntimePeer()
    : juce::Thread ("test runtime accept")
{
    juce::MemoryBlock key (CryptUtils::keySize);
    juce::Random::getSystemRandom().fillBitsRandomly (key.getData(), key.getSize());
    keyText = juce::String::toHexString (key.getData(), (int)key.getSize(), 1);

    const auto runtimeKey = CryptUtils::keyForRuntimeSide (key);
    runtimeCrypt = std::make_unique<CryptUtils> ((int)runtimeKey.getSize(), runtimeKey.getData());
    codec = std::make_unique<MessageCodec> (*runtimeCrypt);
    startThread();
}

TestRuntimePeer::~TestRuntimePeer()
{
    signalThreadShouldExit();
    listener.close();
    stopThread (4000);

    // Outside the lock: a session's reading thread may be waiting for it, and closing waits for that thread.
    juce::OwnedArray<Session> ended;

    {
        const juce::ScopedLock sl (lock);
        ended.swapWith (sessions);
    }

    ended.clear();
}

void TestRuntimePeer::run()
{
    while (! threadShouldExit())
    {
        auto accepted = listener.accept();

        if (accepted == nullptr || threadShouldExit())
            return;

        auto session = std::make_unique<Session> (*this);
        juce::String greetingText;
        bool closeNow = false;

        {
            const juce::ScopedLock sl (lock);
            greetingText = greeting;
            closeNow = closeOnAccept;
        }

        if (closeNow)
        {
            accepted.reset();
            continue;
        }

        if (! session->start (std::move (accepted)))
            continue;

        if (greetingText.isNotEmpty())
        {
            const auto payload = codec->protect (greetingText);
            session->getSocket().sendFrame (payload.getData(), payload.getSize());
        }

        {
            const juce::ScopedLock sl (lock);
            sessions.add (std::move (session));
        }

        changed.signal();
    }
}

void TestRuntimePeer::answer (const juce::String& method, const juce::String& result, int fromReceipt)
{
    const juce::ScopedLock sl (lock);
    answers[method] = Answer { juce::StringArray (result), fromReceipt };
}

void TestRuntimePeer::answerWithList (const juce::String& method, const juce::StringArray& results)
{
    const juce::ScopedLock sl (lock);
    answers[method] = Answer { results, 1 };
}

void TestRuntimePeer::setCloseOnAccept (bool shouldClose)
{
    const juce::ScopedLock sl (lock);
    closeOnAccept = shouldClose;
}

void TestRuntimePeer::setGreeting (const juce::String& eventText)
{
    const juce::ScopedLock sl (lock);
    greeting = eventText;
}

void TestRuntimePeer::requestReceived (Session& session, const juce::String& text, size_t payloadSize)
{
    juce::String token, method, parameters;
    splitRequestText (text, token, method, parameters);

    // The transaction id is the last string field.
    const auto xid = text.fromLastOccurrenceOf ("[string:", false, false).upToFirstOccurrenceOf ("]", false, false);

    juce::String reply;

    {
        const juce::ScopedLock sl (lock);
        requests.add (text);
        frameSizes.add ((int)payloadSize + MessageFrame::headerSize);
        const auto receipt = ++receipts[text];
        const auto found = answers.find (method);

        if (found != answers.end() && receipt >= found->second.fromReceipt)
        {
            reply = "CallCompleted";
            appendStringField (reply, xid);
            appendUIntField (reply, 0);
            appendStringVectField (reply, found->second.results);
        }
    }

    if (reply.isNotEmpty())
    {
        const auto payload = codec->protect (reply);
        session.getSocket().sendFrame (payload.getData(), payload.getSize());
    }

    changed.signal();
}

bool TestRuntimePeer::waitForClients (int count, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

    while (getNumClients() < count)
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        changed.wait (20);
    }

    return true;
}

int TestRuntimePeer::getNumClients() const
{
    const juce::ScopedLock sl (lock);
    return sessions.size();
}

juce::MemoryBlock TestRuntimePeer::protect (const juce::String& text) const
{
    return codec->protect (text);
}

bool TestRuntimePeer::sendEvent (const juce::String& text)
{
    const auto payload = codec->protect (text);
    const juce::ScopedLock sl (lock);
    auto* session = sessions.getLast();
    return session != nullptr && session->getSocket().sendFrame (payload.getData(), payload.getSize());
}

bool TestRuntimePeer::sendRaw (const juce::MemoryBlock& bytes)
{
    const juce::ScopedLock sl (lock);
    auto* session = sessions.getLast();
    return session != nullptr && session->getSocket().sendRaw (bytes.getData(), bytes.getSize());
}

void TestRuntimePeer::dropClient()
{
    Session* session = nullptr;

    {
        const juce::ScopedLock sl (lock);
        session = sessions.getLast(); // sessions go only with the peer
    }

    // Outside the lock, which the session's reading thread may be waiting for.
    if (session != nullptr)
    {
        session->droppedHere = true;
        session->getSocket().disconnect();
    }
}

void TestRuntimePeer::clientClosed()
{
    {
        const juce::ScopedLock sl (lock);
        ++closedByClients;
    }

    changed.signal();
}

bool TestRuntimePeer::waitForClosedByClients (int count, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

    while (getNumClosedByClients() < count)
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        changed.wait (20);
    }

    return true;
}

int TestRuntimePeer::getNumClosedByClients() const
{
    const juce::ScopedLock sl (lock);
    return closedByClients;
}

juce::StringArray TestRuntimePeer::getRequests() const
{
    const juce::ScopedLock sl (lock);
    return requests;
}

juce::Array<int> TestRuntimePeer::getFrameSizes() const
{
    const juce::ScopedLock sl (lock);
    return frameSizes;
}

bool TestRuntimePeer::waitForRequests (int count, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

    while (getRequests().size() < count)
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        changed.wait (20);
    }

    return true;
}
