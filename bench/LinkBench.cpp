// The link to the runtime end to end, against the reference runtime as a real process:
//  - a synchronous "IsLoggedIn" through the real client (QuarnClientAPI), beside a raw loopback TCP
//    ping-pong of the same frame sizes between two threads, with the ratio of the two;
//  - an event from the runtime's send to the listener call on the message thread.
//
// The main thread runs JUCE's message loop (the plug-in's message thread); the benchmarks run on a
// thread of their own.

#include "../tests/integration/ControlConnection.h"
#include "../tests/integration/ProtocolTestClient.h"
#include "../tests/integration/RuntimeProcess.h"
#include "client/QuarnClientAPI.h"
#include "protocol/MessageCodec.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace
{
RuntimeProcess* runtime = nullptr;
QuarnClientAPI* client = nullptr;
int requestFrameSize = 0, answerFrameSize = 0;

/** Signals when the runtime's "OnError" with the benchmark's code reaches it. */
struct DeliveryListener : public QuarnClientAPIListener
{
    void OnError (const juce::String& code, const juce::String&) override
    {
        if (code == "BENCH")
            delivered.signal();
    }

    juce::WaitableEvent delivered;
};

DeliveryListener* deliveryListener = nullptr;

bool readFully (juce::StreamingSocket& socket, char* buffer, int size)
{
    for (int done = 0; done < size;)
    {
        const auto n = socket.read (buffer + done, size - done, true);

        if (n <= 0)
            return false;

        done += n;
    }

    return true;
}

/** The other end of the raw ping-pong: reads a request-sized block, writes an answer-sized one. */
class EchoServer : public juce::Thread
{
public:
    EchoServer()
        : juce::Thread ("Raw echo")
    {
        listener.createListener (0, "127.0.0.1");
    }

    /** The client's socket must be closed first: that ends the echo loop. */
    ~EchoServer() override
    {
        signalThreadShouldExit();
        stopThread (4000);
        listener.close();
    }

    int getPort() const
    {
        return listener.getBoundPort();
    }

private:
    void run() override
    {
        connection.reset (listener.waitForNextConnection());

        if (connection == nullptr)
            return;

        juce::HeapBlock<char> request ((size_t)requestFrameSize), answer ((size_t)answerFrameSize, true);

        while (! threadShouldExit() && readFully (*connection, request.get(), requestFrameSize))
            if (connection->write (answer.get(), answerFrameSize) != answerFrameSize)
                break;
    }

    juce::StreamingSocket listener;
    std::unique_ptr<juce::StreamingSocket> connection;
};

void syncRequestThroughClient (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (client->IsLoggedIn());

    state.counters["frame_bytes"] = requestFrameSize + answerFrameSize;
}

/** The same request from a bare FramedSocket client: the runtime and the transport without QuarnClientAPI. */
void syncRequestThroughFramedSocket (benchmark::State& state)
{
    ProtocolTestClient bare (runtime->getInfo().key);

    if (! bare.connect (runtime->getInfo().port))
    {
        state.SkipWithError ("cannot connect");
        return;
    }

    ProtocolTestClient::Completion completion;

    for (auto _ : state)
    {
        const auto xid = bare.request ("IsLoggedIn");

        if (! bare.waitForCompletion (xid, completion, 5000))
        {
            state.SkipWithError ("no answer");
            return;
        }

        state.PauseTiming();
        bare.clearTexts();
        state.ResumeTiming();
    }
}

void rawLoopbackPingPong (benchmark::State& state)
{
    EchoServer server;
    server.startThread();
    juce::StreamingSocket socket;

    if (! socket.connect ("127.0.0.1", server.getPort(), 2000))
    {
        state.SkipWithError ("cannot connect to the echo thread");
        return;
    }

    juce::HeapBlock<char> request ((size_t)requestFrameSize, true), answer ((size_t)answerFrameSize);

    for (auto _ : state)
    {
        socket.write (request.get(), requestFrameSize);

        if (! readFully (socket, answer.get(), answerFrameSize))
        {
            state.SkipWithError ("the echo thread has gone");
            return;
        }
    }

    state.counters["frame_bytes"] = requestFrameSize + answerFrameSize;
}

void controlRoundTrip (benchmark::State& state)
{
    ControlConnection control;

    if (! control.connect (runtime->getInfo().controlPort))
    {
        state.SkipWithError ("no control port");
        return;
    }

    for (auto _ : state)
        benchmark::DoNotOptimize (control.command ("clients"));
}

void eventDelivery (benchmark::State& state)
{
    ControlConnection control;

    if (! control.connect (runtime->getInfo().controlPort))
    {
        state.SkipWithError ("no control port");
        return;
    }

    juce::String ok;

    for (auto _ : state)
    {
        // Timed: the command reaches the runtime, which protects and sends the event; the client's
        // reading thread decodes and posts it; the message thread fans it out to the listener.
        control.sendLine ("event OnError [string:BENCH] [string:latency]");

        if (! deliveryListener->delivered.wait (5000))
        {
            state.SkipWithError ("the event did not arrive");
            return;
        }

        state.PauseTiming();
        control.readLine (ok);
        state.ResumeTiming();
    }
}

BENCHMARK (syncRequestThroughClient)->UseRealTime();
BENCHMARK (syncRequestThroughFramedSocket)->UseRealTime();
BENCHMARK (rawLoopbackPingPong)->UseRealTime();
BENCHMARK (controlRoundTrip)->UseRealTime();
BENCHMARK (eventDelivery)->UseRealTime();

/** The console table as usual, plus the real time per iteration of every benchmark, by function name:
    the median when the runs are repeated (--benchmark_repetitions), else the single run. */
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (const auto& run : runs)
        {
            if (run.error_occurred)
                continue;

            const auto& name = run.run_name.function_name;

            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                singles[name] = run.GetAdjustedRealTime();
        }
    }

    double timeOf (const std::string& name) const
    {
        const auto median = medians.find (name);

        if (median != medians.end())
            return median->second;

        const auto single = singles.find (name);
        return single != singles.end() ? single->second : 0.0;
    }

private:
    std::map<std::string, double> medians, singles;
};

/** Runs the benchmarks off the message thread, then ends the message loop. */
class BenchmarkThread : public juce::Thread
{
public:
    explicit BenchmarkThread (RecordingReporter& r)
        : juce::Thread ("Benchmarks")
        , reporter (r)
    {
    }

private:
    void run() override
    {
        benchmark::RunSpecifiedBenchmarks (&reporter);
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    RecordingReporter& reporter;
};

} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    juce::ScopedJuceInitialiser_GUI juceRuntime;
    RuntimeProcess process;

    if (! process.start ({ "--quality-interval-ms", "0" }))
    {
        std::fprintf (stderr, "cannot start %s\n", RuntimeProcess::executable().getFullPathName().toRawUTF8());
        return 1;
    }

    runtime = &process;
    client = QuarnClientAPI::GetInstance();
    DeliveryListener listener;
    deliveryListener = &listener;
    client->AddListener (&listener);

    if (! client->connect (process.getInfo().port, process.getInfo().keyText))
    {
        std::fprintf (stderr, "the client cannot connect to the runtime\n");
        return 1;
    }

    // The frame sizes of the measured exchange, for the raw ping-pong.
    const CryptUtils crypt ((int)process.getInfo().key.getSize(), process.getInfo().key.getData());
    const MessageCodec codec (crypt);
    const juce::String xid ("XID:0123456789abcdef");
    requestFrameSize = (int)codec.makeFrame (client->getClientUUID() + " IsLoggedIn [string:" + xid + "]").getSize();
    answerFrameSize = (int)codec.makeFrame ("CallCompleted [string:" + xid + "] [uint:0] [stringvect:FALSE]").getSize();

    RecordingReporter reporter;
    BenchmarkThread benchmarks (reporter);
    benchmarks.startThread();
    juce::MessageManager::getInstance()->runDispatchLoop();
    benchmarks.stopThread (60000);
    benchmark::Shutdown();

    const auto sync = reporter.timeOf ("syncRequestThroughClient");
    const auto raw = reporter.timeOf ("rawLoopbackPingPong");
    const auto control = reporter.timeOf ("controlRoundTrip");
    const auto event = reporter.timeOf ("eventDelivery");

    std::printf ("\nFrames: request %d bytes, answer %d bytes\n", requestFrameSize, answerFrameSize);

    const auto bare = reporter.timeOf ("syncRequestThroughFramedSocket");

    if (raw > 0)
        std::printf ("Synchronous request through the client / raw loopback ping-pong: %.2f\n"
                     "Synchronous request through a bare FramedSocket client / raw loopback ping-pong: %.2f\n",
                     sync / raw, bare / raw);

    if (control > 0 && event > 0)
        std::printf ("Event delivery to the listener: %.1f us (a control round trip alone: %.1f us)\n", event / 1000.0,
                     control / 1000.0);

    client->RemoveListener (&listener);
    QuarnClientAPI::ReleaseInstance();
    process.controlLine ("quit");
    process.waitForExit (10000);
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
