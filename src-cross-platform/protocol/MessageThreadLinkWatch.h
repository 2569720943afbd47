#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <map>

/** Lets the message thread read links itself, so that what arrives on a link wakes the thread that runs
    the listeners and no other: an event then costs this process one wake-up (the message thread's)
    rather than two (the link's reading thread's, then the message thread's for the posted event).

    A watch is made and destroyed on the message thread of a process whose message loop runs for as long
    as the watch lives; while it lives it is the process's current watch (one at a time). A link moved to
    it (FramedSocket::moveReadingToMessageThread) is then read by the message thread whenever bytes
    arrive and no other thread reads it; a caller that reads its own answer takes the link's socket out of
    the watch meanwhile, as it takes it out of the reading thread's wait. When the watch goes, its links go
    back to their reading threads.

    On POSIX the message loop polls one handle for every watched link, an epoll set, which sockets can be
    added to, taken out of and put back into from any thread at once (JUCE's own list of descriptors can
    only be changed without waiting by the message thread). On Windows, whose message loops (a browser's,
    or JUCE's) wake only for window messages, each watched socket sends a message to a message-only window
    of the message thread (WSAAsyncSelect); taking the socket out selects no messages. That selection
    replaces the reading thread's (WSAEventSelect), so there a watched link's end is found by the message
    thread, when it runs, rather than by the reading thread.

    What a link's callbacks hand to the message thread while it reads for the watch need not go through
    the message queue, which would cost the loop a wake-up of its own (POSIX: a write and a read of the
    queue's pipe, and a poll): runAfterThisRead keeps it, and it runs as soon as the read has ended.

    Threading: made and destroyed on the message thread; watch and forget from any thread; setWatching
    from any thread while the link is watched (until its watchEnding); a link's callbacks come on the
    message thread, watchStarted also on the thread that calls watch. The watch's lock is taken before a
    link's own and is never held while a link reads.
*/
class MessageThreadLinkWatch
{
public:
    /** What a watched link says when its socket is reported. */
    enum class ReadTurn
    {
        read,  // the message thread is now the link's reader: readForWatch follows
        later, // another thread reads it now
        never  // it has ended (or left the watch): the watch drops it
    };

    /** What a watched link does for the watch. */
    struct Link
    {
        virtual ~Link() = default;

        /** The watch takes the link: the link puts its socket into the watch (setWatching) unless a caller
            reads it now. False if it cannot be taken (it has ended, or is watched already). */
        virtual bool watchStarted (MessageThreadLinkWatch& watch) = 0;

        /** On the message thread, its socket readable (or ended), under the watch's lock; for read,
            readForWatch follows without it. */
        virtual ReadTurn beginReadForWatch() = 0;
        virtual void readForWatch() = 0;

        /** The watch goes: the link takes its socket out of it and goes back to its reading thread. */
        virtual void watchEnding() = 0;
    };

    /** On the message thread, with the message loop about to run. */
    MessageThreadLinkWatch();

    /** On the message thread; every watched link goes back to its reading thread. */
    ~MessageThreadLinkWatch();

    /** False where it was not made on a running message thread, or the system refused what it needs. */
    bool isValid() const noexcept
    {
        return readinessHandle != noReadiness;
    }

    /** Hands the link with that socket to the current watch. False, and the link is left as it was, if
        there is no current watch, or the link cannot be taken. */
    static bool watch (int socketHandle, Link& link);

    /** Takes the link out of whichever watch has it, if any. Never waits for the message thread. */
    static void forget (int socketHandle, Link& link);

    /** Whether arriving bytes on a watched socket wake the message thread (the first call puts it into
        the readiness). Only while the socket is open. Never blocks; false if the system refused. */
    bool setWatching (int socketHandle, bool shouldWatch) noexcept;

    /** On the message thread while it reads a link for a watch (in a link's callbacks): keeps the message
        to run on this thread as soon as the read has ended, after those kept before it, with no lock of
        the watch or the link held. False elsewhere, and the message is not kept: the caller posts it.
    */
    static bool runAfterThisRead (const juce::MessageManager::MessageBase::Ptr& message);

    /** On the message thread: runs the kept messages, oldest first. A message posted to the queue that
        must not overtake them (it was posted after they were kept) calls this before its own work; a
        kept message whose callback runs the loop again has the rest run inside it, in the same order.
    */
    static void runKeptMessages();

private:
    friend struct MessageThreadLinkWatchWindow; // Windows: the window whose messages report the sockets

    /** On the message thread: the platform found the socket readable (or ended). */
    void readReady (int socketHandle);

    // The platform's part: what the message loop waits for, and the sockets in it.
    bool openReadiness();
    void closeReadiness();
    void removeFromReadiness (int socketHandle);

    static constexpr juce::pointer_sized_int noReadiness = -1;
    juce::pointer_sized_int readinessHandle = noReadiness; // POSIX: the epoll set; Windows: the window
    std::map<int, Link*> links;                            // by socket handle; guarded by the watch's lock

    JUCE_DECLARE_NON_COPYABLE (MessageThreadLinkWatch)
};
