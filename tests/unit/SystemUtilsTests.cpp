/*
 * Exercises SystemUtils from the outside: version text, version records in raw bytes, first-line
 * reading, command-line quoting, runtime paths and child processes. Tables of input and expected
 * result drive many of the string and byte checks, while tests that need files share a fixture
 * giving each its own temporary folder. Quoting is checked first as text, then by starting a real
 * program that writes the arguments it received to a file. In the process tests the order of
 * waiting and asking matters, because a POSIX wait can reap the child and take its exit status
 * away.
 */
#include <gtest/gtest.h>

#include "protocol/SystemUtils.h"
#include "protocol/EmbeddedFileVersion.h"
#include "support/MessageLoop.h"

#if JUCE_WINDOWS
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace
{
//==============================================================================
struct VersionCase
{
    const char* text;
    // Expected even when the text is invalid: the fields then hold whatever was read before
    // parsing gave up, or the out-of-range values themselves.
    int major, minor, build, revision;
    bool valid;
};

// Dot and comma are interchangeable, and text after the fourth number is ignored. One of the first
// three numbers counts only once a separator follows it, so "1.2.3" gives 1, 2, 0, 0 and "7" gives
// all zeros. Four numbers are still invalid when the major is 0 or, as in "1.-2.3.4", a part is
// negative. A number too large for an int is clamped to 2147483647 and stays valid.
const VersionCase versionCases[] = {
    { "2.0.0.447", 2, 0, 0, 447, true },
    { "2,0,0,447", 2, 0, 0, 447, true },
    { "2.0,0.447", 2, 0, 0, 447, true },
    { " 1.2.3.4 ", 1, 2, 3, 4, true },
    { "\t1.2.3.4\n", 1, 2, 3, 4, true },
    { "1.2.3.4.5", 1, 2, 3, 4, true },
    { "1. 2. +3.4x", 1, 2, 3, 4, true },
    { "0.1.2.3", 0, 1, 2, 3, false },
    { "1.-2.3.4", 1, -2, 3, 4, false },
    { "1.2", 1, 0, 0, 0, false },
    { "1.2.3", 1, 2, 0, 0, false },
    { "7", 0, 0, 0, 0, false },
    { "", 0, 0, 0, 0, false },
    { "a.b.c.d", 0, 0, 0, 0, false },
    { "99999999999.1.1.1", 2147483647, 1, 1, 1, true },
};

TEST (SystemUtilsVersion, ParsesTheTextForms)
{
    for (auto& c : versionCases)
    {
        // The expectations below do not stop the loop, so the trace is what tells which row
        // failed.
        SCOPED_TRACE (c.text);
        const auto v = SystemUtils::parseVersion (c.text);
        EXPECT_EQ (v.major, c.major);
        EXPECT_EQ (v.minor, c.minor);
        EXPECT_EQ (v.build, c.build);
        EXPECT_EQ (v.revision, c.revision);
        EXPECT_EQ (v.valid, c.valid);
    }
}

TEST (SystemUtilsVersion, WritesAndComparesVersions)
{
    EXPECT_EQ (SystemUtils::versionToString (SystemUtils::parseVersion ("1.2.3.4"), "."), "1.2.3.4");
    // The separator is inserted exactly as given, space included, whatever separators the parsed
    // text used.
    EXPECT_EQ (SystemUtils::versionToString (SystemUtils::parseVersion ("2,0,0,447"), ", "), "2, 0, 0, 447");
    EXPECT_EQ (SystemUtils::versionToString (FileVersion(), "."), "0.0.0.0");

    // Validity is not compared: 0.1.2.3 parsed (invalid) equals 0.1.2.3 set by hand and marked valid.
    FileVersion handMade;
    // The major keeps its default of 0, which makes this 0.1.2.3.
    handMade.minor = 1;
    handMade.build = 2;
    handMade.revision = 3;
    handMade.valid = true;
    EXPECT_TRUE (SystemUtils::versionsEqual (SystemUtils::parseVersion ("0.1.2.3"), handMade));

    EXPECT_TRUE (
        SystemUtils::versionsEqual (SystemUtils::parseVersion ("2.0.0.447"), SystemUtils::parseVersion ("2,0,0,447")));
    EXPECT_FALSE (
        SystemUtils::versionsEqual (SystemUtils::parseVersion ("2.0.0.447"), SystemUtils::parseVersion ("2.0.0.446")));
    // The same four numbers in reverse order: a comparison that ignored their positions would call
    // these equal.
    EXPECT_FALSE (
        SystemUtils::versionsEqual (SystemUtils::parseVersion ("1.2.3.4"), SystemUtils::parseVersion ("4.3.2.1")));
}

//==============================================================================
juce::MemoryBlock recordBytes (int major, int minor, int build, int revision)
{
    juce::MemoryBlock bytes;

    // The record is built as 32-bit words and written out byte by byte, since the search under
    // test works on raw file bytes.
    for (auto word : EmbeddedFileVersion::makeRecord (major, minor, build, revision))
    {
        // Lowest byte first, whatever the byte order of the host: 0x11223344 becomes 44 33 22 11.
        const juce::uint8 le[] = { (juce::uint8)word, (juce::uint8) (word >> 8), (juce::uint8) (word >> 16),
                                   (juce::uint8) (word >> 24) };
        bytes.append (le, sizeof (le));
    }

    return bytes;
}

TEST (SystemUtilsVersion, FindsAnEmbeddedFixedVersionRecord)
{
    const auto record = recordBytes (2, 0, 0, 447);
    // Thirteen words of four bytes. The truncated case below relies on this size, as its 51 bytes
    // must be exactly one short.
    ASSERT_EQ ((int)record.getSize(), 52);

    juce::MemoryBlock wrongStructure (record);
    // Byte 6 holds bits 16 to 23 of the second word, the structure version. The signature in bytes
    // 0 to 3 is untouched, so a search that checked the signature alone would wrongly accept this
    // block.
    static_cast<juce::uint8*> (wrongStructure.getData())[6] = 2;

    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        bool found;
    };

    // The first three bytes match the start of the signature and the fourth does not, so a search
    // must recover from a partial match. The length is passed explicitly because the text contains
    // a zero byte.
    const juce::MemoryBlock junk ("\xbd\x04\xef\x00 some bytes \xbd", 16);
    std::vector<Case> cases;
    cases.push_back ({ "record alone", record, true });

    // 16 bytes of junk and 3 letters put the record at offset 19, which a search stepping by two
    // or four bytes from the start would miss.
    juce::MemoryBlock unaligned (junk);
    unaligned.append ("abc", 3);
    unaligned.append (record.getData(), record.getSize());
    unaligned.append (junk.getData(), junk.getSize());
    cases.push_back ({ "record at an odd offset after look-alike bytes", unaligned, true });

    // The signature is complete but the last byte of the record is missing, so the remaining
    // length has to be checked before the record is accepted.
    juce::MemoryBlock truncated (junk);
    truncated.append (record.getData(), 51);
    cases.push_back ({ "record cut short at the end", truncated, false });

    cases.push_back ({ "signature with another structure version", wrongStructure, false });
    cases.push_back ({ "no record", junk, false });
    cases.push_back ({ "empty", juce::MemoryBlock(), false });

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto v = SystemUtils::findFixedFileInfo (c.bytes.getData(), c.bytes.getSize());
        EXPECT_EQ (v.valid, c.found);
        // A failed search returns the zero version, not a partly filled one.
        EXPECT_EQ (SystemUtils::versionToString (v, "."), c.found ? "2.0.0.447" : "0.0.0.0");
    }

    // Major 0 is read but not valid; the 16-bit halves are unsigned.
    const auto zeroMajor = recordBytes (0, 65535, 1, 2);
    // An invalid result does not by itself mean that no record was found: here the numbers are
    // filled in. A signed reading of the second half would give -1 in place of 65535.
    const auto v = SystemUtils::findFixedFileInfo (zeroMajor.getData(), zeroMajor.getSize());
    EXPECT_EQ (SystemUtils::versionToString (v, "."), "0.65535.1.2");
    EXPECT_FALSE (v.valid);
}

//==============================================================================
class SystemUtilsFiles : public ::testing::Test
{
protected:
    // createTempFile only picks an unused name, so nothing exists on disk until SetUp creates the
    // directory. GoogleTest builds a new fixture object for each test, which keeps their folders
    // apart.
    juce::File folder { juce::File::createTempFile ("sysutils") };

    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
        // folder.
        ASSERT_TRUE (folder.createDirectory());
    }

    // Runs after a failed assertion in the test body too, so the files are removed either way.
    void TearDown() override
    {
        folder.deleteRecursively();
    }

    juce::File write (const char* name, const juce::MemoryBlock& content)
    {
        auto file = folder.getChildFile (name);
        // ASSERT_TRUE would not compile here, because it returns without a value and this function
        // returns a file.
        EXPECT_TRUE (file.replaceWithData (content.getData(), content.getSize()));
        return file;
    }
};

TEST_F (SystemUtilsFiles, ReadsTheFirstLineAsEightBitText)
{
    // The longest line that is returned whole; the "longer" case adds "89" to it and expects those
    // two characters to be cut off.
    const juce::String line255 = juce::String::repeatedString ("7", 255);

    struct Case
    {
        const char* name;
        std::string content;
        juce::String expected;
    };

    // A carriage return is dropped only directly before a line feed: "a\rb\n" keeps its own, and
    // so does "abc\r" at the end of the file. Each byte becomes one character, so the single byte
    // e9 must read as the character that UTF-8 writes as c3 a9.
    const Case cases[] = {
        { "lf", "42:881:ab cd\nsecond line\n", "42:881:ab cd" },
        { "crlf", "42:881:ab cd\r\nsecond\r\n", "42:881:ab cd" },
        { "no-newline", "42:881:ab cd", "42:881:ab cd" },
        { "lone-cr", "a\rb\n", "a\rb" },
        { "cr-at-end", "abc\r", "abc\r" },
        { "empty-first-line", "\r\nsecond", "" },
        { "empty-file", "", "" },
        { "exactly-255", line255.toStdString() + "\n", line255 },
        { "longer", line255.toStdString() + "89\n", line255 },
        { "latin1", "caf\xe9\n", juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")) },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = write (c.name, juce::MemoryBlock (c.content.data(), c.content.size()));
        EXPECT_EQ (SystemUtils::readFirstLine (file.getFullPathName()), c.expected);
    }

    // A missing file, a directory and an empty path all give an empty string, the same answer as
    // an empty file, so a caller cannot tell them apart by the result.
    EXPECT_EQ (SystemUtils::readFirstLine (folder.getChildFile ("missing").getFullPathName()), "");
    EXPECT_EQ (SystemUtils::readFirstLine (folder.getFullPathName()), "");
    EXPECT_EQ (SystemUtils::readFirstLine (""), "");
}

TEST_F (SystemUtilsFiles, FileWithoutVersionRecordHasTheZeroVersion)
{
    const auto file = write ("plain.txt", juce::MemoryBlock ("no version here", 15));

    // A readable file without a record and a file that does not exist must give the same result.
    for (auto& path : { file.getFullPathName(), folder.getChildFile ("missing.exe").getFullPathName() })
    {
        const auto v = SystemUtils::getFileVersion (path);
        EXPECT_FALSE (v.valid);
        EXPECT_EQ (SystemUtils::versionToString (v, "."), "0.0.0.0");
    }
}

//==============================================================================
struct QuotingCase
{
    const char* argument;
    const char* quoted;
};

// Quotes are added for an empty argument, white space or a quote character. Inside them, n
// backslashes before a quote become 2n + 1, the extra one escaping the quote; n backslashes at the
// end become 2n, so that the closing quote still closes. Thus the two at the end of the "x y" row
// become four.
const QuotingCase quotingCases[] = {
    { "x", "x" },
    { "123", "123" },
    { "C:\\p\\x.exe", "C:\\p\\x.exe" }, // backslashes not before a quote stay as they are
    { "abc-DEF_1=2", "abc-DEF_1=2" },
    { "", "\"\"" },
    { "two words", "\"two words\"" },
    { "tab\there", "\"tab\there\"" },
    { "line\nfeed", "\"line\nfeed\"" },
    { "v\vtab", "\"v\vtab\"" },
    { "say \"hi\"", "\"say \\\"hi\\\"\"" },
    { "\"", "\"\\\"\"" },
    { "a\\\"b", "\"a\\\\\\\"b\"" },                           // a\"b: one backslash before a quote becomes three
    { "a\\\\\"b", "\"a\\\\\\\\\\\"b\"" },                     // a\\"b: two become five
    { "C:\\dir with space\\", "\"C:\\dir with space\\\\\"" }, // a trailing backslash is doubled
    { "x y\\\\", "\"x y\\\\\\\\\"" },
    { "token 1 --port 9", "\"token 1 --port 9\"" },
};

TEST (SystemUtilsCommandLine, QuotesEachArgumentOnlyWhenNeeded)
{
    for (auto& c : quotingCases)
    {
        SCOPED_TRACE (c.argument);
        EXPECT_EQ (SystemUtils::quoteCommandLineArgument (c.argument), c.quoted);
    }
}

TEST (SystemUtilsCommandLine, PlainTokensGiveTheUsualCommandLine)
{
    // The program path is quoted even without spaces, unlike the arguments, which are quoted only
    // when needed.
    EXPECT_EQ (SystemUtils::buildCommandLine ("C:\\p\\x.exe", { "x", "123" }), "\"C:\\p\\x.exe\" x 123");
    EXPECT_EQ (SystemUtils::buildCommandLine ("C:\\Program Files\\r.exe", { "webplugin", "1234567890" }),
               "\"C:\\Program Files\\r.exe\" webplugin 1234567890");
    // The space after the path stays even when no arguments follow it.
    EXPECT_EQ (SystemUtils::buildCommandLine ("C:\\p\\x.exe", {}), "\"C:\\p\\x.exe\" ");

    // A page-supplied token cannot add arguments of its own.
    EXPECT_EQ (SystemUtils::buildCommandLine ("C:\\p\\x.exe", { "t --port 1", "99" }),
               "\"C:\\p\\x.exe\" \"t --port 1\" 99");
}

//==============================================================================
TEST (SystemUtilsPaths, RuntimeFilesSitNextToTheCode)
{
    // The library is linked into this program, so its code lives in this executable.
    const auto exe = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const auto moduleDirectory = SystemUtils::getModuleDirectory();
    const auto separator = juce::File::getSeparatorString();

    EXPECT_EQ (juce::File (moduleDirectory), exe.getParentDirectory());
    // Checked on the string itself, since juce::File drops a trailing separator and the comparison
    // above would not notice one.
    EXPECT_FALSE (moduleDirectory.endsWith (separator));

    // A sibling of the executable's directory: a program in /a/bin gives /a/Common/. Unlike the
    // module directory, this path ends with a separator, so a file name can be appended directly.
    EXPECT_EQ (SystemUtils::getCommonDirectory(),
               exe.getParentDirectory().getParentDirectory().getFullPathName() + separator + "Common" + separator);

#if JUCE_WINDOWS
    EXPECT_EQ (SystemUtils::getRuntimeExeName(), "HalcyraVideoCalling.exe");
    EXPECT_EQ (SystemUtils::getProxyExeName(), "HalcyraVideoCallingProxy.exe");
#endif
    EXPECT_EQ (SystemUtils::getRuntimeExePath(), moduleDirectory + separator + SystemUtils::getRuntimeExeName());
    EXPECT_EQ (SystemUtils::getProxyExePath(), moduleDirectory + separator + SystemUtils::getProxyExeName());
}

//==============================================================================
/** Waits for a process started by startProcess to end (it was started by this process). */
void waitForExit (int pid)
{
#if JUCE_WINDOWS
    if (auto process = OpenProcess (SYNCHRONIZE, FALSE, (DWORD)pid))
    {
        // A generous bound only so that a hung child fails the test instead of hanging it.
        EXPECT_EQ (WaitForSingleObject (process, 120000), WAIT_OBJECT_0);
        CloseHandle (process);
    }
#else
    int status = 0;
    // This wait reaps the child, so it can succeed only once per pid and must not follow another
    // call that has already reaped it.
    ASSERT_EQ (waitpid ((pid_t)pid, &status, 0), (pid_t)pid);
    EXPECT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0);
#endif
}

juce::StringArray readEchoedArguments (const juce::File& file)
{
    juce::MemoryBlock data;
    EXPECT_TRUE (file.loadFileAsData (data));

    juce::StringArray arguments;
    const auto* bytes = static_cast<const char*> (data.getData());
    size_t start = 0;

    for (size_t i = 0; i < data.getSize(); ++i)
    {
        // Each argument ends with a zero byte, so the bytes a 0 0 b 0 give "a", "" and "b".
        // Splitting this way keeps empty arguments, and spaces or line feeds inside an argument
        // cannot be taken for boundaries.
        if (bytes[i] == 0)
        {
            arguments.add (juce::String::fromUTF8 (bytes + start, (int)(i - start)));
            start = i + 1;
        }
    }

    // After the loop, start is one past the last zero byte. It equals the size only when no
    // unterminated text is left over; an empty file passes and gives an empty list.
    EXPECT_EQ (start, data.getSize()) << "output does not end with a zero byte";
    return arguments;
}

TEST_F (SystemUtilsFiles, EveryArgumentArrivesAsExactlyOneArgument)
{
    const auto argvEcho = siblingProgram ("argv-echo");
    ASSERT_TRUE (argvEcho.existsAsFile()) << argvEcho.getFullPathName();

    const auto output = folder.getChildFile ("argv.bin");
    // Covers empty text, white space, embedded quotes, and backslashes before a quote, at the end
    // and at the start. The entry with --port would arrive as several arguments if its quoting
    // failed.
    const juce::StringArray tricky { "plain",
                                     "two words",
                                     "say \"hi\"",
                                     "trail\\",
                                     "",
                                     "a\\\\\"b",
                                     "tab\there",
                                     "x --port 1 \"--never-answer\"",
                                     "C:\\dir with space\\",
                                     "\\\\server\\share" };

    // The program takes the output path as its first argument and does not echo it, so the result
    // is compared with the tricky list alone.
    juce::StringArray arguments (output.getFullPathName());
    arguments.addArray (tricky);

    const auto pid = SystemUtils::startProcess (argvEcho.getFullPathName(), arguments);
    ASSERT_GT (pid, 0) << "system error " << SystemUtils::getLastSystemError();
    // The output file is complete only once the child has ended, so this has to come before the
    // read.
    waitForExit (pid);

    EXPECT_EQ (readEchoedArguments (output), tricky);
}

TEST_F (SystemUtilsFiles, MissingExecutableStartsNothing)
{
    EXPECT_EQ (SystemUtils::startProcess (folder.getChildFile ("missing.exe").getFullPathName(), { "x", "123" }), 0);
    // Read straight after the failed start, before another system call can replace the error.
    EXPECT_NE (SystemUtils::getLastSystemError(), 0);
}

//==============================================================================
TEST (SystemUtilsProcesses, KnowsLiveAndEndedProcesses)
{
#if JUCE_WINDOWS
    const auto ownId = (int)GetCurrentProcessId();
#else
    const auto ownId = (int)getpid();
#endif

    EXPECT_TRUE (SystemUtils::isProcessRunning (ownId));
    // POSIX kill takes 0 and -1 to mean groups of processes, not a single one, so a probe that
    // passed them on could report them as running.
    EXPECT_FALSE (SystemUtils::isProcessRunning (0));
    EXPECT_FALSE (SystemUtils::isProcessRunning (-1));

    const auto exeName = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName();
    // The upper-case name shows that the lookup ignores case.
    const auto found = SystemUtils::findProcessByExeName (exeName.toUpperCase());
    // Not compared with ownId, because a second copy of this test program may be running and could
    // be the one found.
    EXPECT_NE (found, 0);
    EXPECT_TRUE (SystemUtils::isProcessRunning (found));
    EXPECT_EQ (SystemUtils::findProcessByExeName ("no-such-program-3f9a1c.exe"), 0);
}

TEST_F (SystemUtilsFiles, AnEndedChildIsNotRunning)
{
    const auto argvEcho = siblingProgram ("argv-echo");
    ASSERT_TRUE (argvEcho.existsAsFile());

    const auto pid =
        SystemUtils::startProcess (argvEcho.getFullPathName(), { folder.getChildFile ("out").getFullPathName() });
    ASSERT_GT (pid, 0);

#if JUCE_WINDOWS
    // Holding a handle keeps the id from being reused while the ended process is asked about.
    // (If it cannot be opened it has already ended and its id is gone.)
    if (const auto process = OpenProcess (SYNCHRONIZE, FALSE, (DWORD)pid))
    {
        ASSERT_EQ (WaitForSingleObject (process, 120000), WAIT_OBJECT_0);
        // An ended process can still be opened while a handle to it exists, so being able to open
        // it is not proof that it runs.
        EXPECT_FALSE (SystemUtils::isProcessRunning (pid));
        CloseHandle (process);
    }
    else
    {
        EXPECT_FALSE (SystemUtils::isProcessRunning (pid));
    }
#else
    // Wait for the end without reaping, so the child is a zombie when asked about.
    siginfo_t info {};
    ASSERT_EQ (waitid (P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE (SystemUtils::isProcessRunning (pid));
    // With WNOHANG, 0 would mean the child is still running and its pid would mean it was still
    // waiting to be reaped; -1 means there is no such child any more.
    EXPECT_EQ (waitpid ((pid_t)pid, nullptr, WNOHANG), -1) << "isProcessRunning should have reaped its child";
#endif
}

#if ! JUCE_WINDOWS
TEST_F (SystemUtilsFiles, AChildTheHostReapedFirstIsForgotten)
{
    // The host's own wait (a SIGCHLD handler, say) takes our child first: the library must not keep its
    // pid as a child to wait for, since the next process given that pid is somebody else's.
    const auto pid = SystemUtils::startProcess (siblingProgram ("argv-echo").getFullPathName(),
                                                { folder.getChildFile ("out").getFullPathName() });
    ASSERT_GT (pid, 0);
    // Without WNOWAIT this wait reaps the child, leaving nothing for the library's own check to
    // collect.
    ASSERT_EQ (waitpid ((pid_t)pid, nullptr, 0), (pid_t)pid);

    EXPECT_FALSE (SystemUtils::isProcessRunning (pid));
    // The first question may be what makes the library drop the pid, so the second checks the
    // answer once that has happened.
    EXPECT_FALSE (SystemUtils::isProcessRunning (pid)) << "asked again";
}

TEST (SystemUtilsProcesses, AnEndedChildOfTheHostIsNotRunningAndStaysTheHostsToReap)
{
    // A child the host started itself (here with fork), as a port file could name it.
    const auto pid = fork();
    ASSERT_GE (pid, 0);

    // _exit leaves the forked copy at once, without running exit handlers or flushing output
    // buffers inherited from the test program. The status 7 is distinct from an ordinary success,
    // so it can be recognised below.
    if (pid == 0)
        _exit (7);

    siginfo_t info {};
    // Waits for the end but leaves the child unreaped, so the check below meets a zombie that
    // startProcess did not create.
    ASSERT_EQ (waitid (P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE (SystemUtils::isProcessRunning ((int)pid));

    // Its exit status is still there for the host.
    int status = 0;
    // Had the check reaped the child, this would return -1 and the host would have lost the exit
    // status.
    ASSERT_EQ (waitpid (pid, &status, 0), pid) << "the liveness check reaped a child it did not start";
    EXPECT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 7);
}
#endif
} // namespace
