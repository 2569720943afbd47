/*
 * Turns the client's listener calls into text lines in a journal the test owns, so call order and
 * arguments can be compared as plain strings. Each override formats its arguments and passes the
 * line to one private writer, which appends it under a lock shared by all recorders; code that
 * reads a journal while calls may arrive must take the same lock. Two of the calls then run an
 * optional hook.
 */
#pragma once

#include "client/QuarnClientAPI.h"
#include "diagnostics/LoggerRegistry.h"

#include <functional>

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

    /* Run on the calling thread after the line is written and the journal lock released, so a hook
       may block while other threads go on journalling. */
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
        /* A recorder named "0" writes "0: OnClientConnected"; one with an empty name writes the
           bare call. */
        journal.add (name.isEmpty() ? call : name + ": " + call);
    }

    /* Not owned, so it must outlive the recorder. */
    juce::StringArray& journal;
    juce::String name;
};
