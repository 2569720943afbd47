// examples/call.html in the test browser against the real npHalcyraVideoCalling.dll, laid out as an install
// would be (the library with HalcyraVideoCalling.exe, the reference runtime, and HalcyraVideoCallingProxy.exe
// beside it and "Common" beside the folder): a whole call from set-up to shut-down, and what the plug-in leaves
// behind.

#include "test-browser/BrowserRun.h"

#include <gtest/gtest.h>

namespace
{
/** A plug-in folder laid out as an install would be. */
class InstalledPlugin
{
public:
    InstalledPlugin()
        : root (juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getNonexistentChildFile ("hy installed plugin", "", false))
    {
        pluginFolder().createDirectory();
        root.getChildFile ("Common").createDirectory();
        copied = true;

        for (const auto* name :
             { "npHalcyraVideoCalling.dll", "HalcyraVideoCalling.exe", "HalcyraVideoCallingProxy.exe" })
            copied =
                BrowserRun::buildFolder().getChildFile (name).copyFileTo (pluginFolder().getChildFile (name)) && copied;
    }

    ~InstalledPlugin()
    {
        root.deleteRecursively();
    }

    juce::File pluginFolder() const
    {
        return root.getChildFile ("Plugin");
    }

    /** The text of the plug-in's log files (there is one per runtime the plug-in started). */
    juce::String logText() const
    {
        juce::String text;

        for (const auto& file : pluginFolder().findChildFiles (juce::File::findFiles, false, "webplugin-*.log"))
            text << file.loadFileAsString();

        return text;
    }

    bool copied = false;

private:
    juce::File root;
};

juce::String callPage()
{
    return BrowserRun::buildFolder().getChildFile ("examples").getChildFile ("call.html").loadFileAsString();
}

/** call.html with a second plug-in element, which sets itself up beside the first and reports when ready. */
juce::String callPageWithSecondInstance (const juce::String& secondAttributes)
{
    const auto second =
        R"(<embed id="second" type="application/velmosdk-plugin" width="160" height="120")" + secondAttributes + R"(>
<script>
var second = document.getElementById ("second");
function setUpSecond () {
    if (second.setup ("Halcyra second instance", { onError: function () {} }))
        console.log ("second instance ready, heartBeat " + second.heartBeat ());
    else
        setTimeout (setUpSecond, 250);
}
setTimeout (setUpSecond, 0);
</script>
</body>)";

    return callPage().replace ("</body>", second);
}

const juce::StringArray wholeCall { "page: calling setup until it returns true",
                                    "page: setup accepted",
                                    "plugin -> page onConnected()",
                                    "plugin -> page function onLoginResult.call([plugin object], \"SUCCESS\"",
                                    "page -> plugin.startCall(\"echo.peer@halcyra.com\"",
                                    "plugin -> page onOutGoingCall(",
                                    "plugin -> page onCallConnected(",
                                    "page -> plugin.hangUp(",
                                    "plugin -> page onCallFinished(",
                                    "page -> plugin.shutdownRuntime(true)",
                                    "plugin -> page onError(\"PLUGIN_DISCONNECTED\", \"Plugin disconnected\")",
                                    "page: done: call made and finished, runtime shut down",
                                    "browser: the page called window.close()",
                                    "browser: NPP_Destroy for plugin = 0",
                                    "browser: NP_Shutdown = 0, library unloaded" };

/** What a clean run shows: the whole call, no block left, no page value still held by the plug-in, no entry
    it must not call, no fault, no script error.
*/
void expectCleanCall (const BrowserRun& run)
{
    EXPECT_TRUE (run.saysInOrder (wholeCall)) << run.transcript;
    EXPECT_TRUE (run.transcript.contains (" and 0 NPN_MemAlloc blocks behind")) << run.transcript;

    if (run.transcript.contains ("of the NPObjects, "))
    {
        EXPECT_TRUE (run.transcript.contains ("of the NPObjects, 0 wrap page values")) << run.transcript;
    }

    EXPECT_FALSE (run.transcript.contains ("WRONG_VERSION")) << "the library, runtime and proxy are one version\n"
                                                             << run.transcript;
    EXPECT_FALSE (run.transcript.contains ("must not use")) << run.transcript;
    EXPECT_FALSE (run.transcript.contains ("FAULT")) << run.transcript;
    EXPECT_FALSE (run.transcript.contains ("page error")) << run.transcript;
}

TEST (CallPageEndToEnd, AWholeCallThroughTheRealLibrary)
{
    InstalledPlugin install;
    ASSERT_TRUE (install.copied);
    BrowserRun run;

    // The browser resizes the plug-in's window while the page sets up; the library follows and goes on.
    ASSERT_TRUE (run.run (run.writePage (callPage(), "call.html"), install.pluginFolder(),
                          { "--resize", "300x200", "--resize-after-ms", "500" }))
        << run.transcript;
    expectCleanCall (run);
    EXPECT_TRUE (run.saysInOrder ({ "NPP_SetWindow(320x240) for plugin = 0", "NPP_SetWindow(300x200) for plugin = 0",
                                    "the plug-in window of plugin is now 300x200" }))
        << run.transcript;

    // The page's parameter "L" asked for the log: the plug-in wrote its name and value.
    EXPECT_TRUE (install.logText().contains ("TRACE: L\t")) << install.logText();
    EXPECT_TRUE (install.logText().contains ("TRACE: call-example\t")) << install.logText();
}

TEST (CallPageEndToEnd, ASecondInstanceOnThePage)
{
    struct Case
    {
        const char* secondAttributes;
        const char* secondLogToken; // what the second instance's plug-in is created with
    };

    // Without a parameter "L" of its own the second instance inherits the first one's; with one, it takes the
    // new value and a second logger is registered, so the log holds the new value too.
    const Case cases[] = { { "", "OnPluginCreated: call-exampleid=" },
                           { R"( L="second-token")", "OnPluginCreated: second-tokenid=" } };

    for (const auto& testCase : cases)
    {
        InstalledPlugin install;
        ASSERT_TRUE (install.copied);
        BrowserRun run;

        ASSERT_TRUE (run.run (run.writePage (callPageWithSecondInstance (testCase.secondAttributes), "call.html"),
                              install.pluginFolder()))
            << run.transcript;
        expectCleanCall (run);
        EXPECT_TRUE (run.transcript.contains ("page: second instance ready")) << run.transcript;
        EXPECT_TRUE (run.transcript.contains ("browser: NPP_Destroy for second = 0")) << run.transcript;

        const auto log = install.logText();
        EXPECT_TRUE (log.contains (testCase.secondLogToken)) << log;
        EXPECT_EQ (log.contains ("TRACE: second-token\t"), juce::String (testCase.secondAttributes).isNotEmpty())
            << log;
    }
}

TEST (CallPageEndToEnd, NoNPObjectIsLeftBehind)
{
    // The browser releases every reference it was given; whatever NPObject is alive after NP_Shutdown is held
    // by the library, one instance or two.
    for (const auto& page : { callPage(), callPageWithSecondInstance ({}) })
    {
        InstalledPlugin install;
        ASSERT_TRUE (install.copied);
        BrowserRun run;

        ASSERT_TRUE (run.run (run.writePage (page, "call.html"), install.pluginFolder())) << run.transcript;
        EXPECT_TRUE (run.transcript.contains ("the plug-in left 0 NPObjects and 0 NPN_MemAlloc blocks behind"))
            << run.transcript;
        EXPECT_EQ (run.exitCode, 0) << run.transcript;
    }
}
} // namespace

TEST (CallPageEndToEnd, TheLibraryOutlivesNothingTheBrowserTakesAwayUnderIt)
{
    // The library alone in a folder (no runtime to start, so nothing outlives the run), in a zero-sized element
    // that the browser removes while the library asks it about the page, and says goodbye to as Gecko does.
    const juce::String page = R"(<html><body>
<embed id="plugin" type="application/velmosdk-plugin" width="0" height="0" L="token">
<script>
var plugin = document.getElementById ("plugin");
console.log ("the element's object: " + (plugin === null ? "none" : "present"));
setTimeout (function () { window.close (); }, 100);
</script>
</body></html>
)";

    struct Case
    {
        const char* query; // empty: the instance stays until the page goes
        const char* expected;
    };

    const Case cases[] = {
        { "", "the element's object: present" },
        { "href", "the page removes plugin while its plug-in asks for href" },
        { "userAgent", "the page removes plugin while its plug-in asks for userAgent" },
    };

    for (const auto& testCase : cases)
    {
        BrowserRun run;
        const auto folder = run.getFolder().getChildFile ("Plugin");
        folder.createDirectory();
        ASSERT_TRUE (BrowserRun::buildFolder()
                         .getChildFile ("npHalcyraVideoCalling.dll")
                         .copyFileTo (folder.getChildFile ("npHalcyraVideoCalling.dll")));

        juce::StringArray options { "--null-window-before-destroy", "--timeout-seconds", "30" };

        if (juce::String (testCase.query).isNotEmpty())
            options.addArray ({ "--destroy-during-query", testCase.query });

        ASSERT_TRUE (run.run (run.writePage (page), folder, options)) << run.transcript;
        EXPECT_TRUE (run.transcript.contains (testCase.expected)) << testCase.query << run.transcript;
        EXPECT_TRUE (run.transcript.contains ("NPP_SetWindow(0x0) for plugin = 0")) << run.transcript;
        EXPECT_FALSE (run.transcript.contains ("FAULT")) << testCase.query << run.transcript;
        EXPECT_TRUE (run.transcript.contains ("the plug-in left 0 NPObjects and 0 NPN_MemAlloc blocks behind"))
            << testCase.query << run.transcript;
        EXPECT_EQ (run.exitCode, 0) << testCase.query << run.transcript;
    }
}
