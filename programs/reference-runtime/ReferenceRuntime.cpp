/*
 * Starts the parts of the runtime in order, waits for a reason to quit and takes them down again.
 * Requests reach the simulator through the server, and its answers and events come back through
 * sendTo() and broadcast() here. Connection details are published only once everything is serving.
 * The options are held by reference and must outlive the object.
 */
#include "ReferenceRuntime.h"
#include "RuntimePlatform.h"
#include "diagnostics/Log.h"
#include "protocol/SecureWipe.h"

ReferenceRuntime::ReferenceRuntime (const RuntimeOptions& o)
    : options (o)
    , key ((size_t)CryptUtils::keySize, true)
    , simulator (*this, simulatorSettings (o))
    , publisher (o)
{
}

ReferenceRuntime::~ReferenceRuntime()
{
    // Also cleans up when run() returned early. The control channel refers to the server and the
    // simulator, so it goes first; the simulator sends through the server, so it stops before the
    // server is deleted. After a clean run withdraw() and simulator.stop() are called a second
    // time here and must allow that.
    control.reset();
    simulator.stop();
    server.reset();
    publisher.withdraw();
    secureWipe (key.getData(), key.getSize());
}

CallSimulator::Settings ReferenceRuntime::simulatorSettings (const RuntimeOptions& o)
{
    CallSimulator::Settings settings;
    settings.eventDelayMs = o.eventDelayMs;
    settings.qualityIntervalMs = o.qualityIntervalMs;
    settings.answerDelayMs = o.answerDelayMs;
    settings.neverAnswer = o.neverAnswer;
    settings.loggingToken = o.loggingToken;
    return settings;
}

int ReferenceRuntime::run()
{
    // A fresh key at every start, from the system's cryptographic source.
    if (! RuntimePlatform::fillWithSecureRandom (key.getData(), key.getSize()))
    {
        HY_LOG_ERROR ("Runtime: the system's random source cannot be read; no key, no start");
        return 1;
    }

    {
        auto runtimeSideKey = CryptUtils::keyForRuntimeSide (key);
        server = std::make_unique<RuntimeServer> (runtimeSideKey, simulator);
        // The derived key is needed only to build the server, so it is wiped before its memory is
        // released.
        secureWipe (runtimeSideKey.getData(), runtimeSideKey.getSize());
    }

    if (! server->listen (options.port))
    {
        HY_LOG_ERROR ("Runtime: cannot listen on 127.0.0.1:" + juce::String (options.port));
        return 1;
    }

    // Set between listen() and start(), so that they already hold for the first client.
    server->setCloseOnAccept (options.closeOnAccept);
    server->setRefusingConnections (options.refuseConnections);
    server->corruptNextFrame (options.corruptNext);

    if (options.opensControlPort())
    {
        control = std::make_unique<ControlChannel> (*server, simulator, [this] { quitRequested(); });

        if (! control->listen (options.controlPort))
        {
            HY_LOG_ERROR ("Runtime: cannot open the control port 127.0.0.1:" + juce::String (options.controlPort));
            return 1;
        }
    }

    RuntimePlatform::installQuitSignalHandlers();
    simulator.start();
    server->start();

    if (control != nullptr)
        control->start();

    auto infoLine = RuntimePublisher::makeInfoLine (RuntimePlatform::getProcessId(), server->getPort(), key);
    const auto published = publisher.publish (infoLine, control != nullptr ? control->getPort() : 0);
    infoLine = {};

    if (! published)
        return 1;

    HY_LOG_TRACE ("Runtime: serving on 127.0.0.1:" + juce::String (server->getPort()) +
                  (control != nullptr ? ", control port " + juce::String (control->getPort()) : juce::String()) +
                  (options.loggingToken.isNotEmpty() ? ", logging token " + options.loggingToken : juce::String()));

    // The event wakes the loop at once, whereas a signal is only noticed by polling, after up to
    // 100 ms.
    while (! quitEvent.wait (100))
        if (RuntimePlatform::quitSignalReceived())
            break;

    HY_LOG_TRACE ("Runtime: quitting");

    // Withdraw first, so that no client finds the info of a runtime that is going away.
    publisher.withdraw();
    control.reset();
    simulator.stop();
    server->stop();
    return 0;
}

bool ReferenceRuntime::sendTo (int sessionId, const juce::String& text)
{
    // There is no server until run() has built it, nor after the destructor has reset it.
    return server != nullptr && server->sendTo (sessionId, text);
}

int ReferenceRuntime::broadcast (const juce::String& text)
{
    return server != nullptr ? server->broadcast (text) : 0;
}

void ReferenceRuntime::quitRequested()
{
    // May be called on a control client's thread, so it only signals; the thread in run() does the
    // teardown, which waits for such threads.
    quitEvent.signal();
}
