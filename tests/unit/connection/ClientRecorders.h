#pragma once

#include "client/QuarnClientAPI.h"
#include "diagnostics/LoggerRegistry.h"

#include <functional>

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
