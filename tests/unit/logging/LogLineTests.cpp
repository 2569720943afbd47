/*
 * Checks the contents of a single log line: local time, process and thread ids, level, message and
 * suffix. Some tests call the formatting functions directly with fixed values, others log through
 * a real file and read it back with the fixture's parser. Ids are compared with what the operating
 * system reports, so the logger is not measured against itself. Further tests cover the level
 * mask, text encoding and the behaviour without loggers.
 */
#include "LoggingTestFixture.h"

#include <cstdlib>
#include <thread>

#if JUCE_WINDOWS
#include <windows.h>
#include <time.h>
#else
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace
{
juce::uint32 osProcessIdForTest()
{
#if JUCE_WINDOWS
    return (juce::uint32)GetCurrentProcessId();
#else
    return (juce::uint32)getpid();
#endif
}

// On the POSIX side this is the kernel's thread number, which is not the same thing as a
// pthread_t.
juce::uint32 osThreadIdForTest()
{
#if JUCE_WINDOWS
    return (juce::uint32)GetCurrentThreadId();
#else
    return (juce::uint32)syscall (SYS_gettid);
#endif
}

// A null zone removes the variable. The C library keeps the zone it has read, so it must be told
// to read it again after each change.
void setTimeZone (const char* zone)
{
#if JUCE_WINDOWS
    _putenv_s ("TZ", zone == nullptr ? "" : zone);
    _tzset();
#else
    if (zone == nullptr)
        unsetenv ("TZ");
    else
        setenv ("TZ", zone, 1);

    tzset();
#endif
}

// Months count from 0 as in juce::Time, so 0 is January and 6 is July.
struct LocalTimeCase
{
    int month, hours, minutes, seconds, milliseconds;
    const char* expected;
};
} // namespace

using LogLineTest = LoggingTestFixture;

TEST_F (LogLineTest, BeginsWithLocalTimeThenIdsThenLevel)
{
    // Winter and summer dates, in case the local zone has daylight saving time.
    const LocalTimeCase cases[] = {
        { 0, 9, 5, 3, 7, "09:05:03.007" },      { 6, 9, 5, 3, 7, "09:05:03.007" },
        { 0, 0, 0, 0, 0, "00:00:00.000" },      { 6, 23, 59, 59, 999, "23:59:59.999" },
        { 2, 12, 34, 56, 789, "12:34:56.789" }, { 9, 17, 0, 9, 40, "17:00:09.040" },
    };

    for (const auto& c : cases)
    {
        // The last argument makes juce::Time read the fields as local time. formatLine turns the
        // result back into local time, so the expected text is the same in whatever zone the test
        // runs.
        const auto millis =
            juce::Time (2024, c.month, 15, c.hours, c.minutes, c.seconds, c.milliseconds, true).toMilliseconds();
        const auto line = LoggerRegistry::formatLine (millis, 431, 552, "TRACE", "Plugin: hello");

        EXPECT_EQ (line, juce::String (c.expected) + "[431 : 552]TRACE: Plugin: hello");
    }
}

TEST_F (LogLineTest, HoursAndMinutesFollowTheLocalZoneOffset)
{
    // 03:35:03.007 UTC is 09:05:03.007 in a zone five and a half hours east of UTC.
    const juce::int64 millis = (20000LL * 86400 + 3 * 3600 + 35 * 60 + 3) * 1000 + 7;
    const auto* previous = std::getenv ("TZ");
    // The text is copied because the pointer from getenv may no longer be valid once the variable
    // is changed. The pointer itself is used later only to tell "not set" from "set".
    const std::string saved = previous != nullptr ? previous : "";

    // POSIX zones count the offset westwards, so the minus sign means east of UTC: 03:35 + 5:30 =
    // 09:05.
    setTimeZone ("IST-5:30");
    const auto line = LoggerRegistry::formatLine (millis, 1, 2, "ERROR", "x");
    // The zone belongs to the whole process, so it is put back before the result is checked.
    setTimeZone (previous != nullptr ? saved.c_str() : nullptr);

    EXPECT_EQ (line, "09:05:03.007[1 : 2]ERROR: x");
}

TEST_F (LogLineTest, CarriesThisProcessAndTheWritingThread)
{
    auto* logger = addFileLogger();
    openLog (*logger, logFile());

    logTrace ("from the test thread");

    juce::uint32 otherThreadId = 0;
    std::thread other (
        [&otherThreadId]
        {
            otherThreadId = osThreadIdForTest();
            logTrace ("from another thread");
        });
    // After the join the other thread's id can be read without a race and its line has been
    // logged. As that thread started after the first message, the order in the file is fixed.
    other.join();

    const auto lines = parsedLinesAfterBanner (logFile());
    ASSERT_EQ (lines.size(), 2u);

    EXPECT_EQ (lines[0].processId, osProcessIdForTest());
    EXPECT_EQ (lines[1].processId, osProcessIdForTest());
    EXPECT_EQ (lines[0].threadId, osThreadIdForTest());
    EXPECT_EQ (lines[1].threadId, otherThreadId);
    EXPECT_NE (lines[0].threadId, lines[1].threadId);
    EXPECT_EQ (lines[0].message, "from the test thread");
    EXPECT_EQ (LoggerRegistry::getInstance()->getProcessId(), osProcessIdForTest());
}

TEST_F (LogLineTest, EachLevelFunctionWritesItsNameAndOnlyToLoggersWithItsBit)
{
    struct LevelCase
    {
        void (*function) (const juce::String&);
        LogLevel level;
        const char* name;
    };

    const LevelCase levels[] = {
        { logError, LogLevel::error, "ERROR" }, { logWarning, LogLevel::warning, "WARNING" },
        { logTrace, LogLevel::trace, "TRACE" }, { logScope, LogLevel::scope, "SCOPE" },
        { logDebug, LogLevel::debug, "DEBUG" },
    };

    // Each round has one logger whose mask is a single level's bit, and all five functions are
    // called. Exactly one line must arrive, under the right name.
    for (const auto& only : levels)
    {
        SCOPED_TRACE (only.name);
        // Removes the logger of the previous round, whose bit would otherwise keep a second level
        // enabled.
        LoggerRegistry::deleteInstance();

        auto* logger = addFileLogger ("webplugin", (juce::uint32)only.level);
        const auto file = logFile (juce::String ("level-") + only.name + ".log");
        openLog (*logger, file);

        for (const auto& level : levels)
        {
            // Both loops refer to the same array, so equal addresses mean the same entry.
            EXPECT_EQ (isLogLevelEnabled (level.level), &level == &only);
            level.function (juce::String ("message for ") + level.name);
        }

        const auto lines = parsedLinesAfterBanner (file);
        ASSERT_EQ (lines.size(), 1u);
        EXPECT_EQ (lines[0].level, only.name);
        EXPECT_EQ (lines[0].message, std::string ("message for ") + only.name);
    }

    // This bit shares the mask with the levels but is not one of them.
    EXPECT_EQ ((juce::uint32)LogLevel::closeAtTeardown, 16u);
}

TEST_F (LogLineTest, AccentedLettersReachTheFileAsUtf8)
{
    const char* const utf8Text = "Plugin: caf\xc3\xa9 \xc3\xbc\xc3\x9f \xe2\x82\xac";
    const auto message = juce::String (juce::CharPointer_UTF8 (utf8Text));

    auto* logger = addFileLogger();
    // Logged before the file is open, so the logger has to hold this line and write it later. The
    // second message goes out with the file open; both ways must keep the bytes unchanged.
    logTrace (message + " buffered");
    openLog (*logger, logFile());
    logTrace (message + " direct");

    const auto lines = parsedLinesAfterBanner (logFile());
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (lines[0].message, std::string (utf8Text) + " buffered");
    EXPECT_EQ (lines[1].message, std::string (utf8Text) + " direct");
}

TEST_F (LogLineTest, WithoutLoggersNothingIsBuiltOrKept)
{
    int evaluations = 0;
    // Counts how often a message text is built. The macros have to ask for the level before
    // evaluating their argument, or the count would not stay 0.
    const auto countedText = [&evaluations]
    {
        ++evaluations;
        return juce::String ("expensive");
    };

    for (auto level : { LogLevel::error, LogLevel::warning, LogLevel::trace, LogLevel::scope, LogLevel::debug })
        EXPECT_FALSE (isLogLevelEnabled (level));

    logError ("e");
    logWarning ("w");
    logTrace ("t");
    logScope ("s");
    logDebug ("d");
    HY_LOG_TRACE (countedText());
    HY_LOG_ERROR (countedText());
    {
        // The block ends the scope while there is still no logger. Without it the scope would end
        // after the logger below has been added.
        HY_SCOPE_TRACE;
    }

    EXPECT_EQ (evaluations, 0);

    // Lines written before a logger exists go nowhere: the new logger starts with nothing.
    auto* logger = addFileLogger();
    EXPECT_EQ (logger->getNumPendingLines(), 0);
    openLog (*logger, logFile());
    EXPECT_TRUE (linesAfterBanner (logFile()).empty());
}

TEST_F (LogLineTest, AddressIsTheDecimalNumberOfThePointer)
{
    int object = 0;
    // The text is decimal, without a 0x prefix, and a null pointer gives "0".
    const auto text = logAddress (&object);

    EXPECT_TRUE (text.containsOnly ("0123456789"));
    EXPECT_EQ ((juce::uint64)text.getLargeIntValue(),
               (juce::uint64) reinterpret_cast<juce::pointer_sized_uint> (&object));
    EXPECT_EQ (logAddress (nullptr), "0");
}

TEST_F (LogLineTest, SuffixIsTabParenthesisFunctionColonLine)
{
    EXPECT_EQ (logSuffix ("QuarnClientTimer::timerCallback", 87), "\t(QuarnClientTimer::timerCallback:87)");
}
