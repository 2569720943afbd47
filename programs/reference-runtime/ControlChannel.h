#pragma once

#include "CallSimulator.h"

#include <functional>

/** The test control port: a second listening socket on 127.0.0.1 that takes plain text commands, one
    per line, and answers each with one line "ok ..." or "error ..." ("received" answers with one line
    per request text and a closing "end"). Tests and developers drive the runtime with it: inject
    events, break frames, drop connections, crash or quit the runtime, read what it received.

    The port is unauthenticated, so it is only opened when the runtime was asked to tell where it is
    (see RuntimeOptions); the command set is listed in docs/reference-runtime.md.
*/
class ControlChannel : private juce::Thread
{
public:
    ControlChannel (RuntimeServer& server, CallSimulator& simulator, std::function<void()> quit);
    ~ControlChannel() override;

    bool listen (int port);
    int getPort() const noexcept;

    void start();
    void stop();

    /** Runs one command line; the answer's lines, without line breaks. */
    juce::StringArray execute (const juce::String& line);

private:
    class Connection;

    void run() override;
    void removeFinishedConnections();

    RuntimeServer& server;
    CallSimulator& simulator;
    std::function<void()> quit;

    juce::StreamingSocket listener;
    int boundPort = 0;

    juce::CriticalSection connectionLock;
    juce::OwnedArray<Connection> connections;

    JUCE_DECLARE_NON_COPYABLE (ControlChannel)
};
