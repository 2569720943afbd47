/*
 * Gives each logging test an empty registry, a temporary folder and a redirected user data folder,
 * and takes them away again afterwards. A test usually adds a file logger, opens it on a file in
 * that folder, logs, and then reads the file back. Reading goes in steps: raw bytes, lines, the
 * lines after the banner, and at last the parsed fields. The registry is a single shared object in
 * the process, so it is deleted both before and after a test.
 */
#pragma once

#include "diagnostics/Log.h"
#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyFileLogger.h"

#include <gtest/gtest.h>

#if JUCE_WINDOWS
#include <windows.h>
#else
#include <cstdlib>
#endif

#include <regex>
#include <string>
#include <vector>

/** A fresh registry and a temporary folder for real log files, per test. */
class LoggingTestFixture : public ::testing::Test
{
protected:
    static constexpr juce::int64 maximumLogSize = 131072;

    void SetUp() override
    {
        LoggerRegistry::deleteInstance();
        // Picks a name that does not exist yet, so folders left over from other runs are not
        // reused.
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("hy-logging-", "");
        ASSERT_TRUE (folder.createDirectory().wasOk());

        // A log that falls back to the user's own folder lands in this test's folder, never in the real one.
        savedUserDataFolder = juce::SystemStats::getEnvironmentVariable (userDataVariable, {});
        // A variable that is set but empty counts as not set, and TearDown then removes it.
        hadUserDataFolder = savedUserDataFolder.isNotEmpty();
        setUserDataFolder (folder.getChildFile ("user data"));
    }

    void TearDown() override
    {
        // The loggers go first, so that none is still using a file when the folder is deleted.
        LoggerRegistry::deleteInstance();
        setEnvironment (userDataVariable, hadUserDataFolder ? savedUserDataFolder : juce::String());
        folder.deleteRecursively();
    }

    // The registry owns the logger. The returned pointer is only for use by the test, which must
    // not delete it or keep it past closeAll or deleteInstance.
    static MyFileLogger* addFileLogger (const juce::String& name = "webplugin",
                                        juce::uint32 mask = LoggerRegistry::defaultMask,
                                        size_t maximumPending = MyFileLogger::defaultMaximumPendingBytes)
    {
        auto* logger =
            LoggerRegistry::getInstance()->addLogger (std::make_unique<MyFileLogger> (name, maximumPending), mask);
        return dynamic_cast<MyFileLogger*> (logger);
    }

    juce::File logFile (const juce::String& name = "webplugin-4242.log") const
    {
        return folder.getChildFile (name);
    }

    /** The platform's per-user data folder (%LOCALAPPDATA% on Windows, $XDG_STATE_HOME elsewhere). */
#if JUCE_WINDOWS
    static constexpr const char* userDataVariable = "LOCALAPPDATA";
#else
    static constexpr const char* userDataVariable = "XDG_STATE_HOME";
#endif

    // An empty value removes the variable on both platforms, which is how TearDown restores one
    // that was not set.
    static void setEnvironment (const char* name, const juce::String& value)
    {
#if JUCE_WINDOWS
        // This changes the environment of the process but not the copy kept by the C runtime, so
        // getenv would not see the new value on Windows.
        SetEnvironmentVariableW (juce::String (name).toWideCharPointer(),
                                 value.isEmpty() ? nullptr : value.toWideCharPointer());
#else
        if (value.isEmpty())
            ::unsetenv (name);
        else
            ::setenv (name, value.toRawUTF8(), 1);
#endif
    }

    static void setUserDataFolder (const juce::File& userData)
    {
        setEnvironment (userDataVariable, userData.getFullPathName());
    }

    /** Where a log of that name goes when the folder it was meant for takes no files. */
    juce::File userLogFile (const juce::String& name = "webplugin-4242.log") const
    {
        return folder.getChildFile ("user data")
            .getChildFile ("Halcyra Video Calling")
            .getChildFile ("Logs")
            .getChildFile (name);
    }

    // Uses the same title and size limit throughout, so the tests differ only in what they log.
    static void openLog (MyFileLogger& logger, const juce::File& file)
    {
        logger.open (file, "VelmoWebPlugin Log 2.0.0.447", maximumLogSize);
    }

    // Returns the bytes as they are in the file, without converting line ends or text, so that
    // tests can compare exact UTF-8.
    static std::string readBytes (const juce::File& file)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return std::string (static_cast<const char*> (data.getData()), data.getSize());
    }

    // Splits only at CR LF pairs; a single LF stays inside its line. For "a\r\n\r\nb" the breaks
    // at 1 and 3 give "a" and an empty line, and the rest from position 5 gives "b".
    static std::vector<std::string> splitLines (const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;

        for (auto end = text.find ("\r\n"); end != std::string::npos; end = text.find ("\r\n", start))
        {
            lines.push_back (text.substr (start, end - start));
            start = end + 2;
        }

        // Keeps a last line without a line break. A text that ends with a break adds no empty line
        // here.
        if (start < text.size())
            lines.push_back (text.substr (start));

        return lines;
    }

    /** The lines written after the banner ("Log started: ..." and the empty line that ends it). */
    static std::vector<std::string> linesAfterBanner (const juce::File& file)
    {
        const auto lines = splitLines (readBytes (file));

        // Written as i + 1 < size because size - 1 would wrap round to a huge number for an empty
        // file.
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].rfind ("Log started: ", 0) == 0 && lines[i + 1].empty())
                return { lines.begin() + (std::ptrdiff_t)i + 2, lines.end() };

        // Without this failure, a file lacking the banner would look like a log with no messages,
        // and tests that expect none would pass.
        ADD_FAILURE() << "no banner in " << file.getFullPathName();
        return {};
    }

    struct ParsedLine
    {
        // The -1 defaults keep a line that was not parsed from looking like midnight.
        int hours = -1, minutes = -1, seconds = -1, milliseconds = -1;
        juce::uint32 processId = 0, threadId = 0;
        std::string level, message;
    };

    static bool parseLine (const std::string& line, ParsedLine& parsed)
    {
        // Static, so the expression is compiled once and not for each line. The dot does not match
        // CR or LF, so a stray one inside a line makes it malformed.
        static const std::regex layout ("^([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{3})\\[([0-9]+) : ([0-9]+)\\]"
                                        "(ERROR|WARNING|TRACE|SCOPE|DEBUG): (.*)$");
        std::smatch match;

        if (! std::regex_match (line, match, layout))
            return false;

        parsed.hours = std::stoi (match[1]);
        parsed.minutes = std::stoi (match[2]);
        parsed.seconds = std::stoi (match[3]);
        parsed.milliseconds = std::stoi (match[4]);
        parsed.processId = (juce::uint32)std::stoul (match[5]);
        parsed.threadId = (juce::uint32)std::stoul (match[6]);
        parsed.level = match[7];
        parsed.message = match[8];
        // The pattern checks only the number of digits, so 24:00:00.000 matches and is turned down
        // here. Milliseconds need no check, as three digits cannot exceed 999.
        return parsed.hours < 24 && parsed.minutes < 60 && parsed.seconds < 60;
    }

    static std::vector<ParsedLine> parsedLinesAfterBanner (const juce::File& file)
    {
        std::vector<ParsedLine> parsedLines;

        for (const auto& line : linesAfterBanner (file))
        {
            ParsedLine parsed;
            EXPECT_TRUE (parseLine (line, parsed)) << "malformed line: " << line;
            // A malformed line is added too, after its failure has been reported, so the count and
            // the positions still agree with the file.
            parsedLines.push_back (parsed);
        }

        return parsedLines;
    }

    juce::File folder;
    juce::String savedUserDataFolder;
    bool hadUserDataFolder = false;
};
