/*
 * Exercises a file logger against real files on disk: what it holds in memory before a file is
 * opened, what opening does to an old file, when buffered lines are written, and where the log
 * goes if the wanted path fails. The tests add a logger to the LoggerRegistry singleton, log
 * through the fixture's helpers, and read the bytes back to compare them with the expected text.
 * The logger moves one way, from buffering to open to closed, so the order of log, open, flush and
 * close calls is what most tests vary. Deleting the registry instance destroys its loggers, which
 * separates the cases inside one test.
 */
#include "LoggingTestFixture.h"

#include "diagnostics/OsIdentity.h"

#include <algorithm>
#include <iostream>
#include <thread>

namespace
{
// Has to match the banner's row of asterisks exactly, since the first test compares the whole
// line.
const std::string stars (58, '*');

// Builds lines of the log's own shape and cuts them to exactly the given size, so that a case can
// sit one byte either side of the limit.
std::string oldLogText (size_t size)
{
    std::string text;

    for (int i = 0; text.size() < size; ++i)
        text += "10:00:00.000[1 : 2]TRACE: old line " + std::to_string (i) + "\r\n";

    // The loop stops at or past the size, so this cut usually leaves the last line incomplete and
    // without its line break.
    text.resize (size);
    return text;
}

// What survives trimming: the last maximumSize bytes without zero bytes, from the first line break.
std::string keptTail (const std::string& text, size_t maximumSize)
{
    // A text of exactly the maximum size counts as fitting and keeps its first line.
    if (text.size() <= maximumSize)
        return text;

    // Cutting at a byte count usually lands inside a line. With 131073 bytes and a maximum of
    // 131072 the tail starts at byte 1 of the 36-byte first line, the rest of that line is
    // dropped, and 131037 bytes remain, starting with its line break.
    auto tail = text.substr (text.size() - maximumSize);
    tail.erase (std::remove (tail.begin(), tail.end(), '\0'), tail.end());
    const auto lineBreak = tail.find_first_of ("\r\n");
    // The line break itself stays as the first kept byte. A tail without one is a piece of a
    // single line, so nothing of it is kept.
    return lineBreak == std::string::npos ? std::string() : tail.substr (lineBreak);
}

// A failed ASSERT_TRUE returns from this helper only; the calling test is marked as failed but
// goes on.
void writeBytes (const juce::File& file, const std::string& bytes)
{
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
}
} // namespace

using MyFileLoggerTest = LoggingTestFixture;

TEST_F (MyFileLoggerTest, LinesLoggedBeforeOpeningFollowTheBannerInOrder)
{
    auto* logger = addFileLogger();
    EXPECT_EQ (logger->getState(), MyFileLogger::State::buffering);

    logTrace ("Plugin: first");
    logError ("Plugin: second");
    logTrace ("Plugin: third");
    EXPECT_EQ (logger->getNumPendingLines(), 3);
    EXPECT_FALSE (logFile().exists());

    openLog (*logger, logFile());
    EXPECT_EQ (logger->getState(), MyFileLogger::State::open);
    EXPECT_EQ (logger->getNumPendingLines(), 0);
    logTrace ("Plugin: fourth");

    const auto lines = splitLines (readBytes (logFile()));
    // Five banner lines (empty, stars, title, start time, empty) plus four messages; the line
    // break at the very end adds no tenth entry.
    ASSERT_EQ (lines.size(), 9u);
    EXPECT_EQ (lines[0], "");
    EXPECT_EQ (lines[1], stars);
    EXPECT_EQ (lines[2], "VelmoWebPlugin Log 2.0.0.447");
    // Searching backwards from position 0 makes this a prefix check, because the time after it
    // differs in each run.
    EXPECT_EQ (lines[3].rfind ("Log started: ", 0), 0u);
    EXPECT_EQ (lines[4], "");

    const char* const expected[] = { "Plugin: first", "Plugin: second", "Plugin: third", "Plugin: fourth" };
    const auto parsed = parsedLinesAfterBanner (logFile());
    ASSERT_EQ (parsed.size(), 4u);

    for (size_t i = 0; i < parsed.size(); ++i)
        EXPECT_EQ (parsed[i].message, expected[i]);

    EXPECT_EQ (parsed[1].level, "ERROR");
    EXPECT_EQ (readBytes (logFile()).substr (readBytes (logFile()).size() - 2), "\r\n");
}

TEST_F (MyFileLoggerTest, OpeningTrimsAnOversizedFileToItsLastLinesFirst)
{
    std::string withZeros = oldLogText (200000);
    // The last 131072 of 200000 bytes start at byte 68928, so these 100 zero bytes lie inside the
    // part that trimming looks at.
    std::fill (withZeros.begin() + 150000, withZeros.begin() + 150100, '\0');

    // The sizes step around the maximum: 131073 bytes must be trimmed, while 131072 and 1000 must
    // stay byte for byte.
    const struct
    {
        const char* name;
        std::string oldText;
    } cases[] = {
        { "200000 bytes", oldLogText (200000) },
        { "one byte over", oldLogText (131073) },
        { "exactly the maximum", oldLogText (131072) },
        { "small", oldLogText (1000) },
        { "zero bytes in the tail", withZeros },
        { "no line break in the tail", std::string (200000, 'x') },
        { "absent", {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Ends the logger of the previous case, so that the new line goes to this case's file
        // alone.
        LoggerRegistry::deleteInstance();

        const auto file = logFile (juce::String ("trim-") + c.name + ".log");

        // The "absent" case writes nothing, so opening has to create the file and the banner
        // starts at its first byte.
        if (! c.oldText.empty())
            writeBytes (file, c.oldText);

        openLog (*addFileLogger(), file);
        logTrace ("Plugin: new line");

        const auto kept = keptTail (c.oldText, (size_t)maximumLogSize);
        const auto content = readBytes (file);

        ASSERT_GE (content.size(), kept.size());
        EXPECT_LE (kept.size(), (size_t)maximumLogSize);
        EXPECT_TRUE (content.compare (0, kept.size(), kept) == 0);
        // The banner brings its own leading line break, so it starts on a fresh line even where
        // the old text ends in the middle of one. The 2 counts the bytes of that break.
        EXPECT_EQ (content.compare (kept.size(), 2 + stars.size(), "\r\n" + stars), 0);
        EXPECT_EQ (content.find ('\0'), std::string::npos);

        // Untrimmed text still begins with its first line, and the text of x's leaves nothing to
        // look at, so neither has a leading line break to check.
        if (c.oldText.size() > (size_t)maximumLogSize && ! kept.empty())
        {
            EXPECT_TRUE (kept[0] == '\r' || kept[0] == '\n');
        }

        // Old lines stand before the banner and are not counted here, which leaves the one new
        // line.
        const auto lines = parsedLinesAfterBanner (file);
        ASSERT_EQ (lines.size(), 1u);
        EXPECT_EQ (lines[0].message, "Plugin: new line");
    }
}

TEST_F (MyFileLoggerTest, OpensOnlyWhileBufferingAndClosesOnlyWhenOpen)
{
    auto* logger = addFileLogger();
    logTrace ("kept while buffering");

    // Neither call may discard or write the pending line while no file has been opened.
    logger->close();
    logger->flush();
    EXPECT_EQ (logger->getState(), MyFileLogger::State::buffering);
    EXPECT_EQ (logger->getNumPendingLines(), 1);

    openLog (*logger, logFile());
    const auto other = logFile ("second.log");
    // Opening a second file while one is open must be ignored, without even creating that file.
    openLog (*logger, other);
    EXPECT_FALSE (other.exists());

    logger->close();
    EXPECT_EQ (logger->getState(), MyFileLogger::State::closed);
    // Taken after close(), so a line that still reached the file later would change the size.
    const auto sizeAtClose = logFile().getSize();

    logTrace ("dropped after close");
    openLog (*logger, other);
    EXPECT_EQ (logger->getState(), MyFileLogger::State::closed);
    EXPECT_FALSE (other.exists());
    EXPECT_EQ (logFile().getSize(), sizeAtClose);

    const auto lines = parsedLinesAfterBanner (logFile());
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0].message, "kept while buffering");
}

TEST_F (MyFileLoggerTest, AFileThatCannotBeWrittenLosesItsLinesSilently)
{
    // No folder can be created below a plain file, which makes the path impossible whatever the
    // user's permissions are.
    const auto blocker = folder.getChildFile ("not-a-folder");
    writeBytes (blocker, "a plain file");
    const auto impossible = blocker.getChildFile ("sub").getChildFile ("webplugin-1.log");
    setUserDataFolder (blocker.getChildFile ("user data")); // the user's own folder cannot take it either

    auto* logger = addFileLogger();
    logTrace ("before");
    openLog (*logger, impossible);
    logTrace ("after");
    logger->flush();
    logger->close();

    // close() leaves a buffering logger as it is, so ending in the closed state shows that the
    // failed opening did take the logger out of buffering.
    EXPECT_EQ (logger->getState(), MyFileLogger::State::closed);
    EXPECT_FALSE (impossible.exists());
    EXPECT_EQ (readBytes (blocker), "a plain file");
}

TEST_F (MyFileLoggerTest, ANeverOpenedLoggerKeepsOnlyItsNewestLinesWithinItsBound)
{
    constexpr size_t bound = 2000;
    auto* logger = addFileLogger ("webplugin", LoggerRegistry::defaultMask, bound);

    // The message texts alone add up to 4690 bytes, well over the bound, so older lines have to
    // go.
    for (int i = 0; i < 200; ++i)
        logTrace ("Plugin: pending line " + juce::String (i));

    openLog (*logger, logFile());
    const auto lines = linesAfterBanner (logFile());
    ASSERT_FALSE (lines.empty());

    // Each late message is 24 bytes long, so at most 83 lines fit and the kept numbers start at
    // 117 or later. The newest dropped line therefore has three digits too, and the first kept
    // line can stand in for its size below.
    size_t keptBytes = 0;
    for (const auto& line : lines)
        keptBytes += line.size();

    EXPECT_LE (keptBytes, bound);
    EXPECT_GT (keptBytes + lines.front().size(), bound); // no more lines would have fitted

    ParsedLine last;
    ASSERT_TRUE (parseLine (lines.back(), last));
    EXPECT_EQ (last.message, "Plugin: pending line 199");

    for (size_t i = 0; i < lines.size(); ++i)
    {
        ParsedLine parsed;
        ASSERT_TRUE (parseLine (lines[i], parsed));
        EXPECT_EQ (parsed.message, "Plugin: pending line " + std::to_string (200 - lines.size() + i));
    }
}

// Fixture for loggers with a flush interval, where an open file does not yet mean a written line.
// Its helpers judge by the file's content and not by the logger's state.
class BufferedFileLoggerTest : public LoggingTestFixture
{
protected:
    static std::vector<std::string> messagesAfterBanner (const juce::File& file)
    {
        std::vector<std::string> messages;

        for (const auto& line : parsedLinesAfterBanner (file))
            messages.push_back (line.message);

        return messages;
    }

    // Reads the file up to 200 times with a pause of 10 ms after each miss, so it gives up after
    // about two seconds.
    static bool waitForMessages (const juce::File& file, size_t count)
    {
        for (int i = 0; i < 200; ++i, juce::Thread::sleep (10))
            if (messagesAfterBanner (file).size() >= count)
                return true;

        return false;
    }

    // The registry owns the logger, so the returned reference is valid only until the registry is
    // deleted. The cast to a reference throws on a wrong type instead of giving null.
    static MyFileLogger& addBufferedLogger (int flushIntervalMs)
    {
        auto* logger = LoggerRegistry::getInstance()->addLogger (
            std::make_unique<MyFileLogger> ("webplugin", MyFileLogger::defaultMaximumPendingBytes, flushIntervalMs));
        return dynamic_cast<MyFileLogger&> (*logger);
    }
};

TEST_F (BufferedFileLoggerTest, WritesAnErrorAtOnceAndEverythingAtFlushAndClose)
{
    // An interval far beyond the test: only what the rules say may bring a line to the file.
    auto& fileLogger = addBufferedLogger (600000);

    logTrace ("Plugin: kept before opening");
    openLog (fileLogger, logFile());
    // Opening writes the pending lines straight away; only lines logged after it wait for a flush.
    EXPECT_EQ (messagesAfterBanner (logFile()), std::vector<std::string> { "Plugin: kept before opening" });

    logTrace ("Plugin: waits in memory");
    EXPECT_EQ (messagesAfterBanner (logFile()).size(), 1u);

    // The error must take the waiting line with it and come after it, or the file would lose the
    // order of logging.
    logError ("Plugin: an error");
    EXPECT_EQ (
        messagesAfterBanner (logFile()),
        (std::vector<std::string> { "Plugin: kept before opening", "Plugin: waits in memory", "Plugin: an error" }));

    logTrace ("Plugin: flushed");
    fileLogger.flush();
    EXPECT_EQ (messagesAfterBanner (logFile()).size(), 4u);

    logTrace ("Plugin: written at close");
    fileLogger.close();
    EXPECT_EQ (messagesAfterBanner (logFile()).back(), "Plugin: written at close");
    EXPECT_EQ (messagesAfterBanner (logFile()).size(), 5u);
}

TEST_F (BufferedFileLoggerTest, LinesOfTwoThreadsKeepTheirOwnThreadAndLevelAcrossSeveralFlushes)
{
    // The two threads take turns, two lines each, within a millisecond or so: TRACE then WARNING, then the
    // other thread WARNING then TRACE. So a line follows one of its own thread and time with another level,
    // and one of the other thread with the same level. Three flushes in a row: what one flush wrote never
    // comes again or goes missing in the next.
    auto& fileLogger = addBufferedLogger (600000);
    openLog (fileLogger, logFile());
    const auto testThread = currentOsThreadId();
    juce::uint32 otherThread = 0;
    std::vector<std::string> expected;
    // In each group of four lines the first and last are TRACE and the middle two WARNING.
    const auto isTrace = [] (size_t i) { return i % 4 == 0 || i % 4 == 3; };

    for (int flushNumber = 0; flushNumber < 3; ++flushNumber)
    {
        for (size_t pair = 0; pair < 10; ++pair)
        {
            const auto writePair = [&]
            {
                for (size_t i = 2 * pair; i < 2 * pair + 2; ++i)
                {
                    const auto text = "Plugin: flush " + std::to_string (flushNumber) + " line " + std::to_string (i);
                    isTrace (i) ? logTrace (text) : logWarning (text);
                    expected.push_back (text);
                }
            };

            if (pair % 2 == 0)
            {
                writePair();
            }
            else
            {
                // Joining at once means that only one thread logs at a time. That fixes the order
                // of the lines and lets both threads use expected and otherThread without a lock.
                std::thread other (
                    [&]
                    {
                        otherThread = currentOsThreadId();
                        writePair();
                    });
                other.join();
            }
        }

        fileLogger.flush();
    }

    const auto lines = parsedLinesAfterBanner (logFile());
    ASSERT_EQ (lines.size(), expected.size());

    for (size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ (lines[i].message, expected[i]);
        EXPECT_EQ (lines[i].level, isTrace (i % 20) ? "TRACE" : "WARNING") << expected[i];

        // Each odd pair runs on a new thread whose id may differ from the last one, so those lines
        // are only checked for not being the test thread's.
        if ((i % 20) / 2 % 2 == 0)
            EXPECT_EQ (lines[i].threadId, testThread) << expected[i];
        else
            EXPECT_NE (lines[i].threadId, testThread) << expected[i];
    }

    EXPECT_NE (otherThread, testThread);
}

TEST_F (BufferedFileLoggerTest, FlushesOnItsTimerAndWhenItIsDestroyed)
{
    const auto timed = logFile ("timed.log"), destroyed = logFile ("destroyed.log");

    {
        openLog (addBufferedLogger (20), timed);
        logTrace ("Plugin: on the timer");
        EXPECT_TRUE (waitForMessages (timed, 1)) << "the timer never wrote the line";
        LoggerRegistry::deleteInstance();
    }

    openLog (addBufferedLogger (600000), destroyed);
    logTrace ("Plugin: at destruction");
    // The interval is ten minutes, so an empty file here means that the line found below was
    // written by the destruction.
    EXPECT_TRUE (messagesAfterBanner (destroyed).empty());

    LoggerRegistry::deleteInstance();
    EXPECT_EQ (messagesAfterBanner (destroyed), std::vector<std::string> { "Plugin: at destruction" });
}

// A per-machine install puts the library where standard users cannot write: the log then goes, under its
// own name, to the user's log folder, with everything a log beside the library would hold.
TEST_F (MyFileLoggerTest, ALogTheLibraryFolderCannotTakeGoesToTheUsersOwnLogFolder)
{
    const auto plainFile = folder.getChildFile ("a plain file");
    writeBytes (plainFile, "not a folder");
    const auto readOnly = folder.getChildFile ("read-only");
    ASSERT_TRUE (readOnly.createDirectory().wasOk());

    const struct
    {
        const char* what;
        juce::File wanted;
        bool wantedTakesIt;
    } cases[] = {
        { "a writable folder", folder.getChildFile ("plugin").getChildFile ("webplugin-7.log"), true },
        { "a folder below a plain file", plainFile.getChildFile ("plugin").getChildFile ("webplugin-8.log"), false },
        { "a folder without write permission", readOnly.getChildFile ("webplugin-9.log"), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        // The folder becomes read-only just for its own case, after it has been created.
        if (c.wanted.getParentDirectory() == readOnly)
        {
            // Modes bind everyone but the superuser: where they do not bind, this case shows nothing.
            ASSERT_TRUE (readOnly.setReadOnly (true));
            // Tries the permission out by creating a file, since setReadOnly can succeed without
            // stopping this user.
            const auto probe = readOnly.getChildFile ("probe");
            const auto modesBind = ! probe.create().wasOk();
            probe.deleteFile();

            if (! modesBind)
            {
                // Leaving the case early must give the write permission back as well, because the
                // restoring call further down is not reached.
                readOnly.setReadOnly (false);
                std::cout << "[ SKIPPED  ] " << c.what << ": file modes do not bind this user\n";
                continue;
            }
        }

        LoggerRegistry::deleteInstance();
        auto* logger = addFileLogger();
        logTrace ("buffered before the file opened");
        openLog (*logger, c.wanted);
        logTrace ("written after");
        logger->close();
        // Comes before the checks, because a failing ASSERT would return and leave the folder
        // read-only. For the other cases it changes nothing.
        readOnly.setReadOnly (false);

        const auto expected = c.wantedTakesIt ? c.wanted : userLogFile (c.wanted.getFileName());
        EXPECT_TRUE (expected.existsAsFile()) << expected.getFullPathName();
        EXPECT_EQ (c.wanted.existsAsFile(), c.wantedTakesIt);
        // The log must be in exactly one of the two places, so a wanted file that worked may leave
        // no copy in the user's folder.
        EXPECT_EQ (userLogFile (c.wanted.getFileName()).exists(), ! c.wantedTakesIt);

        const auto text = readBytes (expected);
        EXPECT_NE (text.find ("VelmoWebPlugin Log 2.0.0.447"), std::string::npos) << text;
        const auto lines = parsedLinesAfterBanner (expected);
        ASSERT_EQ (lines.size(), 2u) << text;
        EXPECT_EQ (lines[0].message, "buffered before the file opened");
        EXPECT_EQ (lines[1].message, "written after");
    }
}
