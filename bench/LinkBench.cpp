// The link to the runtime end to end, against the reference runtime as a real process, each figure
// beside its reference in the same run, as a ratio:
//  - a synchronous "IsLoggedIn" through the real client (QuarnClientAPI, logging to a real plug-in log
//    file as a page's plug-in does), and through a bare FramedSocket client, beside a raw ping-pong of
//    the same frame sizes with bench-echo-peer, a separate C process with nothing between its socket calls;
//  - an event from the runtime's send to the listener call on the message thread, beside one round
//    trip on the runtime's control port (the path by which the benchmark asks for the event);
//  - the plug-in log lines one request writes, replayed into the same log, beside the request.
//
// The main thread runs JUCE's message loop (the plug-in's message thread); the benchmarks run on a
// thread of their own.

#include "../tests/integration/ControlConnection.h"
#include "../tests/integration/ProtocolTestClient.h"
#include "../tests/integration/RuntimeProcess.h"
#include "client/QuarnClientAPI.h"
#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyFileLogger.h"
#include "protocol/FramedSocket.h"
#include "protocol/MessageCodec.h"
#include "protocol/MessageThreadLinkWatch.h"
#include "protocol/SocketIO.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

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
        {
            arrivedTicks.store (juce::Time::getHighResolutionTicks());
            delivered.signal();
        }
    }

    std::atomic<juce::int64> arrivedTicks { 0 };
    juce::WaitableEvent delivered;
};

DeliveryListener* deliveryListener = nullptr;

/** Keeps the text of every line the registry writes while recording is on: what one request logs. */
class RecordingLogger : public MyLogger
{
public:
    RecordingLogger()
        : MyLogger ("bench recorder")
    {
    }

    void logMessage (const juce::String& line) override
    {
        if (recording)
        {
            const juce::ScopedLock sl (lock);
            lines.add (line);
        }
    }

    // Formats only while recording: the benchmarks must not pay for this logger's own lines.
    void logRecord (const LogRecord& record) override
    {
        if (recording)
            logMessage (record.formatted());
    }

    void flush() override {}
    void close() override {}

    void start()
    {
        const juce::ScopedLock sl (lock);
        lines.clear();
        recording = true;
    }

    juce::StringArray stop()
    {
        recording = false;
        const juce::ScopedLock sl (lock);
        return lines;
    }

private:
    std::atomic<bool> recording { false };
    juce::CriticalSection lock;
    juce::StringArray lines;
};

RecordingLogger* recorder = nullptr;
juce::File pluginLogFile;

/** Registers the plug-in log as a page's plug-in does (every level, buffered, open on a real file), and
    the recorder beside it. */
void openPluginLog()
{
    auto* pluginLog = LoggerRegistry::getInstance()->addLogger (std::make_unique<MyFileLogger> (
        "webplugin", MyFileLogger::defaultMaximumPendingBytes, MyFileLogger::pluginFlushIntervalMs));
    dynamic_cast<MyFileLogger&> (*pluginLog).open (pluginLogFile, "VelmoWebPlugin Log 2.0.0.447", 131072);
    recorder = dynamic_cast<RecordingLogger*> (
        LoggerRegistry::getInstance()->addLogger (std::make_unique<RecordingLogger>(), LoggerRegistry::defaultMask));
}

/** One recorded line as it was logged: the level and the message after "LEVEL: ". */
struct LoggedLine
{
    const char* levelName;
    LogLevel level;
    juce::String message;
};

std::vector<LoggedLine> linesOfOneRequest;

std::vector<LoggedLine> parseLoggedLines (const juce::StringArray& lines)
{
    static const std::pair<const char*, LogLevel> levels[] = { { "ERROR", LogLevel::error },
                                                               { "WARNING", LogLevel::warning },
                                                               { "TRACE", LogLevel::trace },
                                                               { "SCOPE", LogLevel::scope },
                                                               { "DEBUG", LogLevel::debug } };
    std::vector<LoggedLine> parsed;

    for (const auto& line : lines)
    {
        const auto rest = line.fromFirstOccurrenceOf ("]", false, false);

        for (const auto& level : levels)
            if (rest.startsWith (juce::String (level.first) + ": "))
                parsed.push_back ({ level.first, level.second, rest.fromFirstOccurrenceOf (": ", false, false) });
    }

    return parsed;
}

/** bench-echo-peer, built beside the runtime. */
juce::File echoPeerExecutable()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile)
        .getParentDirectory()
        .getParentDirectory()
        .getChildFile ("bin")
        .getChildFile ("bench-echo-peer");
}

/** A blocking loopback TCP socket to the peer, used with plain send() and recv(). */
class RawClient
{
public:
    ~RawClient()
    {
        if (handle >= 0)
            ::close (handle);
    }

    bool connect (int port)
    {
        handle = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t)port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        const int noDelay = 1;
        return handle >= 0 && ::connect (handle, (const sockaddr*)&address, sizeof (address)) == 0 &&
               ::setsockopt (handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof (noDelay)) == 0;
    }

    /** With a lookout, the answer is looked for without sleeping for that long first, as a FramedSocket
        caller does. */
    bool exchange (const char* request, size_t requestSize, char* answer, size_t answerSize,
                   std::chrono::microseconds lookout)
    {
        for (size_t done = 0; done < requestSize;)
        {
            const auto n = ::send (handle, request + done, requestSize - done, MSG_NOSIGNAL);

            if (n <= 0)
                return false;

            done += (size_t)n;
        }

        const auto lookUntil = std::chrono::steady_clock::now() + lookout;

        for (size_t done = 0; done < answerSize;)
        {
            const auto look = std::chrono::steady_clock::now() < lookUntil;
            const auto n = ::recv (handle, answer + done, answerSize - done, look ? MSG_DONTWAIT : 0);

            if (n < 0 && look && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;

            if (n <= 0)
                return false;

            done += (size_t)n;
        }

        return true;
    }

private:
    int handle = -1;
};

void syncRequestThroughClient (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (client->IsLoggedIn());

    state.counters["frame_bytes"] = requestFrameSize + answerFrameSize;
}

/** The mean request time of each round with the plug-in log and without any logger, in alternating rounds. */
std::vector<double> roundsWithLog, roundsWithoutLog;

double median (std::vector<double> values)
{
    if (values.empty())
        return 0.0;

    std::sort (values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double timeRequests (int count)
{
    const auto start = juce::Time::getHighResolutionTicks();

    for (int i = 0; i < count; ++i)
        benchmark::DoNotOptimize (client->IsLoggedIn());

    return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start) * 1.0e9 / count;
}

/** What a request pays for its log lines: rounds of requests with the plug-in log open, then with no
    logger at all (a line then costs one atomic read), one after the other, so that both see the same
    load of the machine. The figure is the difference of the medians of the rounds' means. */
void logCostOfARequest (benchmark::State& state)
{
    constexpr int requestsPerRound = 100;

    for (auto _ : state)
    {
        roundsWithLog.push_back (timeRequests (requestsPerRound));

        LoggerRegistry::deleteInstance();
        recorder = nullptr;
        roundsWithoutLog.push_back (timeRequests (requestsPerRound));
        openPluginLog();
    }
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
        if (! bare.call ("IsLoggedIn", {}, completion, 5000))
        {
            state.SkipWithError ("no answer");
            return;
        }

        state.PauseTiming();
        bare.clearTexts();
        state.ResumeTiming();
    }
}

void rawPingPong (benchmark::State& state, std::chrono::microseconds lookout)
{
    juce::ChildProcess peer;

    if (! peer.start (juce::StringArray { echoPeerExecutable().getFullPathName(), juce::String (requestFrameSize),
                                          juce::String (answerFrameSize) },
                      juce::ChildProcess::wantStdOut))
    {
        state.SkipWithError ("cannot start bench-echo-peer");
        return;
    }

    // The peer prints its port on the first line.
    juce::String portLine;

    for (char c = 0; peer.readProcessOutput (&c, 1) == 1 && c != '\n';)
        portLine += c;

    RawClient socket;

    if (! socket.connect (portLine.getIntValue()))
    {
        state.SkipWithError ("cannot connect to bench-echo-peer");
        return;
    }

    juce::HeapBlock<char> request ((size_t)requestFrameSize, true), answer ((size_t)answerFrameSize);

    for (auto _ : state)
    {
        if (! socket.exchange (request.get(), (size_t)requestFrameSize, answer.get(), (size_t)answerFrameSize, lookout))
        {
            state.SkipWithError ("bench-echo-peer has gone");
            break;
        }
    }

    state.counters["frame_bytes"] = requestFrameSize + answerFrameSize;
}

void rawCrossProcessPingPong (benchmark::State& state)
{
    rawPingPong (state, std::chrono::microseconds (0));
}

/** The same, its caller looking for the answer before it sleeps for as long as a FramedSocket caller would
    here: the like-for-like reference for the synchronous figures. */
void rawCrossProcessPingPongLookingFirst (benchmark::State& state)
{
    rawPingPong (state, FramedSocket::answerLookoutHere());
}

/** One message posted to the message thread, whose callback signals back: the hop an event takes from
    the reading thread to the listener, and the wake-up of the waiting benchmark, without the link. */
void postToMessageThreadAndBack (benchmark::State& state)
{
    juce::WaitableEvent ran;

    struct Signal final : public juce::CallbackMessage
    {
        explicit Signal (juce::WaitableEvent& e)
            : event (e)
        {
        }

        void messageCallback() override
        {
            event.signal();
        }

        juce::WaitableEvent& event;
    };

    for (auto _ : state)
    {
        (new Signal (ran))->post();

        if (! ran.wait (5000))
        {
            state.SkipWithError ("the message thread does not run");
            break;
        }
    }
}

/** The plug-in log lines of one synchronous request (recorded from a real one), written again into the
    same open log: what the request pays for its logging. */
void logLinesOfOneRequest (benchmark::State& state)
{
    for (auto _ : state)
    {
        for (const auto& line : linesOfOneRequest)
            LoggerRegistry::writeToRegistry (line.levelName, line.message, line.level);
    }

    state.counters["lines"] = (double)linesOfOneRequest.size();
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

enum class EventTimedUntil
{
    theListenerRuns,
    theWaitingThreadHasWoken
};

void timeEventDelivery (benchmark::State& state, EventTimedUntil end)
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
        // reading thread decodes and posts it; the message thread fans it out to the listener. The
        // listener's own clock ends the figure; the longer one also counts this thread's waking.
        const auto sent = juce::Time::getHighResolutionTicks();
        control.sendLine ("event OnError [string:BENCH] [string:latency]");

        if (! deliveryListener->delivered.wait (5000))
        {
            state.SkipWithError ("the event did not arrive");
            return;
        }

        const auto ended = end == EventTimedUntil::theListenerRuns ? deliveryListener->arrivedTicks.load()
                                                                   : juce::Time::getHighResolutionTicks();
        state.SetIterationTime (juce::Time::highResolutionTicksToSeconds (ended - sent));
        control.readLine (ok);
    }
}

void eventDelivery (benchmark::State& state)
{
    timeEventDelivery (state, EventTimedUntil::theListenerRuns);
}

void eventDeliveryAndTheWaitingThreadWoken (benchmark::State& state)
{
    timeEventDelivery (state, EventTimedUntil::theWaitingThreadHasWoken);
}

BENCHMARK (syncRequestThroughClient)->UseRealTime();
BENCHMARK (logCostOfARequest)->UseRealTime();
BENCHMARK (syncRequestThroughFramedSocket)->UseRealTime();
BENCHMARK (rawCrossProcessPingPong)->UseRealTime();
BENCHMARK (rawCrossProcessPingPongLookingFirst)->UseRealTime();
BENCHMARK (eventDelivery)->UseManualTime();
BENCHMARK (eventDeliveryAndTheWaitingThreadWoken)->UseManualTime();
BENCHMARK (controlRoundTrip)->UseRealTime();
BENCHMARK (postToMessageThreadAndBack)->UseRealTime();
BENCHMARK (logLinesOfOneRequest)->UseRealTime();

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

/** A temporary folder for the plug-in log, removed at the end. */
struct TemporaryLogFolder
{
    TemporaryLogFolder()
    {
        folder.createDirectory();
    }

    ~TemporaryLogFolder()
    {
        folder.deleteRecursively();
    }

    const juce::File folder =
        juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("hy-linkbench-", "");
};

/** The cores this process may run on (what taskset left it), not every core of the machine. */
void printRatio (const char* figure, double time, const char* reference, double referenceTime, const char* goal)
{
    if (time <= 0 || referenceTime <= 0)
    {
        std::printf ("%-62s  not measured\n", figure);
        return;
    }

    std::printf ("%-62s %8.1f us / %-34s %8.1f us = %5.2fx  (goal %s)\n", figure, time / 1000.0, reference,
                 referenceTime / 1000.0, time / referenceTime, goal);
}
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    juce::ScopedJuceInitialiser_GUI juceRuntime;

    // As in the native messaging host, the message thread reads the client's link whenever no caller does.
    const MessageThreadLinkWatch linkWatch;

    // The client logs as a page's plug-in does: every level into an open plug-in log file.
    const TemporaryLogFolder logFolder;
    pluginLogFile = logFolder.folder.getChildFile ("webplugin-1.log");
    openPluginLog();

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

    // The lines one request writes, for the log figure.
    client->IsLoggedIn();
    recorder->start();
    client->IsLoggedIn();
    juce::Thread::sleep (200); // the reading thread's last lines come after the answer has been handed over
    linesOfOneRequest = parseLoggedLines (recorder->stop());

    RecordingReporter reporter;
    BenchmarkThread benchmarks (reporter);
    benchmarks.startThread();
    juce::MessageManager::getInstance()->runDispatchLoop();
    benchmarks.stopThread (60000);
    benchmark::Shutdown();

    const auto sync = reporter.timeOf ("syncRequestThroughClient");
    const auto bare = reporter.timeOf ("syncRequestThroughFramedSocket");
    const auto raw = reporter.timeOf ("rawCrossProcessPingPong");
    const auto rawLooking = reporter.timeOf ("rawCrossProcessPingPongLookingFirst");
    const auto event = reporter.timeOf ("eventDelivery");
    const auto eventAndWaking = reporter.timeOf ("eventDeliveryAndTheWaitingThreadWoken");
    const auto control = reporter.timeOf ("controlRoundTrip");
    const auto logLines = reporter.timeOf ("logLinesOfOneRequest");
    const auto withLog = median (roundsWithLog), withoutLog = median (roundsWithoutLog);
    const auto post = reporter.timeOf ("postToMessageThreadAndBack");

    std::printf (
        "\nFrames: request %d bytes, answer %d bytes; one request writes %d plug-in log lines; %d cores of %d\n",
        requestFrameSize, answerFrameSize, (int)linesOfOneRequest.size(), countUsableProcessors(),
        juce::SystemStats::getNumCpus());
    printRatio ("sync request through the client", sync, "raw cross-process ping-pong", raw, "<= 1.3x");
    printRatio ("sync request through a bare FramedSocket client", bare, "raw cross-process ping-pong", raw, "<= 1.2x");
    printRatio ("  the client, like for like", sync, "raw ping-pong looking first", rawLooking, "-");
    printRatio ("  the bare client, like for like", bare, "raw ping-pong looking first", rawLooking, "-");
    printRatio ("event delivery (runtime send -> listener, message thread)", event, "one control round trip", control,
                "<= 1.3x");
    printRatio ("  and the benchmark's waiting thread woken", eventAndWaking, "one control round trip", control, "-");
    printRatio ("  of which: a post to the message thread and back", post, "one control round trip", control, "-");
    printRatio ("a request's plug-in log lines (with log - without)",
                withLog > withoutLog ? withLog - withoutLog : 0.001, "the request with the log", withLog, "<= 0.10x");
    printRatio ("the same lines written again into the log alone", logLines, "the request through the client", sync,
                "<= 0.10x");

    client->RemoveListener (&listener);
    QuarnClientAPI::ReleaseInstance();
    process.controlLine ("quit");
    process.waitForExit (10000);
    juce::DeletedAtShutdown::deleteAll();
    LoggerRegistry::deleteInstance();
    return 0;
}
