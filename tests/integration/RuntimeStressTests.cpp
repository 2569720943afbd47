// The real runtime client (QuarnClientAPI) under load against the reference runtime: several threads
// issue synchronous and asynchronous requests while the runtime sends a storm of events and the
// connection is dropped and made again. Run in the ThreadSanitizer build it looks for races; in every
// build it checks that nothing deadlocks and that every synchronous caller gets its own answer or none.

#include "ControlConnection.h"
#include "RuntimeProcess.h"
#include "client/QuarnClientAPI.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace
{
/** A thread running a function until asked to stop. */
class WorkerThread : public juce::Thread
{
public:
    WorkerThread (const juce::String& name, std::function<void (WorkerThread&)> body)
        : juce::Thread (name)
        , work (std::move (body))
    {
    }

    ~WorkerThread() override
    {
        stopThread (60000);
    }

    bool shouldStop() const
    {
        return threadShouldExit();
    }

private:
    void run() override
    {
        work (*this);
    }

    std::function<void (WorkerThread&)> work;
};

struct CountingListener : public QuarnClientAPIListener
{
    void OnError (const juce::String&, const juce::String&) override
    {
        ++errors;
    }

    void OnCallQuality (const juce::String&, const juce::String&) override
    {
        ++qualityReports;
    }

    void OnLoginStatusChange (int, const juce::String&) override
    {
        ++loginChanges;
    }

    void OnClientConnected() override
    {
        ++connects;
    }

    std::atomic<int> errors { 0 }, qualityReports { 0 }, loginChanges { 0 }, connects { 0 };
};
} // namespace

TEST (RuntimeStress, RequestsEventsAndReconnectsAtOnceNeitherRaceNorDeadlock)
{
    RuntimeProcess runtime;
    ASSERT_TRUE (runtime.start ({ "--event-delay-ms", "1", "--quality-interval-ms", "0" }));
    const auto port = runtime.getInfo().port;
    const auto key = runtime.getInfo().keyText;

    auto* api = QuarnClientAPI::GetInstance();
    api->setSyncTimeoutMs (250); // a request lost with a dropped connection comes back soon, empty
    CountingListener listener;
    api->AddListener (&listener);
    ASSERT_TRUE (api->connect (port, key));

    std::atomic<int> answered { 0 }, empty { 0 }, wrong { 0 }, eventsSent { 0 }, drops { 0 };
    juce::CriticalSection wrongLock;
    juce::StringArray wrongAnswers;

    auto check = [&] (bool ownAnswer, const juce::String& answer)
    {
        if (answer.isEmpty())
            ++empty;
        else if (ownAnswer)
            ++answered;
        else
        {
            ++wrong;
            const juce::ScopedLock sl (wrongLock);
            wrongAnswers.add (answer);
        }
    };

    // A lost connection is retired on the client's reading thread. Connecting before that would reuse
    // the dying connection object, as the plug-in's connection timer never does.
    auto waitUntilSettled = [api]
    {
        for (int wait = 0; wait < 400 && api->getConnection() != nullptr && ! api->isConnected(); ++wait)
            juce::Thread::sleep (5);
    };

    juce::OwnedArray<WorkerThread> threads;

    // Synchronous callers: each query has answers no other query gives, so a mixed-up answer shows.
    for (int t = 0; t < 3; ++t)
    {
        threads.add (std::make_unique<WorkerThread> ("sync " + juce::String (t),
                                                     [&, t] (WorkerThread& self)
                                                     {
                                                         for (int i = t; ! self.shouldStop(); ++i)
                                                         {
                                                             juce::String text;

                                                             switch (i % 3)
                                                             {
                                                                 case 0:
                                                                     api->GetVersion (text);
                                                                     check (text == "2.0.0.447", text);
                                                                     break;
                                                                 case 1:
                                                                     text = api->IsInCall();
                                                                     check (text == "0", text);
                                                                     break;
                                                                 default:
                                                                     api->GetNodeInfo (text);
                                                                     check (text.contains ("reference runtime"), text);
                                                                     break;
                                                             }

                                                             if (text.isEmpty())
                                                                 juce::Thread::sleep (1); // not connected just now
                                                         }
                                                     }));
    }

    threads.add (std::make_unique<WorkerThread> ("async",
                                                 [&] (WorkerThread& self)
                                                 {
                                                     for (int i = 0; ! self.shouldStop(); ++i)
                                                     {
                                                         api->SetHYData ("data " + juce::String (i));
                                                         api->TryLogin ("c" + juce::String (i), "stress-user", "url",
                                                                        "p1");
                                                         juce::Thread::sleep (1);
                                                     }
                                                 }));

    threads.add (std::make_unique<WorkerThread> (
        "event storm",
        [&] (WorkerThread& self)
        {
            ControlConnection control;

            if (! control.connect (runtime.getInfo().controlPort))
                return;

            for (int i = 0; ! self.shouldStop() && i < 20000; ++i)
            {
                const auto event = (i % 2 == 0) ? "event OnCallQuality [string:s] [string:" + juce::String (i) + "]"
                                                : "event OnError [string:STORM] [string:" + juce::String (i) + "]";

                if (control.command (event).isEmpty())
                    return;

                ++eventsSent;
            }
        }));

    threads.add (std::make_unique<WorkerThread> ("drop and reconnect",
                                                 [&] (WorkerThread& self)
                                                 {
                                                     ControlConnection control;

                                                     if (! control.connect (runtime.getInfo().controlPort))
                                                         return;

                                                     while (! self.shouldStop())
                                                     {
                                                         juce::Thread::sleep (300);
                                                         control.command ("drop");
                                                         ++drops;

                                                         waitUntilSettled();

                                                         for (int attempt = 0;
                                                              attempt < 50 && ! api->connect (port, key); ++attempt)
                                                             juce::Thread::sleep (10);
                                                     }
                                                 }));

    for (auto* thread : threads)
        thread->startThread();

    // This thread is the message thread: the fan-outs of the storm run here meanwhile.
    pumpMessagesFor (3000);

    for (auto* thread : threads)
        thread->signalThreadShouldExit();

    for (auto* thread : threads)
    {
        // A thread still running after a minute is stuck: report it and end the run rather than hang.
        if (! thread->waitForThreadToExit (60000))
        {
            ADD_FAILURE() << "deadlock: " << thread->getThreadName() << " did not finish";
            std::fflush (stdout);
            std::_Exit (1);
        }
    }

    pumpMessagesFor (100);
    threads.clear();

    EXPECT_EQ (wrong.load(), 0) << wrongAnswers.joinIntoString (" | ");
    EXPECT_GT (answered.load(), 0);
    EXPECT_GT (eventsSent.load(), 0);
    EXPECT_GT (drops.load(), 0);
    EXPECT_GT (listener.qualityReports.load() + listener.errors.load(), 0) << "events reached the listener";
    EXPECT_GT (listener.connects.load(), 0);

    // The client still works once the storm is over.
    waitUntilSettled();
    EXPECT_TRUE (api->connect (port, key));
    juce::String version;
    api->GetVersion (version);
    EXPECT_EQ (version, "2.0.0.447");

    api->RemoveListener (&listener);
    QuarnClientAPI::ReleaseInstance();
    pumpMessagesFor (50);

    // A clean exit; under a sanitizer a report in the runtime makes its exit code non-zero.
    EXPECT_EQ (runtime.controlLine ("quit"), "ok");
    ASSERT_TRUE (runtime.waitForExit());
    EXPECT_EQ (runtime.getExitCode(), 0u);
}
