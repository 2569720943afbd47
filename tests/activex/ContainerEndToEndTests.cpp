/*  The example page for Internet Explorer in test-container, through a whole call against the
    reference runtime: the real library registered with Wine's regsvr32, created by Wine's COM runtime
    from the registry, scripted by Wine's JScript, and unregistered at the end.
*/

#include "support/ChildOutput.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

namespace
{
struct ContainerRun
{
    // Starts as a failure, so a container that could not be started does not pass for one that
    // exited with 0.
    juce::uint32 exitCode = 1;
    juce::String output;
};

/** The container with these options; a page name is one of the test pages beside this program. */
ContainerRun runContainer (juce::StringArray options, int timeoutMs)
{
    const auto container = siblingProgram ("test-container");
    // ChildProcess takes the first string as the program, so the path goes in front of the
    // options. The array is passed by value, which leaves the caller's untouched.
    options.insert (0, container.getFullPathName());
    juce::ChildProcess child;
    ContainerRun run;

    if (! child.start (options, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return run;

    // The output is read before the exit code is asked for, since the code has no meaning until
    // the process has ended. Both streams were requested at the start and arrive in one text,
    // which the order checks rely on.
    readOutputUntilEnded (child, run.output, timeoutMs);
    run.exitCode = child.getExitCode();
    return run;
}

juce::String testPage (const char* name)
{
    return siblingProgram ("test-container").getSiblingFile ("activex-pages").getChildFile (name).getFullPathName();
}

/** Each text appears in the output, in this order. */
void expectInOrder (const juce::String& output, std::initializer_list<const char*> texts)
{
    // Where the last text was found. Each search starts there, so a text that occurs only earlier
    // in the output counts as missing.
    int from = 0;

    for (const auto* text : texts)
    {
        const auto at = output.indexOf (from, text);
        EXPECT_GE (at, 0) << "missing after position " << from << ": " << text << "\n" << output;

        // A missing text leaves the position where it was, so the texts after it are still checked
        // and one run reports each gap.
        if (at >= 0)
            from = at;
    }
}
} // namespace

TEST (ContainerEndToEnd, TheExamplePageMakesAWholeCallThroughTheControl)
{
    const auto container = siblingProgram ("test-container");
    ASSERT_TRUE (container.existsAsFile());

    juce::ChildProcess child;
    // The container gets 90 seconds and the read below 120, so the container can reach its own
    // limit and say so before this test stops reading.
    ASSERT_TRUE (child.start (juce::StringArray { container.getFullPathName(), "--timeout-seconds", "90" },
                              juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    juce::String output;
    readOutputUntilEnded (child, output, 120000);

    EXPECT_EQ (child.getExitCode(), 0u) << output;

    // In this order: created from the registry, set up, the call, hang-up, shut-down, teardown.
    const char* expected[] = {
        "regsvr32 ",
        "VelmoLimited.HalcyraVideoCallingPlugin is {B3CFCDE6-51A5-4EB3-A8E0-709694433D11}",
        "control created by COM from the registry",
        "IPersistPropertyBag::Load with 1 parameter(s): 0x0",
        "the control is active in place",
        "page: setup accepted",
        "page: the runtime is reachable; logging in",
        "page: logged in",
        "page: ringing at",
        "page: call call-",
        "page: hanging up",
        "page: scenario complete: call made and finished, runtime shut down",
        "SetSite(NULL) done",
        "last Release of the control gives 0",
        "DllCanUnloadNow gives S_OK",
        "regsvr32 /u exits with 0",
        "nothing registration wrote is left in the registry",
        "container: done",
    };

    // The same search as in expectInOrder, but here the failure message also comes after a check
    // that the container exists at all.
    int from = 0;

    for (const auto* text : expected)
    {
        const auto at = output.indexOf (from, text);
        EXPECT_GE (at, 0) << "missing after position " << from << ": " << text << "\n" << output;

        if (at >= 0)
            from = at;
    }

    // Searched for in the whole output, as this message must not turn up at any stage of the call.
    EXPECT_FALSE (output.contains ("off the apartment thread")) << output;
}

TEST (ContainerEndToEnd, AnObjectThePageKeepsHoldsTheLibraryAfterTheElementIsRemoved)
{
    // The page reads kept.n before and after the element goes and must see 5 both times. The
    // library may be unloaded only after the page has let go of what it kept, although the control
    // itself had its last Release earlier.
    const auto run = runContainer ({ "--page", testPage ("keep-after-removal.html"), "--remove-element" }, 60000);

    EXPECT_EQ (run.exitCode, 0u) << run.output;
    expectInOrder (run.output,
                   { "page: kept.n before the removal: 5",
                     "the element is removed; last Release of the control gives 0",
                     "CoFreeUnusedLibraries while the page holds objects: the library is loaded",
                     "page: kept.n after the removal: 5", "the page used what it kept after the removal",
                     "CoFreeUnusedLibraries after the page let go: the library is unloaded", "container: done" });
}

TEST (ContainerEndToEnd, ASecondTabAfterTheFirstTabsThreadEndedMakesItsWholeCall)
{
    const auto run = runContainer ({ "--tabs", "2", "--timeout-seconds", "90" }, 240000);

    EXPECT_EQ (run.exitCode, 0u) << run.output;
    // "page: logged in" and the scenario line stand here twice. The second pair is found only
    // after "tab 2 on thread", so the first tab's messages cannot stand in for the second's.
    expectInOrder (run.output,
                   { "container: tab 1 on thread", "page: logged in",
                     "page: scenario complete: call made and finished, runtime shut down",
                     "container: tab 1 closed and its thread ended", "container: tab 2 on thread", "page: logged in",
                     "page: scenario complete: call made and finished, runtime shut down",
                     "container: tab 2 closed and its thread ended", "DllCanUnloadNow gives S_OK",
                     "nothing registration wrote is left in the registry", "container: done" });
}

TEST (ContainerEndToEnd, AVBScriptPagesVariablesReachThePlugin)
{
    // Script variables arrive from VBScript as references to a VARIANT, the case that
    // VariantToVarTable checks by itself; here it passes through the real script engine.
    const auto run = runContainer ({ "--page", testPage ("vbscript-setup.html"), "--timeout-seconds", "60" }, 90000);

    EXPECT_EQ (run.exitCode, 0u) << run.output;
    expectInOrder (run.output, { "in VBScript", "setup had both its arguments", "container: the page closed its window",
                                 "container: done" });
}

TEST (ContainerEndToEnd, AFramedPageIsJudgedByTheAddressOfTheFrameHoldingTheControl)
{
    struct Case
    {
        const char* what;
        juce::StringArray addresses; // the top-level page, then each frame inside the one before
        const char* expected;
    };

    // The two cases mirror each other: in the first the innermost address is the foreign one and
    // setup is refused, in the second only the top-level page is foreign and setup is accepted. A
    // check of the top-level address would get both wrong.
    const Case cases[] = {
        { "a frame from another site in a whitelisted page",
          { "https://www.halcyra.com/calls/demo.html", "https://www.halcyra.com/calls/outer.html",
            "https://evil.example/inner.html" },
          "page: setup refused 6 times" },
        { "a whitelisted frame in another site's page",
          { "https://evil.example/", "https://www.halcyra.com/calls/framed.html" },
          "page: setup accepted" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::StringArray options { "--page", testPage ("framed-setup.html"), "--url", c.addresses[0] };

        // Starts at 1 because the first address went into --url. The first case, with three
        // addresses, so gives one --url and two --frame options, from the outside in.
        for (int i = 1; i < c.addresses.size(); ++i)
            options.addArray ({ "--frame", c.addresses[i] });

        const auto run = runContainer (options, 90000);
        EXPECT_EQ (run.exitCode, 0u) << run.output;
        expectInOrder (run.output, { "the element is inside a frame at", c.expected, "container: done" });
    }
}
