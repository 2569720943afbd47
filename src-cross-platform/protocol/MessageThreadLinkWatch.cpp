#include "protocol/MessageThreadLinkWatch.h"

#include <juce_events/juce_events.h>

#include <deque>
#include <mutex>

namespace
{
// Guards the current watch and the links of every watch. Taken before a link's own lock.
std::mutex& watchLock()
{
    static std::mutex lock;
    return lock;
}

MessageThreadLinkWatch* currentWatch = nullptr;

// How many reads for a watch run on this thread now: more than one only if a link's callback ran the
// message loop.
thread_local int readsForWatch = 0;

// The messages kept during those reads. Used on the message thread alone.
std::deque<juce::MessageManager::MessageBase::Ptr>& keptMessages()
{
    static std::deque<juce::MessageManager::MessageBase::Ptr> kept;
    return kept;
}
} // namespace

MessageThreadLinkWatch::MessageThreadLinkWatch()
{
    // The loop polls the watch's handle only if it runs on this thread.
    const auto onRunningMessageThread = juce::MessageManager::getInstanceWithoutCreating() != nullptr &&
                                        juce::MessageManager::existsAndIsCurrentThread();
    jassert (onRunningMessageThread);

    if (! onRunningMessageThread || ! openReadiness())
        return;

    const std::lock_guard<std::mutex> wl (watchLock());
    jassert (currentWatch == nullptr); // one at a time

    if (currentWatch == nullptr)
        currentWatch = this;
}

MessageThreadLinkWatch::~MessageThreadLinkWatch()
{
    {
        const std::lock_guard<std::mutex> wl (watchLock());

        if (currentWatch == this)
            currentWatch = nullptr;

        // Out of the readiness first: once a link has heard that the watch ends, it may close its socket
        // at any time.
        for (auto& entry : links)
        {
            removeFromReadiness (entry.first);
            entry.second->watchEnding();
        }

        links.clear();
    }

    closeReadiness();
}

bool MessageThreadLinkWatch::watch (int socketHandle, Link& link)
{
    const std::lock_guard<std::mutex> wl (watchLock());
    auto* w = currentWatch;

    if (w == nullptr || socketHandle < 0 || w->links.count (socketHandle) != 0)
        return false;

    // The link puts its socket into the readiness itself, under its own lock, while the socket is sure
    // to be open; a link that refuses has put nothing in.
    w->links[socketHandle] = &link;

    if (link.watchStarted (*w))
        return true;

    w->links.erase (socketHandle);
    return false;
}

void MessageThreadLinkWatch::forget (int socketHandle, Link& link)
{
    const std::lock_guard<std::mutex> wl (watchLock());
    auto* w = currentWatch;

    if (w == nullptr)
        return;

    const auto found = w->links.find (socketHandle);

    if (found == w->links.end() || found->second != &link)
        return;

    w->links.erase (found);
    w->removeFromReadiness (socketHandle);
}

void MessageThreadLinkWatch::readReady (int socketHandle)
{
    Link* reading = nullptr;

    {
        // A socket forgotten since the platform reported it is not looked at; one whose handle a new link
        // has taken meanwhile is read at most once with nothing there.
        const std::lock_guard<std::mutex> wl (watchLock());
        const auto found = links.find (socketHandle);

        if (found == links.end())
            return;

        const auto turn = found->second->beginReadForWatch();

        if (turn == ReadTurn::read)
        {
            reading = found->second;
        }
        else if (turn == ReadTurn::never)
        {
            links.erase (found);
            removeFromReadiness (socketHandle);
        }
    }

    // The link cannot go while it is read: it waits for its reader before it releases the socket.
    if (reading != nullptr)
    {
        ++readsForWatch;
        reading->readForWatch();
        --readsForWatch;
    }
}

bool MessageThreadLinkWatch::runAfterThisRead (const juce::MessageManager::MessageBase::Ptr& message)
{
    if (readsForWatch == 0 || message == nullptr)
        return false;

    keptMessages().push_back (message);
    return true;
}

void MessageThreadLinkWatch::runKeptMessages()
{
    auto& kept = keptMessages();

    // One at a time, taken out before it runs: its callback may run the loop, which runs the rest.
    while (! kept.empty())
    {
        const auto message = std::move (kept.front());
        kept.pop_front();
        message->messageCallback();
    }
}
