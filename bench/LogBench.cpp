// The cost of one trace line: with a file logger open (written through, and buffered as the plug-in's
// own log is), with a logger still buffering, and with no logger at all (what every HY_LOG_TRACE and
// HY_SCOPE_TRACE costs in a plug-in without "L").

#include "diagnostics/Log.h"
#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyFileLogger.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace
{
// Owns a log folder under the system's temporary directory for one benchmark run.
// getNonexistentChildFile picks an unused name, and the destructor deletes the folder with
// whatever is in it, so a logger writing there has to be gone before this object is.
class TempLogFolder
{
public:
    TempLogFolder()
        : folder (
              juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("hy-logbench-", ""))
    {
        folder.createDirectory();
    }

    ~TempLogFolder()
    {
        folder.deleteRecursively();
    }

    juce::File file() const
    {
        return folder.getChildFile ("webplugin-1.log");
    }

private:
    juce::File folder;
};

// Times HY_LOG_TRACE with one file logger open on a real file. An interval of 0 gives the
// written-through figure, pluginFlushIntervalMs the buffered one.
void traceLineToOpenFile (benchmark::State& state, int flushIntervalMs)
{
    // Starts from an empty registry, since a logger left registered would receive the lines too
    // and add its cost to the figure.
    LoggerRegistry::deleteInstance();
    const TempLogFolder folder;
    auto* logger = LoggerRegistry::getInstance()->addLogger (
        std::make_unique<MyFileLogger> ("webplugin", MyFileLogger::defaultMaximumPendingBytes, flushIntervalMs));
    // The cast to a reference throws std::bad_cast on a logger of another type, where a pointer
    // cast would give null.
    dynamic_cast<MyFileLogger&> (*logger).open (folder.file(), "VelmoWebPlugin Log 2.0.0.447", 131072);

    for (auto _ : state)
        HY_LOG_TRACE ("IPC: Got RPC message");

    // Has to come before the return: the folder is destroyed on leaving the function, and the
    // logger still has its file open in it.
    LoggerRegistry::deleteInstance();
}

// The logger is registered but open() is not called on it, so the loop measures lines given to a
// logger that has no file yet.
void traceLineToBufferingLogger (benchmark::State& state)
{
    LoggerRegistry::deleteInstance();
    LoggerRegistry::getInstance()->addLogger (std::make_unique<MyFileLogger> ("webplugin"));

    for (auto _ : state)
        HY_LOG_TRACE ("IPC: Got RPC message");

    LoggerRegistry::deleteInstance();
}

// The baseline for the second ratio in main: with the registry deleted and no logger added, what
// remains is the cost of the macro itself.
void traceLineWithoutLogger (benchmark::State& state)
{
    LoggerRegistry::deleteInstance();

    for (auto _ : state)
        HY_LOG_TRACE ("IPC: Got RPC message");
}

void scopeWithoutLogger (benchmark::State& state)
{
    LoggerRegistry::deleteInstance();

    for (auto _ : state)
    {
        HY_SCOPE_TRACE;
        // Makes the compiler assume that memory is read and written here, inside the traced scope,
        // so that it cannot reduce the loop body to nothing.
        benchmark::ClobberMemory();
    }
}

// Times the formatting without a registry or a file. The message is built once outside the loop,
// but the clock is read in each iteration and so counts in the figure.
void formatLineOnly (benchmark::State& state)
{
    const juce::String message ("IPC: Got RPC message\t(RPCClientConnection::messageReceived:120)");

    for (auto _ : state)
        benchmark::DoNotOptimize (
            LoggerRegistry::formatLine (juce::Time::currentTimeMillis(), 431, 552, "TRACE", message));
}

// The capture name becomes part of the benchmark's name, "traceLineToOpenFile/writtenThrough",
// which main looks up. Renaming it here alone would make the ratio line disappear.
BENCHMARK_CAPTURE (traceLineToOpenFile, writtenThrough, 0);
BENCHMARK_CAPTURE (traceLineToOpenFile, buffered, MyFileLogger::pluginFlushIntervalMs);
BENCHMARK (traceLineToBufferingLogger);
BENCHMARK (traceLineWithoutLogger);
BENCHMARK (scopeWithoutLogger);
BENCHMARK (formatLineOnly);

// Prints the usual table, and remembers each benchmark's time per iteration for the ratio line.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        // Aggregates such as the mean are passed over, as are runs without iterations. When a
        // benchmark is repeated under the same name, the last run overwrites the earlier ones.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                nanosecondsPerLine[run.benchmark_name()] = run.GetAdjustedRealTime();
    }

    std::map<std::string, double> nanosecondsPerLine;
};
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    const auto& times = reporter.nanosecondsPerLine;
    const auto through = times.find ("traceLineToOpenFile/writtenThrough");
    const auto buffered = times.find ("traceLineToOpenFile/buffered");
    const auto none = times.find ("traceLineWithoutLogger");

    // A benchmark left out by a command-line filter has no entry, so its ratio is not printed.
    // With 200 ns buffered and 2000 ns written through, the line ends in 0.100x.
    if (through != times.end() && buffered != times.end() && buffered->second > 0)
        std::printf ("one trace line to the open log, buffered / written through: %.1f ns / %.1f ns = %.3fx\n",
                     buffered->second, through->second, buffered->second / through->second);

    if (buffered != times.end() && none != times.end() && none->second > 0)
        std::printf ("one trace line to the open log, buffered / with no logger: %.1f ns / %.2f ns = %.0fx\n",
                     buffered->second, none->second, buffered->second / none->second);

    return 0;
}
