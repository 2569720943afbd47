#pragma once

#include "ClientRecorders.h"
#include "client/QuarnClientAPI.h"
#include "diagnostics/LoggerRegistry.h"
#include "support/LogCapture.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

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
