#pragma once

#include "ControlChannel.h"
#include "RuntimePublisher.h"

/** The whole reference runtime: a fresh connection key, the server on 127.0.0.1, the simulator behind
    it, the control port, and the publication of where to connect. run() serves until a clean quit
    (ForceQuitServer, the control command "quit", SIGTERM or Ctrl-C) and withdraws the publication.
*/
class ReferenceRuntime : private CallSimulator::Output
{
public:
    explicit ReferenceRuntime (const RuntimeOptions& options);
    ~ReferenceRuntime() override;

    /** The process exit code: 0 after a clean quit, 1 if the runtime could not start. */
    int run();

private:
    bool sendTo (int sessionId, const juce::String& text) override;
    int broadcast (const juce::String& text) override;
    void quitRequested() override;

    static CallSimulator::Settings simulatorSettings (const RuntimeOptions& options);

    const RuntimeOptions& options;
    juce::MemoryBlock key; // the key as published (the plug-in's view)
    juce::WaitableEvent quitEvent { true };

    CallSimulator simulator;
    std::unique_ptr<RuntimeServer> server;
    std::unique_ptr<ControlChannel> control;
    RuntimePublisher publisher;

    JUCE_DECLARE_NON_COPYABLE (ReferenceRuntime)
};
