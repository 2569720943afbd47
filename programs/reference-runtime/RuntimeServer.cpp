/*
 * Accepts loopback connections on one thread and keeps a session for each client. Call listen()
 * first, then start(); requests travel from a session's reading thread through requestReceived()
 * to the sink, and answers go back through sendTo() or broadcast(). listenerLock guards the socket
 * and sessionLock the session list. Sessions are taken out of the list under the lock but
 * destroyed after it is released. The sink is held by reference and must outlive the server.
 */
#include "RuntimeServer.h"
#include "diagnostics/Log.h"

// The corruption member is built from crypt, so crypt must stay declared before it in the class:
// members are initialised in declaration order.
RuntimeServer::RuntimeServer (const juce::MemoryBlock& runtimeSideKey, RequestSink& s)
    : juce::Thread ("Runtime accept")
    , sink (s)
    , crypt ((int)runtimeSideKey.getSize(), runtimeSideKey.getData())
    , corruption (crypt, runtimeSideKey)
{
}

RuntimeServer::~RuntimeServer()
{
    // The thread uses the members, and the juce::Thread base is destroyed after them, so the
    // thread has to end here.
    stop();
}

bool RuntimeServer::listen (int port)
{
    if (! crypt.isActive() || ! listener.createListener (port, "127.0.0.1"))
        return false;

    // With port 0 the system chooses, so the real number is read back. setRefusingConnections()
    // needs it to open the same port again.
    boundPort = listener.getBoundPort();
    return boundPort > 0;
}

int RuntimeServer::getPort() const noexcept
{
    return boundPort;
}

void RuntimeServer::start()
{
    startThread();
}

void RuntimeServer::stop()
{
    // The accept thread notices within its 100 ms wait; the socket is closed only once no thread uses it.
    signalThreadShouldExit();
    // Far longer than one wait of the loop, because JUCE ends a thread by force when this time
    // runs out.
    stopThread (4000);

    {
        const juce::ScopedLock sl (listenerLock);
        listener.close();
    }

    // Comes after the accept thread has ended, so no new session can join the list once it is
    // emptied.
    dropAll();
}

bool RuntimeServer::sendTo (int sessionId, const juce::String& text)
{
    const juce::ScopedLock sl (sessionLock);

    // A lost session can stay listed until the accept thread's next round, hence the second test.
    // Ids count up from 1, so a late answer does not reach a newer client.
    for (auto* session : sessions)
        if (session->getId() == sessionId && ! session->isLost())
            return session->sendText (text);

    return false;
}

int RuntimeServer::broadcast (const juce::String& text)
{
    const juce::ScopedLock sl (sessionLock);
    int sent = 0;

    for (auto* session : sessions)
        if (! session->isLost() && session->sendText (text))
            ++sent;

    return sent;
}

int RuntimeServer::dropAll()
{
    juce::OwnedArray<RuntimeClientSession> dropped;

    {
        const juce::ScopedLock sl (sessionLock);
        // Swapping empties the shared list at once. If the sink answers on a reading thread,
        // sendTo() needs this lock, and waiting for that thread while holding it would block both.
        dropped.swapWith (sessions);
    }

    int count = 0;

    for (auto* session : dropped)
        if (! session->isLost())
            ++count;

    // Outside the lock: closing waits for each reading thread.
    dropped.clear();
    return count;
}

int RuntimeServer::countClients() const
{
    const juce::ScopedLock sl (sessionLock);
    int count = 0;

    for (auto* session : sessions)
        if (! session->isLost())
            ++count;

    return count;
}

void RuntimeServer::setCloseOnAccept (bool shouldClose) noexcept
{
    closeOnAccept = shouldClose;
}

bool RuntimeServer::setRefusingConnections (bool shouldRefuse)
{
    const juce::ScopedLock sl (listenerLock);

    // Without this, a repeated request to listen would try to bind a port that is already open.
    if (shouldRefuse == refusing)
        return true;

    refusing = shouldRefuse;

    if (refusing)
    {
        listener.close();
        return true;
    }

    return listener.createListener (boundPort, "127.0.0.1");
}

void RuntimeServer::corruptNextFrame (FrameCorruption::Mode mode) noexcept
{
    // Kept until a session takes it; a second call before then replaces the first mode.
    pendingCorruption = (int)mode;
}

void RuntimeServer::run()
{
    while (! threadShouldExit())
    {
        removeLostSessions();

        std::unique_ptr<juce::StreamingSocket> socket;

        {
            const juce::ScopedLock sl (listenerLock);

            // Waiting with a timeout keeps the loop responsive to stop() and to the clean-up above.
            if (! refusing && listener.waitUntilReady (true, 100) == 1)
                socket.reset (listener.waitForNextConnection());
        }

        // The timed wait is skipped while refusing, so without this pause the loop would spin.
        if (refusing)
            juce::Thread::sleep (20);

        // stop() may have been called during the wait; the new socket is then simply dropped and
        // closed.
        if (socket != nullptr && ! threadShouldExit())
            accept (std::move (socket));
    }
}

void RuntimeServer::accept (std::unique_ptr<juce::StreamingSocket> socket)
{
    if (closeOnAccept)
    {
        HY_LOG_TRACE ("Runtime: closing a connection right after accepting it");
        socket->close();
        return;
    }

    // Listed before it starts reading, under the lock so nothing can close it meanwhile: its first
    // request may be answered at once, and an answer finds its session in the list.
    const juce::ScopedLock sl (sessionLock);
    const auto sessionId = nextSessionId++;
    // The Owner base is private, so the conversion has to be made inside this class; make_unique
    // could not do it.
    RuntimeClientSession::Owner& owner = *this;
    auto* session = sessions.add (std::make_unique<RuntimeClientSession> (sessionId, crypt, owner));

    if (! session->start (std::move (socket)))
        HY_LOG_ERROR ("Runtime: could not start reading from client " + juce::String (sessionId));
}

void RuntimeServer::removeLostSessions()
{
    juce::OwnedArray<RuntimeClientSession> lost;

    {
        const juce::ScopedLock sl (sessionLock);

        // Runs backwards so that removing an entry does not shift those still to be checked.
        // removeAndReturn() gives up ownership and the local array takes it over.
        for (int i = sessions.size(); --i >= 0;)
            if (sessions.getUnchecked (i)->isLost())
                lost.add (sessions.removeAndReturn (i));
    }

    // Done after the lock is released, for the same reason as in dropAll().
    lost.clear();
}

void RuntimeServer::requestReceived (int sessionId, const juce::String& text)
{
    sink.requestReceived (sessionId, text);
}

FrameCorruption::Mode RuntimeServer::takePendingCorruption()
{
    // Reads and resets in one atomic step, so when two sessions ask at once only one gets the
    // mode.
    return (FrameCorruption::Mode)pendingCorruption.exchange ((int)FrameCorruption::Mode::none);
}

const FrameCorruption& RuntimeServer::getFrameCorruption() const
{
    return corruption;
}
