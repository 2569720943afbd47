#pragma once

#include "TestRuntimePeer.h"
#include "client/QuarnClientAPI.h"
#include "diagnostics/LoggerRegistry.h"
#include "protocol/RPCClientConnection.h"
#include "support/MessageLoop.h"

#include <vector>

/** Keeps every log line (messages only, as the code wrote them) for the test to look at. */
class CapturingLogger : public MyLogger
{
public:
    CapturingLogger()
        : MyLogger ("test capture")
    {
    }

    void logMessage (const juce::String& line) override
    {
        const juce::ScopedLock sl (lock);
        lines.add (line);
    }

    void flush() override {}

    void close() override {}

    juce::StringArray getLines() const
    {
        const juce::ScopedLock sl (lock);
        return lines;
    }

    /** Lines whose message (after the level) starts with the text, suffix aside. */
    int count (const juce::String& messageStart) const
    {
        int found = 0;

        for (const auto& line : getLines())
            if (messageOf (line).startsWith (messageStart))
                ++found;

        return found;
    }

    /** Index of the first line at or after from whose message starts with the text, or -1. */
    int indexOf (const juce::String& messageStart, int from = 0) const
    {
        const auto all = getLines();

        for (int i = from; i < all.size(); ++i)
            if (messageOf (all[i]).startsWith (messageStart))
                return i;

        return -1;
    }

    /** The level name of the first line whose message starts with the text. */
    juce::String levelOf (const juce::String& messageStart) const
    {
        for (const auto& line : getLines())
            if (messageOf (line).startsWith (messageStart))
                return line.fromFirstOccurrenceOf ("]", false, false).upToFirstOccurrenceOf (": ", false, false);

        return {};
    }

    void clear()
    {
        const juce::ScopedLock sl (lock);
        lines.clear();
    }

    static juce::String messageOf (const juce::String& line)
    {
        return line.fromFirstOccurrenceOf ("]", false, false).fromFirstOccurrenceOf (": ", false, false);
    }

private:
    juce::CriticalSection lock;
    juce::StringArray lines;
};

/** Writes every listener call it gets, as one line, into a shared journal. */
class RecordingClientListener : public QuarnClientAPIListener
{
public:
    RecordingClientListener (juce::StringArray& sharedJournal, const juce::String& listenerName)
        : journal (sharedJournal)
        , name (listenerName)
    {
    }

    void OnLoginStatusChange (int status, const juce::String& loginId) override
    {
        note ("OnLoginStatusChange " + juce::String (status) + " " + loginId);
    }

    void OnCallStatusChange (int status, const juce::String& callId, const juce::String& data) override
    {
        note ("OnCallStatusChange " + juce::String (status) + " " + callId + " " + data);

        if (onCallStatus)
            onCallStatus();
    }

    void OnCallMyVideoChange (bool isOn) override
    {
        note ("OnCallMyVideoChange " + juce::String ((int)isOn));
    }

    void OnExternalLoginRequest (const juce::String& loginId, const juce::String& data) override
    {
        note ("OnExternalLoginRequest " + loginId + " " + data);
    }

    void OnClientConnected() override
    {
        note ("OnClientConnected");
    }

    void OnClientDisconnected() override
    {
        note ("OnClientDisconnected");
    }

    void OnError (const juce::String& code, const juce::String& message) override
    {
        note ("OnError " + code + " " + message);

        if (onError)
            onError();
    }

    void OnCallEndQualityStats (const juce::String& stats) override
    {
        note ("OnCallEndQualityStats " + stats);
    }

    void OnCallQuality (const juce::String& first, const juce::String& second) override
    {
        note ("OnCallQuality " + first + " " + second);
    }

    void setName (const juce::String& newName)
    {
        name = newName;
    }

    std::function<void()> onCallStatus, onError;

    static juce::CriticalSection& journalLock()
    {
        static juce::CriticalSection lock;
        return lock;
    }

private:
    void note (const juce::String& call)
    {
        const juce::ScopedLock sl (journalLock());
        journal.add (name.isEmpty() ? call : name + ": " + call);
    }

    juce::StringArray& journal;
    juce::String name;
};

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
