// The page demo as a user runs it: the real program, the real plug-in core and the reference
// runtime that the plug-in starts beside it.

#include "support/MessageLoop.h"

#include <gtest/gtest.h>

namespace
{
/** Runs page-demo with the arguments and returns its transcript (read from the copy file: the
    runtime that the plug-in starts inherits the program's standard output, so a pipe would stay
    open while it runs).
*/
juce::String runPageDemo (juce::StringArray arguments, juce::uint32& exitCode)
{
    const auto program = siblingProgram ("page-demo");
    EXPECT_TRUE (program.existsAsFile()) << program.getFullPathName();

    const juce::TemporaryFile transcript (".txt");
    arguments.insert (0, program.getFullPathName());
    arguments.addArray ({ "--transcript", transcript.getFile().getFullPathName() });

    juce::ChildProcess process;

    if (! process.start (arguments, 0))
    {
        ADD_FAILURE() << "page-demo did not start";
        return {};
    }

    // The demo has its own time limit; this only keeps a broken build from hanging the suite.
    if (! process.waitForProcessToFinish (180 * 1000))
    {
        process.kill();
        ADD_FAILURE() << "page-demo did not end";
    }

    exitCode = process.getExitCode();
    return transcript.getFile().loadFileAsString();
}

/** The first line of the text that starts after the marker, without it. */
juce::String restOfLineAfter (const juce::String& text, const juce::String& marker)
{
    const auto start = text.indexOf (marker);

    if (start < 0)
        return {};

    return text.substring (start + marker.length()).upToFirstOccurrenceOf ("\n", false, false).trim();
}

TEST (PageDemoEndToEnd, TheDefaultPageRunsTheWholeCallScenario)
{
    juce::uint32 exitCode = 99;
    const auto transcript = runPageDemo ({ "--timeout-seconds", "90" }, exitCode);
    EXPECT_EQ (exitCode, 0u) << transcript;

    // Each step in this order; where the transcript may show a step in two forms, either counts.
    const juce::StringArray steps[] = {
        { "page -> plugin.heartBeat() = 1" },
        { "page -> plugin.setup(\"Halcyra demo page\", [page object]) = true", "page <- plugin.setup returned true" },
        { "plugin -> page onConnected()" },
        { "page -> plugin.tryLogin(\"login-1\", \"demo.user@halcyra.com\", function onLoginResult)" },
        { "plugin -> page function onLoginResult.call(function onLoginResult, \"SUCCESS\", \"2\")" },
        { "page -> plugin.startCall(\"echo.peer@halcyra.com\", \"video\", \"Halcyra demo call\", \"\", \"\") = "
          "\"call-" },
        { "plugin -> page onOutGoingCall(\"call-" },
        { "plugin -> page onCallConnected(\"call-" },
        { "plugin -> page onCallQuality(\"call-" },
        { "page -> plugin.hangUp(\"call-" },
        { "plugin -> page onCallFinished(\"call-" },
        { "page -> plugin.shutdownRuntime(true)" },
        { "plugin -> page onError(\"PLUGIN_DISCONNECTED\", \"Plugin disconnected\")" },
        { "host: releaseBrowserPlugin() done" },
        { "host: scenario completed" },
    };

    int position = 0;

    for (const auto& forms : steps)
    {
        int found = -1;

        for (const auto& form : forms)
        {
            const auto at = transcript.indexOf (position, form);

            if (at >= 0 && (found < 0 || at < found))
                found = at;
        }

        ASSERT_GE (found, 0) << "missing after the earlier steps: " << forms[0] << "\n" << transcript;
        position = found + 1;
    }

    EXPECT_FALSE (transcript.contains ("page error")) << transcript;

    // The plug-in log, which the page asked for with "L", names the runtime the plug-in started.
    const juce::File logFile (restOfLineAfter (transcript, "host: plug-in log file "));
    ASSERT_TRUE (logFile.existsAsFile()) << transcript;
    EXPECT_TRUE (logFile.getFileName().startsWith ("webplugin-")) << logFile.getFullPathName();
    const auto log = logFile.loadFileAsString();
    EXPECT_TRUE (log.contains ("VelmoWebPlugin Log 2.0.0.447"));
    EXPECT_TRUE (log.contains ("JSAPI: tryLogin(login-1, demo.user@halcyra.com, "));
    logFile.deleteFile();
}

TEST (PageDemoEndToEnd, APageThatFailsEndsTheDemoWithAnErrorExitAndTheReason)
{
    // A page of its own (--page) that the plug-in sees without "L": it reports failure at once.
    const juce::TemporaryFile page (".js");
    ASSERT_TRUE (page.getFile().replaceWithText ("print ('heartBeat ' + plugin.heartBeat ());\n"
                                                 "host.finish (false, 'the page gave up on purpose');\n"));

    juce::uint32 exitCode = 0;
    const auto transcript =
        runPageDemo ({ "--no-log", "--page", page.getFile().getFullPathName(), "--timeout-seconds", "30" }, exitCode);

    EXPECT_NE (exitCode, 0u) << transcript;
    EXPECT_TRUE (transcript.contains ("page: heartBeat 1")) << transcript;
    EXPECT_TRUE (transcript.contains ("host: SCENARIO FAILED: the page gave up on purpose")) << transcript;
    EXPECT_TRUE (transcript.contains ("host: no plug-in log (--no-log")) << transcript;
}
} // namespace
