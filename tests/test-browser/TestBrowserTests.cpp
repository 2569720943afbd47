// The test browser against the echo plug-in fixture: what a page sees of a plug-in (conversions, wrapping,
// callbacks, properties, the page queries), and what the browser counts and refuses (objects and blocks left
// behind, entries a plug-in must not call, a window resize).

#include "test-browser/BrowserRun.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace
{
juce::File fixtureFolder()
{
    // The fixture library is looked up beside the running test program, so the tests don't depend
    // on the current directory.
    return BrowserRun::buildFolder().getChildFile ("fixtures");
}

/** A page embedding the echo plug-in, whose script runs the body and then closes the window. The body may
    call check (name, actual, expected); the page logs "checks done: N, failures: F" at the end.
*/
juce::String echoPage (const juce::String& body, const juce::String& embedAttributes = {})
{
    // The harness and the body sit in separate script elements, so check and done exist before the
    // body runs and survive an error in it. The attributes are pasted straight after height="100",
    // so a caller's text has to begin with a space. Values are compared with ===, so a number that
    // comes back as a string counts as a failure.
    return R"(<html><body>
<embed id="echo" type="application/x-halcyra-echo" width="200" height="100")" +
           embedAttributes + R"(>
<div id="note"></div>
<script>
var plugin = document.getElementById ("echo");
var checks = 0, failures = 0;
function check (name, actual, expected) {
    checks++;
    if (actual === expected)
        console.log ("check " + name + ": ok");
    else {
        failures++;
        console.log ("check " + name + ": FAILED, got " + actual + ", expected " + expected);
    }
}
function done () {
    console.log ("checks done: " + checks + ", failures: " + failures);
    window.close ();
}
</script>
<script>
)" + body + R"(
</script>
</body></html>
)";
}

// Starting at "left 0" keeps a count such as 10 from matching. The browser writes the singular for
// one, as the leak case below expects, so this text fits zero only.
const char* const leftNothing = "the plug-in left 0 NPObjects and 0 NPN_MemAlloc blocks behind";

TEST (TestBrowser, ConvertsWrapsAndCallsBackAsABrowser)
{
    BrowserRun run;
    const auto page = run.writePage (echoPage (R"(
check ("the same element twice", document.getElementById ("echo"), plugin);
var types = [ [1, "Int32"], [-1, "Int32"], [2.5, "Double"], [2147483648, "Double"], [-0, "Double"],
              ["x", "String"], ["", "String"], [true, "Bool"], [null, "Null"], [undefined, "Void"],
              [{}, "Object"], [function () {}, "Object"], [plugin, "Object"] ];
for (var i = 0; i < types.length; i++)
    check ("type of " + typeof types[i][0] + " " + types[i][1], plugin.typeOf (types[i][0]), types[i][1]);
check ("a string with an accent", plugin.echo ("h\u00e9llo"), "h\u00e9llo");
check ("a character beyond U+FFFF", plugin.echo ("\ud83d\ude00"), "\ud83d\ude00");
check ("a double", plugin.echo (2.5), 2.5);
function f () { return 1; }
check ("a page function comes back as itself", plugin.echo (f), f);
var again = plugin.echo (plugin);
check ("the plug-in's object comes back wrapped again", again === plugin, false);
check ("and the new wrapper calls the same object", again.typeOf (1), "Int32");
plugin.count = 5;
check ("a property written and read", plugin.count, 5);
check ("a missing property", plugin.nothing, undefined);
check ("a method is found with in", "echo" in plugin, true);
var seen = [];
plugin.keep ({ ping: function (a, b) { seen.push (a + b); return "pong"; } });
check ("a kept page object's method called by the plug-in", plugin.callKept ("ping", 2, 3), "pong");
check ("with its arguments", seen[0], 5);
var receiver = null;
function twice (x) { receiver = this; return x * 2; }
plugin.keep (twice);
check ("call on a page function, the function first", plugin.callKeptWithItself (21), 42);
check ("the browser's own object comes back as the function", receiver, twice);
var threw = "";
try { plugin.noSuchMethod (); } catch (e) { threw = e.name; }
check ("a missing method throws", threw, "TypeError");
threw = "";
try { plugin.callKept ("nothing"); } catch (e) { threw = e.message; }
check ("a failed plug-in call throws", threw, "Error calling method callKept on the plug-in object");
check ("another element", document.getElementById ("note").tagName, "DIV");
check ("no such element", document.getElementById ("nothing"), null);
check ("the page address through the window object", plugin.pageAddress (), window.location.href);
check ("the user agent", plugin.userAgent (), navigator.userAgent);
check ("the embed parameters in order",
       plugin.parameters (), "id=echo&type=application/x-halcyra-echo&width=200&height=100&L=one&l=two&x=a & b");
check ("the window of the element's size", plugin.windowSize (), "200x100");
setTimeout (done, 0);
)",
                                               R"( L="one" l=two x='a &amp; b')"));

    // The page compares the plug-in's answers with window.location.href and navigator.userAgent,
    // so the two options give those queries known, non-default values to carry.
    ASSERT_TRUE (
        run.run (page, fixtureFolder(), { "--url", "https://www.halcyra.com/a/b.html", "--user-agent", "Agent/1.0" }))
        << run.transcript;
    // The summary line is written by done alone, so this also fails when the script broke off
    // before reaching it; the absence of FAILED would not show that.
    EXPECT_TRUE (run.transcript.contains ("failures: 0")) << run.transcript;
    EXPECT_FALSE (run.transcript.contains ("FAILED")) << run.transcript;
    EXPECT_TRUE (run.transcript.contains (leftNothing)) << run.transcript;
    EXPECT_EQ (run.exitCode, 0) << run.transcript;
}

TEST (TestBrowser, CountsWhatThePluginLeavesAndRefusesWhatItMustNotCall)
{
    struct Case
    {
        // Script for echoPage. Each body has to get done called, even when it throws, or the
        // window is never closed by the page.
        const char* body;
        // Transcript fragment that shows the browser noticed the trouble.
        const char* expected;
    };

    // The throwing case schedules done first: the error ends its script element, but the timer
    // still fires and closes the window. In the double release, keep gives the plug-in a reference
    // to a page object, and releasing it twice makes the second release hit an object that is
    // already gone.
    const Case cases[] = {
        { "plugin.leak (); done ();", "the plug-in left 1 NPObject and 1 NPN_MemAlloc block behind" },
        { "check ('refused', plugin.forbidden (), 1); done ();",
          "the plug-in called NPN_GetURL, which it must not use; answered as a failure" },
        { "setTimeout (done, 0); throw new Error ('broken page');", "Error: broken page" },
        { "plugin.keep ({}); plugin.releaseKeptTwice (); done ();",
          "browser: FAULT: NPN_ReleaseObject on an NPObject that is not alive" },
        { "plugin.freeForeign (); done ();",
          "browser: FAULT: NPN_MemFree of a pointer that is not a live NPN_MemAlloc block" },
    };

    for (const auto& testCase : cases)
    {
        // A new run for each case gives it its own folder and transcript, so a fragment from an
        // earlier case can't satisfy a later one.
        BrowserRun run;
        // run returns true because the browser still ends by itself; the misbehaviour shows in the
        // exit code, which is 1 here rather than 0.
        ASSERT_TRUE (
            run.run (run.writePage (echoPage (testCase.body)), fixtureFolder(), { "--timeout-seconds", "20" }));
        EXPECT_TRUE (run.transcript.contains (testCase.expected)) << run.transcript;
        EXPECT_EQ (run.exitCode, 1) << run.transcript;
    }
}

TEST (TestBrowser, ResizesThePluginWindowMidSession)
{
    BrowserRun run;
    // Nothing tells the page about the resize, so it asks the plug-in for its window size every 20
    // ms and calls done only once the new size is seen.
    const auto page = run.writePage (echoPage (R"(
function poll () {
    if (plugin.windowSize () === "300x200") {
        console.log ("resized");
        done ();
    } else {
        setTimeout (poll, 20);
    }
}
poll ();
)"));

    ASSERT_TRUE (run.run (page, fixtureFolder(), { "--resize", "300x200", "--resize-after-ms", "300" }));
    // The search for each fragment starts after the previous match, so this proves the order: the
    // element's own 200x100 first, then the new size, then the page noticing it.
    EXPECT_TRUE (run.saysInOrder ({ "NPP_SetWindow(200x100)", "NPP_SetWindow(300x200)",
                                    "the plug-in window of echo is now 300x200", "page: resized" }))
        << run.transcript;
    EXPECT_EQ (run.exitCode, 0) << run.transcript;
}

TEST (TestBrowser, AnEmbedNoPluginHandlesIsReported)
{
    BrowserRun run;
    // The page doesn't use echoPage, since there is no plug-in object to check; its script closes
    // the window whether or not the element got a plug-in.
    const auto page = run.writePage (R"(<embed id="x" type="application/x-nothing"><script>window.close ();</script>)");

    ASSERT_TRUE (run.run (page, fixtureFolder()));
    // The fixture folder is still scanned, and the transcript lists the types its plug-in handles,
    // so the failure comes from the type and not from an empty folder.
    EXPECT_TRUE (run.transcript.contains ("handles application/x-halcyra-echo, application/velmosdk-plugin"))
        << run.transcript;
    EXPECT_TRUE (run.transcript.contains ("no plug-in handles the <embed> type \"application/x-nothing\""))
        << run.transcript;
    // An element left without a plug-in makes the run fail, although the page closed normally.
    EXPECT_EQ (run.exitCode, 1) << run.transcript;
}
/** A plug-in registered under HKCU\Software\MozillaPlugins for the life of the object, as an installer would. */
class RegisteredPlugin
{
public:
    // Needs no administrator rights, as it writes to the current user's hive only. Failure is
    // reported through registered, which ends up true only if both the path and the type key were
    // written.
    RegisteredPlugin (const juce::File& library, const juce::String& mimeType)
    {
        const auto path = library.getFullPathName();
        // Only a backslash separates registry keys, so the slash in a MIME type stays part of a
        // single key name.
        const auto typeKey = keyName + "\\MimeTypes\\" + mimeType;
        HKEY key = nullptr;

        if (RegCreateKeyExW (HKEY_CURRENT_USER, keyName.toWideCharPointer(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                             nullptr) == ERROR_SUCCESS)
        {
            // The size of a REG_SZ value is given in bytes and includes the terminating zero: a
            // path of 20 characters takes (20 + 1) * 2 = 42 bytes.
            registered =
                RegSetValueExW (key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*> (path.toWideCharPointer()),
                                (DWORD)((path.length() + 1) * sizeof (wchar_t))) == ERROR_SUCCESS;
            RegCloseKey (key);
        }

        // The type is announced by the key's existence alone, so it is closed without a value
        // being set. A failure here overrides an earlier success with the path.
        if (RegCreateKeyExW (HKEY_CURRENT_USER, typeKey.toWideCharPointer(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                             nullptr) == ERROR_SUCCESS)
            RegCloseKey (key);
        else
            registered = false;
    }

    ~RegisteredPlugin()
    {
        // Removes the key together with its MimeTypes subkeys, also after a registration that only
        // half succeeded. The key name is fixed, so two of these objects alive at once would share
        // one key, and the first to go would remove it for both.
        RegDeleteTreeW (HKEY_CURRENT_USER, keyName.toWideCharPointer());
    }

    bool registered = false;
    // Initialised before the constructor's body runs, which builds both key paths from it.
    const juce::String keyName { "Software\\MozillaPlugins\\@halcyra.com/test-browser-echo" };
};

TEST (TestBrowser, FindsAPluginRegisteredForMozillaBrowsers)
{
    BrowserRun run;
    // An empty plug-in folder leaves the registry as the only way to find the fixture. It lies
    // inside the run's folder and is deleted with it.
    const auto emptyFolder = run.getFolder().getChildFile ("no plug-ins");
    ASSERT_TRUE (emptyFolder.createDirectory());
    // Must stay alive until the browser has ended, as its destructor removes the registration. The
    // type differs from those the fixture is listed with when found in a folder, so a match can
    // come only from the registered key.
    const RegisteredPlugin plugin (fixtureFolder().getChildFile ("npEchoFixture.dll"),
                                   "application/x-halcyra-registered");
    ASSERT_TRUE (plugin.registered);

    // The element has no width or height, so the window gets the usual default size of an embedded
    // element, 300x150.
    const auto page = run.writePage (
        R"(<embed id="echo" type="application/x-halcyra-registered"><script>
console.log ("window " + document.getElementById ("echo").windowSize ());
window.close ();
</script>)");

    ASSERT_TRUE (run.run (page, emptyFolder));
    EXPECT_TRUE (run.saysInOrder ({ "(HKCU\\Software\\MozillaPlugins\\@halcyra.com/test-browser-echo) handles "
                                    "application/x-halcyra-registered",
                                    "loaded npEchoFixture.dll", "page: window 300x150" }))
        << run.transcript;
    EXPECT_EQ (run.exitCode, 0) << run.transcript;
}
} // namespace

TEST (TestBrowser, PlaysTheWaysOfOtherBrowsers)
{
    // WebKit sends every number as a Double; a zero-sized element gets a zero-sized window; Gecko says goodbye
    // with a null window before NPP_Destroy.
    BrowserRun run;
    // Only the width is replaced, so the expected window is 0x100. The integer survives the trip
    // as a Double because script has a single number type, and 12345 === 12345 holds either way.
    const auto page = run.writePage (echoPage (R"(
check ("an integer as WebKit sends it", plugin.typeOf (1), "Double");
check ("and back", plugin.echo (12345), 12345);
check ("a zero width", plugin.windowSize (), "0x100");
done ();
)")
                                         .replace (R"(width="200")", R"(width="0")"));

    ASSERT_TRUE (run.run (page, fixtureFolder(), { "--numbers-as-doubles", "--null-window-before-destroy" }));
    EXPECT_TRUE (run.transcript.contains ("failures: 0")) << run.transcript;
    // The null window has to come between the last real NPP_SetWindow and NPP_Destroy.
    EXPECT_TRUE (run.saysInOrder (
        { "NPP_SetWindow(0x100) for echo = 0", "NPP_SetWindow(null window) for echo = 0", "NPP_Destroy for echo = 0" }))
        << run.transcript;
    EXPECT_EQ (run.exitCode, 0) << run.transcript;
}

TEST (TestBrowser, DestroysAnInstanceDuringAQueryOfItsPlugin)
{
    BrowserRun run;
    // pageAddress makes the plug-in ask for href, which is the query that triggers the removal, so
    // the instance is destroyed while its own method is still being called. What the call returns
    // is logged but not asserted.
    const auto page = run.writePage (echoPage (R"(
console.log ("the page address read: " + plugin.pageAddress ());
done ();
)"));

    ASSERT_TRUE (run.run (page, fixtureFolder(), { "--destroy-during-query", "href" }));
    EXPECT_TRUE (
        run.saysInOrder ({ "page -> echo.pageAddress()", "the page removes echo while its plug-in asks for href",
                           "NPP_Destroy for echo = 0" }))
        << run.transcript;
    // First and last position are equal only if the text occurs once; the check above has already
    // ruled out that it is missing.
    EXPECT_EQ (run.transcript.indexOf ("NPP_Destroy for echo"), run.transcript.lastIndexOf ("NPP_Destroy for echo"))
        << "destroyed once" << run.transcript;
}

TEST (TestBrowser, APageRecursingThroughThePluginToTheEnginesLimitUnwindsNoPluginFrame)
{
    // The page's function calls the plug-in, which calls the function again, until the engine's recursion limit
    // fails the deepest call; the browser reports that error where the limit is reached, and the page's function
    // one level up catches the failed plug-in call.
    BrowserRun run;
    // Permitted here because the echo plug-in is loaded and starts no process that could inherit
    // the pipe and outlive the browser.
    run.readOutput = true;
    // Every level passes a new string, one dot longer, so there are arguments to free at each
    // depth. The innermost catch returns "stopped", and the outer levels hand it up unchanged.
    // releaseKept drops the page object before done, so that nothing should be counted as left
    // behind.
    const auto page = run.writePage (echoPage (R"(
var depth = 0;
plugin.keep ({ ping: function (text) {
    depth++;
    try { return plugin.callKept ("ping", text + "."); } catch (e) { return "stopped"; }
} });
check ("the recursion ended where the engine stopped it", plugin.callKept ("ping", "a page string"), "stopped");
console.log ("deep enough: " + (depth > 10));
plugin.releaseKept ();
done ();
)"));

    ASSERT_TRUE (run.run (page, fixtureFolder(), { "--timeout-seconds", "30" }));
    EXPECT_TRUE (run.transcript.contains ("failures: 0")) << run.transcript;
    // Guards against a first call that fails at once, which would also yield "stopped" without any
    // real recursion.
    EXPECT_TRUE (run.transcript.contains ("deep enough: true")) << run.transcript;
    // Shows that the objects and blocks of all the nested calls were given back, including those
    // of the call that failed at the limit.
    EXPECT_TRUE (run.transcript.contains (leftNothing)) << run.transcript;
    EXPECT_FALSE (run.transcript.contains ("FAULT")) << run.transcript;
}
