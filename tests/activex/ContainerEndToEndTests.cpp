/*  The example page for Internet Explorer in test-container, through a whole call against the
    reference runtime: the real library registered with Wine's regsvr32, created by Wine's COM runtime
    from the registry, scripted by Wine's JScript, and unregistered at the end.
*/

#include "support/ChildOutput.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

TEST (ContainerEndToEnd, TheExamplePageMakesAWholeCallThroughTheControl)
{
    const auto container = siblingProgram ("test-container");
    ASSERT_TRUE (container.existsAsFile());

    juce::ChildProcess child;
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

    int from = 0;

    for (const auto* text : expected)
    {
        const auto at = output.indexOf (from, text);
        EXPECT_GE (at, 0) << "missing after position " << from << ": " << text << "\n" << output;

        if (at >= 0)
            from = at;
    }

    EXPECT_FALSE (output.contains ("off the apartment thread")) << output;
}
