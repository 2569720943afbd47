// The client instance's life under several threads: a release that waits for a fan-out on another
// thread, and events still queued for a client that another thread releases.

#include "ClientFixture.h"
#include "protocol/QuarnClientInternalMsg.h"

#include <atomic>
#include <thread>

namespace
{
class ClientLifetimeThreadTests : public ClientFixture
{
protected:
    void SetUp() override
    {
        captureLog();
        createClient();
    }
};

TEST_F (ClientLifetimeThreadTests, AClientAskedForWhileAReleaseWaitsForAFanOutIsANewOneThatStays)
{
    QuarnClientAPI* fresh = nullptr;

    listener.onError = [&]
    {
        // Another thread releases the client (deferred: this fan-out runs) and then asks for one.
        std::thread other (
            [&]
            {
                QuarnClientAPI::ReleaseInstance();
                fresh = QuarnClientAPI::GetInstance();
            });
        other.join();
    };

    api->OnError ("E", "m");

    ASSERT_NE (fresh, nullptr);
    EXPECT_NE (fresh, api) << "the instance whose release was pending was handed out again";
    EXPECT_EQ (QuarnClientAPI::getInstanceWithoutCreating(), fresh) << "the new user's instance is gone";
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Destroying..."), 1);
    api = fresh;
}

TEST_F (ClientLifetimeThreadTests, EventsQueuedForAClientReleasedOnAnotherThreadAreDroppedSafely)
{
    // The message thread delivers events while another thread posts more and releases the client,
    // again and again; a delivery must never meet a client that is being destroyed.
    std::atomic<bool> done { false };
    std::atomic<int> clients { 0 };

    std::thread other (
        [&]
        {
            for (int i = 0; i < 200; ++i)
            {
                QuarnClientAPI::GetInstance()->AddListener (&listener);
                ++clients;

                for (int k = 0; k < 4; ++k)
                {
                    auto* event = new QuarnClientInternalMsg (QuarnClientInternalMsg::ErrorReported);
                    event->text1 = "E";
                    event->text2 = juce::String (i);
                    QuarnClientAPI::postToInstance (event);
                }

                juce::Thread::sleep (i % 3);
                QuarnClientAPI::ReleaseInstance();
            }

            done = true;
        });

    EXPECT_TRUE (pumpMessagesUntil ([&] { return done.load(); }, 120000));
    other.join();
    pumpMessagesFor (20);
    api = nullptr;

    EXPECT_EQ (QuarnClientAPI::getInstanceWithoutCreating(), nullptr);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Destroying..."), clients.load());
}
} // namespace
