/*
 * Checks the registry that passes each message to its loggers: lookup by name, flushing, closing,
 * and use from several threads. Most tests read real log files back through the fixture, while a
 * small journal logger records flush, close and destruction where the order of these events
 * matters. The threaded tests join their writers before reading a file, so the contents no longer
 * change while they are checked.
 */
#include "LoggingTestFixture.h"

#include <atomic>
#include <map>
#include <thread>

using LoggerRegistryTest = LoggingTestFixture;

TEST_F (LoggerRegistryTest, FindsTheLastLoggerOfANameAndWritesToEvery)
{
    auto* first = addFileLogger ("webplugin");
    auto* other = addFileLogger ("other");
    auto* second = addFileLogger ("webplugin");
    auto* registry = LoggerRegistry::getInstance();

    // Of two loggers with the same name the later one is found, and case matters. The earlier one
    // stays registered and still gets each message, as the files below show.
    EXPECT_EQ (registry->findLogger ("webplugin"), second);
    EXPECT_EQ (registry->findLogger ("other"), other);
    EXPECT_EQ (registry->findLogger ("WebPlugin"), nullptr);
    EXPECT_EQ (registry->findLogger ("absent"), nullptr);

    openLog (*first, logFile ("first.log"));
    openLog (*second, logFile ("second.log"));
    openLog (*other, logFile ("other.log"));
    logTrace ("ClientAPI: to every logger");

    for (auto name : { "first.log", "second.log", "other.log" })
    {
        const auto lines = parsedLinesAfterBanner (logFile (name));
        ASSERT_EQ (lines.size(), 1u) << name;
        EXPECT_EQ (lines[0].message, "ClientAPI: to every logger");
    }
}

TEST_F (LoggerRegistryTest, AfterCloseAllLinesAreDroppedAndTheLoggersAreGone)
{
    auto* opened = addFileLogger ("webplugin");
    openLog (*opened, logFile());
    // This logger has no file yet, so closing also has to remove one that is still holding its
    // lines.
    addFileLogger ("still-buffering");
    logTrace ("before teardown");

    auto* registry = LoggerRegistry::getInstance();
    registry->flushAll();
    registry->closeAll();

    EXPECT_EQ (registry->findLogger ("webplugin"), nullptr);
    EXPECT_EQ (registry->findLogger ("still-buffering"), nullptr);
    EXPECT_FALSE (isLogLevelEnabled (LogLevel::trace));

    // Comparing sizes shows any write to the file, even one that is not a complete line.
    const auto sizeAfterClose = logFile().getSize();
    logTrace ("after teardown");
    HY_LOG_ERROR ("after teardown");
    EXPECT_EQ (logFile().getSize(), sizeAfterClose);

    const auto lines = parsedLinesAfterBanner (logFile());
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0].message, "before teardown");

    // A host may register again in the same process.
    auto* again = addFileLogger ("webplugin");
    const auto secondFile = logFile ("again.log");
    openLog (*again, secondFile);
    logTrace ("new session");
    const auto newLines = parsedLinesAfterBanner (secondFile);
    ASSERT_EQ (newLines.size(), 1u);
    EXPECT_EQ (newLines[0].message, "new session");
}

namespace
{
/** Writes what happens to it ("name: close", "name: gone") into a journal that outlives it. */
struct JournalLogger final : public MyLogger
{
    JournalLogger (const juce::String& name, std::shared_ptr<std::vector<std::string>> journalToUse)
        : MyLogger (name)
        , journal (std::move (journalToUse))
    {
    }

    ~JournalLogger() override
    {
        // The name can still be read here because the base class is destroyed after this
        // destructor has run.
        journal->push_back (getName().toStdString() + ": gone");
    }

    // Messages are ignored so that the journal holds only flush, close and destruction.
    void logMessage (const juce::String&) override {}

    void flush() override
    {
        journal->push_back (getName().toStdString() + ": flush");
    }

    void close() override
    {
        journal->push_back (getName().toStdString() + ": close");
    }

    // Shared with the test, which reads the entries after the loggers have been deleted.
    std::shared_ptr<std::vector<std::string>> journal;
};
} // namespace

TEST_F (LoggerRegistryTest, CloseAllClosesOnlyTeardownLoggersButRemovesAll)
{
    const auto teardownBit = (juce::uint32)LogLevel::closeAtTeardown;
    const auto journal = std::make_shared<std::vector<std::string>>();
    auto* registry = LoggerRegistry::getInstance();

    // Masks that differ from the teardown one in one bit each way, so that only the bit itself decides.
    registry->addLogger (std::make_unique<JournalLogger> ("all", journal), LoggerRegistry::defaultMask);
    registry->addLogger (std::make_unique<JournalLogger> ("levels-only", journal),
                         LoggerRegistry::defaultMask & ~teardownBit);
    registry->addLogger (std::make_unique<JournalLogger> ("teardown-only", journal), teardownBit);
    registry->addLogger (std::make_unique<JournalLogger> ("error-only", journal), (juce::uint32)LogLevel::error);

    // Flushing at teardown follows the same bit as closing, so the two loggers without it are
    // passed over.
    registry->flushAll();
    EXPECT_EQ (*journal, (std::vector<std::string> { "all: flush", "teardown-only: flush" }));

    // Emptied so that the next comparison sees only what closeAll does.
    journal->clear();
    registry->closeAll();

    // The teardown loggers are closed, in registration order, before any logger goes; then all go.
    EXPECT_EQ (*journal, (std::vector<std::string> { "all: close", "teardown-only: close", "all: gone",
                                                     "levels-only: gone", "teardown-only: gone", "error-only: gone" }));

    for (auto* name : { "all", "levels-only", "teardown-only", "error-only" })
        EXPECT_EQ (registry->findLogger (name), nullptr) << name;
}

// Eight threads write 300 lines each, 2400 in all. Lines of different threads may mix in any
// order, but each must be whole and each thread's own lines must stay in sequence.
TEST_F (LoggerRegistryTest, ConcurrentWritersProduceWholeLinesInEachThreadsOrder)
{
    constexpr int numThreads = 8;
    constexpr int linesPerThread = 300;
    // Long lines give a write that is split between threads more chance to show up as a broken
    // line.
    const std::string padding (120, '.');

    auto* logger = addFileLogger();
    openLog (*logger, logFile());

    std::vector<std::thread> writers;

    for (int t = 0; t < numThreads; ++t)
        writers.emplace_back (
            [t, &padding]
            {
                for (int i = 0; i < linesPerThread; ++i)
                    HY_LOG_TRACE ("IPC: writer " + juce::String (t) + " line " + juce::String (i) + " " + padding);
            });

    for (auto& writer : writers)
        writer.join();

    const auto lines = parsedLinesAfterBanner (logFile());
    ASSERT_EQ (lines.size(), (size_t)(numThreads * linesPerThread));

    std::map<int, int> nextLineOfWriter;
    std::map<int, juce::uint32> threadOfWriter;
    // Asks for exactly 120 dots, then a tab and the class, function and line. A piece of another
    // thread's line in between makes the match fail.
    const std::regex message ("^IPC: writer ([0-9]+) line ([0-9]+) \\.{120}\t\\([^:]+::[^:]+:[0-9]+\\)$");

    for (const auto& line : lines)
    {
        std::smatch match;
        ASSERT_TRUE (std::regex_match (line.message, match, message)) << line.message;
        const auto writer = std::stoi (match[1]);
        const auto index = std::stoi (match[2]);

        EXPECT_EQ (index, nextLineOfWriter[writer]++) << "writer " << writer;

        // The thread id of a writer's first line is remembered, and all its later lines must carry
        // the same one.
        if (threadOfWriter.count (writer) == 0)
            threadOfWriter[writer] = line.threadId;

        EXPECT_EQ (line.threadId, threadOfWriter[writer]);
    }

    ASSERT_EQ (nextLineOfWriter.size(), (size_t)numThreads);

    for (const auto& [writer, count] : nextLineOfWriter)
        EXPECT_EQ (count, linesPerThread) << "writer " << writer;
}

// Four threads log without a pause while this one adds, opens and removes loggers 40 times. It
// looks for crashes and broken lines, not for a certain number of lines from those threads.
TEST_F (LoggerRegistryTest, LoggersMayComeAndGoWhileOtherThreadsWrite)
{
    std::atomic<bool> stop { false };
    std::vector<std::thread> writers;

    for (int t = 0; t < 4; ++t)
        writers.emplace_back (
            [&stop]
            {
                while (! stop)
                {
                    HY_SCOPE_TRACE;
                    HY_LOG_TRACE ("IPC: while loggers change");
                }
            });

    std::vector<juce::File> files;

    for (int round = 0; round < 40; ++round)
    {
        files.push_back (logFile ("round-" + juce::String (round) + ".log"));
        openLog (*addFileLogger(), files.back());

        for (int i = 0; i < 20; ++i)
            logTrace ("Plugin: round " + juce::String (round));

        // Takes turns between emptying the registry and deleting it as a whole, as a writer may be
        // in the middle of a message in either case.
        if (round % 2 == 0)
            LoggerRegistry::getInstance()->closeAll();
        else
            LoggerRegistry::deleteInstance();
    }

    // The files are read only after the writers have stopped and been joined.
    stop = true;

    for (auto& writer : writers)
        writer.join();

    for (const auto& file : files)
    {
        const auto lines = parsedLinesAfterBanner (file);
        // The 20 lines of this thread must be there. How many come from the other threads depends
        // on timing, so only a lower limit can be checked.
        EXPECT_GE (lines.size(), 20u) << file.getFileName();

        // A line must begin like one of the messages logged here. A leave line may come without
        // its enter line, because a scope can start before the logger of that round exists.
        for (const auto& line : lines)
            EXPECT_TRUE (line.message.rfind ("Plugin: round ", 0) == 0 || line.message.rfind ("IPC: while", 0) == 0 ||
                         line.message.rfind ("\t\tEnter: ", 0) == 0 || line.message.rfind ("\t\tLeave: ", 0) == 0)
                << line.message;
    }
}
