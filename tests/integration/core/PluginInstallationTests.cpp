/*  What the page is told about the installation: the runtime executable missing beside the plug-in,
    or of another version. These need a plug-in folder of their own, so the test program copies itself
    there (it stands in for the plug-in library, whose folder is the folder of the code) and runs one
    (disabled) test of the copy, which finds the case to play in a file beside it. A runtime is running and
    published in that layout's Common folder, so the copy does connect.

        <layout>/Plugin/integration_tests   the copy
        <layout>/Plugin/HalcyraVideoCalling  (a copy of the runtime with another version, or none)
        <layout>/Plugin/layout-case         "missing" or "version"
        <layout>/Common/port                published by the runtime the test started
*/

#include "support/ChildOutput.h"
#include "integration/core/PluginRuntimeFixture.h"

#include <cstring>
#include <regex>

#if ! JUCE_WINDOWS
#include <sys/stat.h>
#endif

using namespace PluginTestKit;

namespace
{
constexpr const char* caseFileName = "layout-case";

juce::File currentExecutable()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}

/** A copied program keeps its execute permission (Windows has none to keep). */
bool makeExecutable (const juce::File& program)
{
#if JUCE_WINDOWS
    return program.existsAsFile();
#else
    return program.setExecutePermission (true);
#endif
}

/** Rewrites the first fixed version record of an executable (the one the version check reads). */
bool patchFileVersion (const juce::File& file, int major, int minor, int build, int revision)
{
    juce::MemoryBlock data;

    if (! file.loadFileAsData (data))
        return false;

    const juce::uint8 signature[] = { 0xbd, 0x04, 0xef, 0xfe, 0x00, 0x00, 0x01, 0x00 };
    auto* bytes = static_cast<juce::uint8*> (data.getData());

    for (size_t i = 0; i + 52 <= data.getSize(); ++i)
    {
        if (std::memcmp (bytes + i, signature, sizeof (signature)) == 0)
        {
            const auto high = (juce::uint32) ((major << 16) | minor), low = (juce::uint32) ((build << 16) | revision);
            const juce::uint32 words[] = { high, low, high, low }; // file version, then product version

            for (int w = 0; w < 4; ++w)
            {
                const auto littleEndian = juce::ByteOrder::swapIfBigEndian (words[w]);
                std::memcpy (bytes + i + 8 + 4 * (size_t)w, &littleEndian, 4);
            }

            return file.replaceWithData (data.getData(), data.getSize());
        }
    }

    return false;
}

/** A plug-in folder with a copy of this program, and the Common folder beside it. */
struct PluginLayout
{
    PluginLayout()
    {
        root = currentExecutable().getParentDirectory().getParentDirectory().getNonexistentChildFile ("core-layout-",
                                                                                                      "", false);
        pluginFolder = root.getChildFile ("Plugin");
        commonFolder = root.getChildFile ("Common");
        pluginFolder.createDirectory();
        commonFolder.createDirectory();
        program = pluginFolder.getChildFile (currentExecutable().getFileName());
        copied = currentExecutable().copyFileTo (program) && makeExecutable (program);
    }

    ~PluginLayout()
    {
        root.deleteRecursively();
    }

    /** Runs the copy's case test; true when it ran and passed. */
    bool runCase (const juce::String& caseText, juce::String& output)
    {
        pluginFolder.getChildFile (caseFileName).replaceWithText (caseText);

        juce::ChildProcess child;

        if (! child.start (juce::StringArray { program.getFullPathName(), "--gtest_also_run_disabled_tests",
                                               "--gtest_filter=PluginLayoutCase.*", "--gtest_color=no" },
                           juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return false;

        readOutputUntilEnded (child, output, 60000);

        return child.getExitCode() == 0 && output.contains ("[  PASSED  ] 1 test") && ! output.contains ("SKIPPED");
    }

    juce::File root, pluginFolder, commonFolder, program;
    bool copied = false;
};

class PluginInstallationTest : public PluginCoreTest
{
protected:
    void SetUp() override
    {
        PluginCoreTest::SetUp();
        ASSERT_TRUE (layout.copied);
        ASSERT_TRUE (runtime.start (
            { "--publish", "port-file", "--port-file", layout.commonFolder.getChildFile ("port").getFullPathName() }));
    }

    void TearDown() override
    {
        runtime.control ("quit");
        runtime.waitForExit (10000);
        PluginCoreTest::TearDown();
    }

    PluginLayout layout;
    RuntimeProcess runtime;
};
} // namespace

TEST_F (PluginInstallationTest, MissingRuntimeIsReportedOnEverySetup)
{
    juce::String output;
    EXPECT_TRUE (layout.runCase ("missing", output)) << output;
}

TEST_F (PluginInstallationTest, APageMayReleaseItsPluginFromInsideTheReport)
{
    juce::String output;
    EXPECT_TRUE (layout.runCase ("release", output)) << output;
}

TEST_F (PluginInstallationTest, RuntimeOfAnotherVersionIsReportedOnEverySetup)
{
    const auto runtimeCopy = layout.pluginFolder.getChildFile (RuntimeProcess::executable().getFileName());
    ASSERT_TRUE (RuntimeProcess::executable().copyFileTo (runtimeCopy));
    ASSERT_TRUE (makeExecutable (runtimeCopy));
    ASSERT_TRUE (patchFileVersion (runtimeCopy, 1, 2, 3, 4));

#if JUCE_WINDOWS
    const juce::String expectedMode; // the C runtime makes the digits up from the read-only flag
#else
    ASSERT_EQ (chmod (runtimeCopy.getFullPathName().toRawUTF8(), 0750), 0);
    const juce::String expectedMode ("750");
#endif

    juce::String output;
    EXPECT_TRUE (layout.runCase ("version\n" + expectedMode, output)) << output;
}

//==============================================================================
// The copy's side, run only on request (and skipped unless the case file lies beside the program).

TEST (PluginLayoutCase, DISABLED_SetupReportsTheInstallation)
{
    const auto caseFile = currentExecutable().getSiblingFile (caseFileName);

    if (! caseFile.existsAsFile())
        GTEST_SKIP() << "runs only inside a plug-in layout";

    const auto lines = juce::StringArray::fromLines (caseFile.loadFileAsString());
    const auto which = lines[0];

    TestHost host;

    if (which == "release")
    {
        // The page goes away from inside the report that setup() sends: setup must not touch the
        // released plug-in afterwards.
        auto plugin = std::make_unique<HostedPlugin> (&host);
        (*plugin)->OnPluginCreated ("");

        auto* holder = plugin.get();
        int reports = 0;
        auto leaving = juce::var (new juce::DynamicObject());
        leaving.getDynamicObject()->setMethod ("onError",
                                               [holder, &reports] (const juce::var::NativeFunctionArgs&)
                                               {
                                                   ++reports;
                                                   holder->release();
                                                   return juce::var();
                                               });

        const auto script = plugin->script();
        EXPECT_EQ (callScript (script, "setup", { "page-key", leaving }), juce::var (false));
        EXPECT_EQ (reports, 1);
        EXPECT_EQ (holder->plugin, nullptr);
        EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
        EXPECT_TRUE (callScript (script, "heartBeat").isVoid()) << "the script object must be detached";

        QuarnClientAPI::ReleaseInstance();
        return;
    }

    auto* page = new PageCallbacks();
    const juce::var callbacks (page);

    {
        HostedPlugin plugin (&host);
        plugin->OnPluginCreated ("");

        // The runtime of the layout is reachable, so setup succeeds whatever the installation says.
        EXPECT_EQ (callScript (plugin.script(), "setup", { "page-key", callbacks }), juce::var (true));
        EXPECT_EQ (callScript (plugin.script(), "setup", { "page-key", callbacks }), juce::var (true));
    }

    QuarnClientAPI::ReleaseInstance();
    const auto received = page->received();
    ASSERT_EQ (received.size(), 3u) << ::testing::PrintToString (received);
    EXPECT_EQ (received[0], received[1]) << "the same report on every setup";
    EXPECT_EQ (received[2], "onConnected()");

    if (which == "missing")
    {
        EXPECT_EQ (received[0], "onError(SERVER_NOT_FOUND, missing RS executable)");
        EXPECT_FALSE (VelmoWebPlugin::isServerExist());
        EXPECT_EQ (VelmoWebPlugin::getServerPermissions(), "0");
    }
    else if (which == "version")
    {
        const auto mode = lines[1].isNotEmpty() ? lines[1].toStdString() : std::string ("[0-7]{3}");
        const std::regex expected ("onError\\(WRONG_VERSION, Plugin\\(version: 2\\.0\\.0\\.447\\) and "
                                   "Server\\(version: 1\\.2\\.3\\.4 mode: " +
                                   mode + "\\) versions does not match\\.\\)");
        EXPECT_TRUE (std::regex_match (received[0], expected)) << received[0];
        EXPECT_FALSE (VelmoWebPlugin::verifyVersion());
    }
    else
    {
        FAIL() << "unknown case " << which;
    }
}
