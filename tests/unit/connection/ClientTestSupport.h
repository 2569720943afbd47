#pragma once

#include "ClientRecorders.h"
#include "TestRuntimePeer.h"
#include "client/QuarnClientAPI.h"
#include "diagnostics/LoggerRegistry.h"
#include "protocol/RPCClientConnection.h"
#include "support/MessageLoop.h"

#include <vector>

/** A client API connected to a TestRuntimePeer, one listener registered, log lines captured. */
class ConnectedClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LoggerRegistry::deleteInstance();
        logger = static_cast<CapturingLogger*> (LoggerRegistry::getInstance()->addLogger (
            std::make_unique<CapturingLogger>(), LoggerRegistry::defaultMask));

        api = QuarnClientAPI::GetInstance();
        api->AddListener (&listener);
        ASSERT_TRUE (api->connect (peer.getPort(), peer.getKeyText()));
        ASSERT_TRUE (peer.waitForClients (1));
        ASSERT_TRUE (waitForJournal ("OnClientConnected"));
        journalClear();
    }

    void TearDown() override
    {
        QuarnClientAPI::ReleaseInstance();
        pumpMessagesFor (10);
        LoggerRegistry::deleteInstance();
    }

    /** Pumps the message loop until the journal holds the line (or a hang guard runs out). */
    bool waitForJournal (const juce::String& line, int timeoutMs = 10000)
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

    /** The requests as the peer received them, without their transaction field. */
    static juce::String withoutXid (const juce::String& request)
    {
        return request.upToLastOccurrenceOf (" [string:XID:", false, false);
    }

    TestRuntimePeer peer;
    juce::StringArray journal;
    RecordingClientListener listener { journal, {} };
    QuarnClientAPI* api = nullptr;
    CapturingLogger* logger = nullptr;
};
