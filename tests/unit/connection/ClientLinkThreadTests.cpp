// The link under several threads: a connect that meets a connection its reading thread is retiring,
// the sockets of lost links, and the links a released client leaves.

#include "ClientTestSupport.h"

#include <thread>

#if JUCE_WINDOWS
#include <winsock2.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace
{
/** The sockets this process holds open. */
int openSockets()
{
    int count = 0;
#if JUCE_WINDOWS
    // Every valid handle value (multiples of 4) that is a socket.
    DWORD flags = 0;

    for (ULONG_PTR value = 4; value < 0x20000; value += 4)
    {
        if (! GetHandleInformation (reinterpret_cast<HANDLE> (value), &flags))
            continue;

        int type = 0, size = (int)sizeof (type);
        count += getsockopt ((SOCKET)value, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*> (&type), &size) == 0 ? 1 : 0;
    }
#else
    for (const auto& entry :
         juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*", juce::File::findFilesAndDirectories))
    {
        char target[64] = {};
        const auto length = readlink (entry.getFile().getFullPathName().toRawUTF8(), target, sizeof (target) - 1);
        count += length > 0 && juce::String (target).startsWith ("socket:") ? 1 : 0;
    }
#endif
    return count;
}

using ClientLinkThreadTests = ConnectedClientTest;

TEST_F (ClientLinkThreadTests, AConnectWhileTheReadingThreadRetiresTheConnectionMakesANewOne)
{
    auto* retired = api->getConnection();

    {
        // Holding the connection lock keeps the retired connection current: its reading thread has
        // deactivated it and waits for the lock to detach it.
        const juce::ScopedLock cl (api->getConnectionLock());
        peer.dropClient();

        for (int i = 0; i < 2000 && retired->isActive(); ++i)
            juce::Thread::sleep (5);

        ASSERT_FALSE (retired->isActive());
        ASSERT_EQ (api->getConnection(), retired);

        EXPECT_TRUE (api->connect (peer.getPort(), peer.getKeyText()));
        EXPECT_NE (api->getConnection(), retired);
        EXPECT_TRUE (api->isConnected());
    }

    ASSERT_TRUE (peer.waitForClients (2));
    ASSERT_TRUE (waitForJournal ("OnClientConnected"));
    EXPECT_EQ (journalSnapshot(), juce::StringArray ("OnClientDisconnected", "OnClientConnected"));

    // The old connection's late detach leaves the new one alone.
    pumpMessagesFor (50);
    EXPECT_TRUE (api->isConnected());
    EXPECT_EQ (log.countStartingWith ("ClientAPI: connection " + logAddress (retired) + " has ended"), 1);
}

TEST_F (ClientLinkThreadTests, ALostLinkClosesItsSocket)
{
    const auto before = openSockets();
    constexpr int links = 10;

    for (int i = 0; i < links; ++i)
    {
        peer.dropClient();
        ASSERT_TRUE (pumpMessagesUntil ([&] { return api->getConnection() == nullptr; }, 10000));
        ASSERT_TRUE (api->connect (peer.getPort(), peer.getKeyText()));
        ASSERT_TRUE (peer.waitForClients (i + 2));
    }

    // Each lost link's reading thread closes its socket as it ends; a link left open would count once.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return openSockets() < before + links / 2; }, 10000))
        << "sockets before: " << before << ", after " << links << " lost links: " << openSockets();
}

TEST_F (ClientLinkThreadTests, ReleasingTheClientClosesTheLinksOfItsConnections)
{
    // One connection retired by the runtime (its link closed at once) and a current one.
    ASSERT_TRUE (peer.sendEvent ("Deactivate"));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return api->getConnection() == nullptr; }, 10000));
    ASSERT_TRUE (peer.waitForClosedByClients (1));
    ASSERT_TRUE (api->connect (peer.getPort(), peer.getKeyText()));
    ASSERT_TRUE (peer.waitForClients (2));
    EXPECT_EQ (peer.getNumClosedByClients(), 1);

    QuarnClientAPI::ReleaseInstance();
    api = nullptr;

    EXPECT_TRUE (peer.waitForClosedByClients (2)) << "links closed: " << peer.getNumClosedByClients();
}
TEST_F (ClientLinkThreadTests, EventsOnAReleasedClientsLinkDoNotReachTheNextClient)
{
    // A fan-out on another thread keeps the released client alive, with its connection still linked,
    // while a page already has the next client.
    juce::WaitableEvent inside, proceed;
    listener.onError = [&]
    {
        inside.signal();
        proceed.wait (20000);
    };

    auto* released = api;
    std::thread fanOut ([released] { released->OnError ("E", "m"); });
    ASSERT_TRUE (inside.wait (10000));

    QuarnClientAPI::ReleaseInstance();
    auto* next = QuarnClientAPI::GetInstance();
    ASSERT_NE (next, released);

    juce::StringArray nextJournal;
    RecordingClientListener newcomer (nextJournal, "next");
    next->AddListener (&newcomer);

    ASSERT_TRUE (peer.sendEvent ("OnError [string:OLD] [string:link]"));
    ASSERT_TRUE (peer.sendEvent ("OnLoginStatusChange [uint:2] [string:old-login]"));
    pumpMessagesFor (300);

    proceed.signal();
    fanOut.join();
    pumpMessagesFor (20);

    {
        const juce::ScopedLock sl (RecordingClientListener::journalLock());
        EXPECT_TRUE (nextJournal.isEmpty()) << nextJournal.joinIntoString (", ");
    }

    next->RemoveListener (&newcomer);
    api = next;
}
} // namespace
