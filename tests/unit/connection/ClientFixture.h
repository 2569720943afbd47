#pragma once

#include "ClientRecorders.h"
#include "client/QuarnClientAPI.h"
#include "diagnostics/LoggerRegistry.h"
#include "support/LogCapture.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

/** What every runtime client test has: a fresh log registry with every line captured, the client
    instance with one recording listener, and the listener's journal. The client is released and the
    registry emptied after each test.
*/
class ClientFixture : public ::testing::Test
{
protected:
    explicit ClientFixture (int journalHangGuardMsToUse = 10000)
        : journalHangGuardMs (journalHangGuardMsToUse)
    {
    }

    void captureLog()
    {
        LoggerRegistry::deleteInstance();
        log.attach ("test capture");
    }

    void createClient()
    {
        api = QuarnClientAPI::GetInstance();
        api->AddListener (&listener);
    }

    void TearDown() override
    {
        QuarnClientAPI::ReleaseInstance();
        pumpMessagesFor (10);
        LoggerRegistry::deleteInstance();
    }

    /** Pumps the message loop until the journal holds the line (or a hang guard runs out). */
    bool waitForJournal (const juce::String& line)
    {
        return waitForJournal (line, journalHangGuardMs);
    }

    bool waitForJournal (const juce::String& line, int timeoutMs)
    {
        return pumpMessagesUntil ([&] { return journalSnapshot().contains (line); }, timeoutMs);
    }

    juce::StringArray journalSnapshot() const
    {
        const juce::ScopedLock sl (RecordingClientListener::journalLock());
        return journal;
    }

    void journalClear()
    {
        const juce::ScopedLock sl (RecordingClientListener::journalLock());
        journal.clear();
    }

    /** Replaces the fixture's listener with count new ones, created into owned and named by their place
        in the fan-out's walk, which goes from the highest address down: "0" is called first. Returns
        them in that order.
    */
    std::vector<RecordingClientListener*>
    replaceListenerByWalkOrderedOnes (std::vector<std::unique_ptr<RecordingClientListener>>& owned, size_t count)
    {
        api->RemoveListener (&listener);
        std::vector<RecordingClientListener*> byAddress;

        for (size_t i = 0; i < count; ++i)
        {
            owned.push_back (std::make_unique<RecordingClientListener> (journal, juce::String()));
            byAddress.push_back (owned.back().get());
        }

        std::sort (byAddress.begin(), byAddress.end(), std::greater<RecordingClientListener*>());

        for (size_t i = 0; i < byAddress.size(); ++i)
        {
            byAddress[i]->setName (juce::String ((int)i));
            api->AddListener (byAddress[i]);
        }

        return byAddress;
    }

    /** A request as the runtime received it, without its transaction field. */
    static juce::String withoutXid (const juce::String& request)
    {
        return request.upToLastOccurrenceOf (" [string:XID:", false, false);
    }

    const int journalHangGuardMs;
    LogCapture log;
    juce::StringArray journal;
    RecordingClientListener listener { journal, {} };
    QuarnClientAPI* api = nullptr;
};
