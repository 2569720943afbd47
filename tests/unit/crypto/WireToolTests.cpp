// The wire tool run as a real process: frames it makes read back to the same text, and refused
// frames end it with the exit code of their reason.

#include "support/ChildOutput.h"
#include "protocol/MessageCodec.h"
#include "support/MessageLoop.h"
#include "unit/crypto/CryptoTestSupport.h"

#include <cstdlib>

namespace
{
// An exit code of -1 means that the tool could not be started or did not end in time. It differs
// from each code these tests expect, so such a run fails the comparison and cannot pass for a
// refusal.
struct ToolRun
{
    int exitCode = -1;
    juce::String output; // standard output and standard error together
};

// Every test gets its own folder, key and key file, and starts the tool as a child process.
// Nothing is shared between two runs except files in that folder and the environment of the test
// process.
class WireToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tool = siblingProgram ("halcyra-wire");
        // A failed assertion here ends SetUp, and googletest then skips the test body, so no test
        // runs against a missing program.
        ASSERT_TRUE (tool.existsAsFile()) << tool.getFullPathName();

        folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("hy-wire-", "");
        ASSERT_TRUE (folder.createDirectory().wasOk());

        key = makeConnectionKey (21);
        keyText = juce::String::toHexString (key.getData(), (int)key.getSize(), 1); // as the runtime publishes it
        // 72 bytes make 144 hex digits, and a group size of 1 puts a space between neighbours, 71
        // in all: 144 + 71 = 215 characters.
        ASSERT_EQ (keyText.length(), 215);
        ASSERT_TRUE (keyFile().replaceWithText (keyText));
    }

    void TearDown() override
    {
        folder.deleteRecursively();
    }

    juce::File keyFile() const
    {
        return folder.getChildFile ("key.txt");
    }

    // The arguments are taken by value because the program's path has to be put in front of them:
    // ChildProcess reads the first entry as the executable.
    ToolRun run (juce::StringArray args) const
    {
        args.insert (0, tool.getFullPathName());
        juce::ChildProcess process;
        ToolRun result;

        if (! process.start (args))
            return result;

        // Not a timing check: only a bound so that a hung tool fails the test instead of hanging it.
        if (readOutputUntilEnded (process, result.output, 60000))
            result.exitCode = (int)process.getExitCode();

        return result;
    }

    // Adds the key option to a copy of the arguments, at the end, so that a subcommand stays
    // first. Tests of other key sources call run directly.
    juce::StringArray withKeyFile (juce::StringArray args) const
    {
        args.addArray ({ "--key-file", keyFile().getFullPathName() });
        return args;
    }

    juce::File tool, folder;
    // The same key in two forms: the bytes feed the codecs inside this process, the text feeds the
    // tool through --key, the key file or the environment.
    juce::MemoryBlock key;
    juce::String keyText;
};

// Changes the environment of the test process itself, which a child started afterwards inherits.
// The value therefore has to be set before run, and an empty value takes the variable away again
// on both platforms.
void setKeyEnvironment (const juce::String& value)
{
#if JUCE_WINDOWS
    _putenv_s ("HALCYRA_WIRE_KEY", value.toRawUTF8()); // an empty value removes the variable
#else
    if (value.isEmpty())
        unsetenv ("HALCYRA_WIRE_KEY");
    else
        setenv ("HALCYRA_WIRE_KEY", value.toRawUTF8(), 1);
#endif
}

// The literal is split because a hex escape takes in as many hex digits as follow it: without the
// break, the "e" after \x9f would become part of the escape. The spaces, brackets and non-ASCII
// letters also test how arguments and output are encoded.
const juce::String sampleText (juce::CharPointer_UTF8 ("OnError [string:E42] [string:gr\xc3\xbc\xc3\x9f"
                                                       "e vom Laufzeitsystem]"));
} // namespace

// Goes through files in the default text form, once for each side, and then shows that the side
// given to decode matters, since the key file is the same in all three runs.
TEST_F (WireToolTest, EncodedFramesDecodeToTheSameTextOnTheSameSide)
{
    for (const juce::String side : { "plugin", "runtime" })
    {
        const auto hexFile = folder.getChildFile ("frame-" + side + ".hex");
        const auto encoded =
            run (withKeyFile ({ "encode", "--side", side, "--text", sampleText, "--out", hexFile.getFullPathName() }));
        ASSERT_EQ (encoded.exitCode, 0) << encoded.output;

        const auto decoded = run (withKeyFile ({ "decode", "--side", side, "--in", hexFile.getFullPathName() }));
        EXPECT_EQ (decoded.exitCode, 0) << decoded.output;
        // Only line breaks at the end are removed, so other additional output from the tool makes
        // the comparison fail.
        EXPECT_EQ (decoded.output.trimCharactersAtEnd ("\r\n"), sampleText);

        // A frame read as coming from the other side fails its MAC check.
        const auto otherSide = side == "plugin" ? "runtime" : "plugin";
        const auto wrongSide = run (withKeyFile ({ "decode", "--side", otherSide, "--in", hexFile.getFullPathName() }));
        EXPECT_EQ (wrongSide.exitCode, 15) << wrongSide.output;
    }
}

// Checks the tool against the codec in this process, one direction at a time. A round trip inside
// the tool alone would still succeed if its encoder and decoder departed from the library in the
// same way.
TEST_F (WireToolTest, FramesMatchTheLibraryCodecOfTheSendingSide)
{
    // What the tool makes for --side runtime is what the plug-in reads, and the other way round.
    const CryptUtils pluginCrypt ((int)key.getSize(), key.getData());
    const MessageCodec plugin (pluginCrypt);
    const auto runtimeKey = CryptUtils::keyForRuntimeSide (key);
    const CryptUtils runtimeCrypt ((int)runtimeKey.getSize(), runtimeKey.getData());
    const MessageCodec runtime (runtimeCrypt);

    const auto rawFile = folder.getChildFile ("frame.bin");
    // With --raw the file holds the bytes of the frame and not hex text, so it can go to readFrame
    // as loaded.
    const auto encoded = run (withKeyFile (
        { "encode", "--side", "runtime", "--text", sampleText, "--raw", "--out", rawFile.getFullPathName() }));
    ASSERT_EQ (encoded.exitCode, 0) << encoded.output;

    juce::MemoryBlock frame;
    ASSERT_TRUE (rawFile.loadFileAsData (frame));
    juce::String text;
    EXPECT_TRUE (plugin.readFrame (frame.getData(), frame.getSize(), text));
    EXPECT_EQ (text, sampleText);

    const auto fromPlugin = plugin.makeFrame (sampleText);
    // A group size of 0 writes the digits without spaces. The key text in the same command does
    // have them, so both spellings of hex are read here.
    const auto hex = juce::String::toHexString (fromPlugin.getData(), (int)fromPlugin.getSize(), 0);
    const auto decoded = run ({ "decode", "--side", "plugin", "--key", keyText, "--frame", hex });
    EXPECT_EQ (decoded.exitCode, 0) << decoded.output;
    EXPECT_EQ (decoded.output.trimCharactersAtEnd ("\r\n"), sampleText);
}

// Damages a good frame in one place per case and checks three things: the exit code, the reason in
// the output, and that the text of the refused frame is not printed.
TEST_F (WireToolTest, NamesTheReasonAndExitCodeOfARefusedFrame)
{
    const CryptUtils pluginCrypt ((int)key.getSize(), key.getData());
    const MessageCodec plugin (pluginCrypt);
    const auto good = plugin.makeFrame (sampleText);
    // With more than 28 bytes the last index is at least 28, so every fixed offset below lies
    // inside the frame and the MAC case hits a different byte from the ciphertext case.
    ASSERT_GT (good.getSize(), 28u);

    // The mask is XORed into the byte at the given offset, so a mask with one bit set flips just
    // that bit.
    struct Case
    {
        const char* name;
        size_t byte;
        juce::uint8 mask;
        int exitCode;
        const char* reason;
    };

    // The two length cases differ in size. Byte 4 is the low end and changes the length by one,
    // which no longer fits the frame. Byte 7 is the top, where 0x10 stands for 0x10000000, or
    // 268435456, and the length itself is refused. Each has its own exit code.
    const Case cases[] = {
        { "one bit of the ciphertext", 20, 0x04, 15, "MAC mismatch" },
        { "one bit of the MAC", good.getSize() - 1, 0x80, 15, "MAC mismatch" },
        { "one bit of the magic number", 0, 0x01, 11, "bad magic number" },
        { "one bit of the length", 4, 0x01, 13, "length mismatch" },
        { "the top byte of the length", 7, 0x10, 12, "bad length" },
    };

    for (const auto& c : cases)
    {
        // Each case starts from a new copy, otherwise the damage of earlier cases would add up and
        // an earlier check could hide the one meant.
        auto frame = good;
        frame[c.byte] = (char)(frame[c.byte] ^ c.mask);
        const auto rawFile = folder.getChildFile ("refused.bin");
        ASSERT_TRUE (rawFile.replaceWithData (frame.getData(), frame.getSize()));

        const auto result =
            run (withKeyFile ({ "decode", "--side", "plugin", "--raw", "--in", rawFile.getFullPathName() }));
        EXPECT_EQ (result.exitCode, c.exitCode) << c.name << ": " << result.output;
        EXPECT_TRUE (result.output.contains (c.reason)) << c.name << ": " << result.output;
        EXPECT_FALSE (result.output.contains (sampleText)) << c.name;
    }

    // Three bytes end before the length field at offset 4 begins. This has a code of its own, 10,
    // which none of the cases above gives.
    const auto truncated = run (withKeyFile ({ "decode", "--side", "plugin", "--frame", "2c 9e b4" }));
    EXPECT_EQ (truncated.exitCode, 10) << truncated.output;
}

// Tries one byte too few and one too many. The message must name the required size and the given
// size, but not show the key.
TEST_F (WireToolTest, RefusesAKeyThatIsNot72BytesWithoutPrintingIt)
{
    for (const int size : { 71, 73 })
    {
        juce::MemoryBlock wrongKey (key);
        // Going down to 71 cuts off the last byte; going up to 73 appends a byte, which the second
        // argument sets to zero.
        wrongKey.setSize ((size_t)size, true);
        const auto wrongKeyText = juce::String::toHexString (wrongKey.getData(), (int)wrongKey.getSize(), 1);

        const auto result = run ({ "encode", "--side", "plugin", "--key", wrongKeyText, "--text", "Deactivate" });
        EXPECT_EQ (result.exitCode, 2) << result.output;
        EXPECT_TRUE (result.output.contains ("exactly 72 bytes")) << result.output;
        EXPECT_TRUE (result.output.contains (juce::String (size) + " bytes")) << result.output;
        // Twelve characters are the first four bytes with their spaces, so an output that shows
        // just the beginning of the key is caught too.
        EXPECT_FALSE (result.output.contains (wrongKeyText.substring (0, 12))) << result.output;
    }

    // Characters 3 and 4 are the digits of the second byte, after two digits and a space. The text
    // keeps its length of 215, so only the bad digits can be the reason for the refusal.
    const auto typo =
        run ({ "encode", "--side", "plugin", "--key", keyText.replaceSection (3, 2, "zz"), "--text", "x" });
    EXPECT_EQ (typo.exitCode, 2) << typo.output;

    // A key file that does not exist ends with the same code as a malformed key.
    const auto missingFile = run (
        { "encode", "--side", "plugin", "--key-file", folder.getChildFile ("none").getFullPathName(), "--text", "x" });
    EXPECT_EQ (missingFile.exitCode, 2) << missingFile.output;
}

TEST_F (WireToolTest, ReportsUsageErrorsAndDocumentsItself)
{
    const auto help = run ({ "--help" });
    EXPECT_EQ (help.exitCode, 0);

    for (const auto* topic :
         { "encode", "decode", "--side", "--key-file", "HALCYRA_WIRE_KEY", "--raw", "--out", "EXIT CODES", "EXAMPLE" })
        EXPECT_TRUE (help.output.contains (topic)) << topic;

    // Each entry is run with a valid key file, so a missing key, which has code 2, cannot be what
    // stops it. The empty entry therefore reaches the tool as a key option without a command.
    const juce::StringArray usageErrors[] = {
        {},
        { "encrypt" },
        { "encode", "--text", "x" }, // no side
        { "encode", "--side", "browser", "--text", "x" },
        { "decode", "--side", "plugin", "--text", "x" },
        { "encode", "--side", "plugin", "--bogus" },
        { "encode", "--side", "plugin", "--raw", "--hex", "--text", "x" },
    };

    for (const auto& args : usageErrors)
        EXPECT_EQ (run (withKeyFile (args)).exitCode, 1) << args.joinIntoString (" ");

    // An empty text (juce::ChildProcess drops empty arguments, so it comes from a file holding a line break).
    const auto emptyFile = folder.getChildFile ("empty.txt");
    ASSERT_TRUE (emptyFile.replaceWithText ("\n"));
    // Having nothing to encode is reported with 4, apart from the usage errors with 1, because the
    // command line itself is correct.
    const auto empty = run (withKeyFile ({ "encode", "--side", "plugin", "--in", emptyFile.getFullPathName() }));
    EXPECT_EQ (empty.exitCode, 4) << empty.output;
}

// The first run has no key option at all, so its success shows that the variable was read.
TEST_F (WireToolTest, TakesTheKeyFromTheEnvironment)
{
    setKeyEnvironment (keyText);
    const auto encoded = run ({ "encode", "--side", "plugin", "--text", "Deactivate" });
    // Removed before the assertion, because a failing ASSERT leaves the test at once and the key
    // would stay set for later tests. The run without a key at the end needs it gone as well.
    setKeyEnvironment ({});
    ASSERT_EQ (encoded.exitCode, 0) << encoded.output;
    EXPECT_FALSE (encoded.output.contains (keyText.substring (0, 12)));

    // The output goes back in as it was printed, without trimming. The key now comes from the
    // file, so success also shows that both sources gave the same key.
    const auto decoded = run (withKeyFile ({ "decode", "--side", "plugin", "--frame", encoded.output }));
    EXPECT_EQ (decoded.exitCode, 0) << decoded.output;
    EXPECT_EQ (decoded.output.trimCharactersAtEnd ("\r\n"), "Deactivate");

    const auto noKey = run ({ "encode", "--side", "plugin", "--text", "Deactivate" });
    EXPECT_EQ (noKey.exitCode, 2) << noKey.output;
}
