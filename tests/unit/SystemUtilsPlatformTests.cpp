/*
 * Exercises the system helpers against real objects of the platform: shared memory sections,
 * files, processes and executables. The shared memory tests create a section through SharedSection
 * under a random suffix and let readSharedMemWin32 find it by that suffix. The security tests
 * compare owners of files and processes and check when a port file is refused. Where a refusal or
 * failure should be logged, a capture is attached before the call and searched afterwards. Parts
 * that depend on the platform are chosen with JUCE_WINDOWS, and tests that need rights the machine
 * does not give skip themselves.
 */
#include <gtest/gtest.h>

#include "protocol/SystemUtils.h"
#include "support/LogCapture.h"
#include "support/MessageLoop.h"
#if JUCE_WINDOWS
#include "support/UnopenableProcess.h"
#endif
#include "diagnostics/LoggerRegistry.h"

#if JUCE_WINDOWS
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{
//==============================================================================
/** Keeps the Trace lines written while it exists. Registered once per process under its own name. */
class CapturedTraceLines
{
public:
    CapturedTraceLines()
    {
        // The lines looked for are written at trace level, so the capture asks for that level
        // explicitly.
        capture.attachOnce ("sysutils-test-capture", (juce::uint32)LogLevel::trace);
    }

    juce::StringArray lines() const
    {
        return capture.lines();
    }

private:
    LogCapture capture;
};

/** True when some line holds the message followed directly by the suffix naming the function. */
bool hasLine (const juce::StringArray& lines, const juce::String& message, const juce::String& function)
{
    // Matching from the "TRACE: " prefix to the tab and the function name makes the message count
    // only as a whole: extra text before or after it would break the match. The colon after the
    // function closes its name, so a longer name with the same start does not pass.
    for (auto& line : lines)
        if (line.contains ("TRACE: " + message + "\t(" + function + ":"))
            return true;

    return false;
}

// A fresh name for each section keeps tests apart from each other, from parallel runs and from
// leftovers of a run that was killed.
juce::String uniqueSuffix()
{
    return "test-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());
}

//==============================================================================
/** A named shared-memory section created by the test, as the runtime creates it. */
class SharedSection
{
public:
    // The section may be larger than the bytes copied into it, and the rest then reads as zeros.
    // The size must not exceed sectionSize, as the copy is not bounded by it.
    SharedSection (const juce::String& suffix, const void* bytes, size_t size, size_t sectionSize)
    {
        const auto name = juce::String (SystemUtils::sharedMemoryPrefix) + suffix;
#if JUCE_WINDOWS
        // INVALID_HANDLE_VALUE asks for a section backed by the paging file, so no file on disk is
        // involved.
        mapping = CreateFileMappingW (INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, (DWORD)sectionSize,
                                      name.toWideCharPointer());
        EXPECT_NE (mapping, nullptr);

        if (auto* view = MapViewOfFile (mapping, FILE_MAP_WRITE, 0, 0, sectionSize))
        {
            memcpy (view, bytes, size);
            // Only the view goes away here. The section and its content live on through the handle
            // kept in mapping.
            UnmapViewOfFile (view);
        }
#else
        // POSIX shared memory names start with a slash, which the prefix shared with Windows does
        // not contain.
        posixName = "/" + name;
        // O_EXCL makes the call fail if the name exists already, so the test cannot end up writing
        // into a section it did not create.
        const auto fd = shm_open (posixName.toRawUTF8(), O_CREAT | O_EXCL | O_RDWR, 0600);
        EXPECT_GE (fd, 0);

        if (fd >= 0)
        {
            // A new shared memory object has length zero; it needs its size before the mapping is
            // written to, or the access would raise SIGBUS.
            EXPECT_EQ (ftruncate (fd, (off_t)sectionSize), 0);
            auto* view = mmap (nullptr, sectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            EXPECT_NE (view, MAP_FAILED);

            if (view != MAP_FAILED)
            {
                memcpy (view, bytes, size);
                munmap (view, sectionSize);
            }

            // The object outlives its descriptor and stays reachable by name until shm_unlink.
            close (fd);
        }
#endif
    }

    ~SharedSection()
    {
#if JUCE_WINDOWS
        // Windows removes the section together with its last handle, so this must not happen
        // before the reader is done.
        if (mapping != nullptr)
            CloseHandle (mapping);
#else
        // Without this the object would stay behind after the process ends, since closing
        // descriptors does not remove the name.
        shm_unlink (posixName.toRawUTF8());
#endif
    }

private:
#if JUCE_WINDOWS
    HANDLE mapping = nullptr;
#else
    juce::String posixName;
#endif

    // A copy would close the same handle or unlink the same name a second time.
    JUCE_DECLARE_NON_COPYABLE (SharedSection)
};

juce::MemoryBlock utf16le (const juce::String& text, bool terminate)
{
    juce::MemoryBlock bytes;

    // Code unit by code unit: a character outside the Basic Multilingual Plane is two of them.
    for (auto* p = text.toUTF16().getAddress(); *p != 0; ++p)
    {
        // Each unit is written low byte first whatever the byte order of the machine: U+20AC
        // becomes AC 20, and U+1F600 becomes the units D83D DE00 and so the bytes 3D D8 00 DE.
        const auto unit = (juce::uint16)*p;
        const juce::uint8 le[] = { (juce::uint8)unit, (juce::uint8) (unit >> 8) };
        bytes.append (le, 2);
    }

    if (terminate)
        bytes.append ("\0\0", 2);

    return bytes;
}

// Builds a line of the form number:number:key with 72 two-digit hex values. Sums above 255 have
// three digits and are cut to the first two: i = 35 gives 261, which is 105 in hex and becomes
// "10".
juce::String connectivityLine()
{
    juce::StringArray key;

    for (int i = 0; i < 72; ++i)
        key.add (juce::String::toHexString (i * 7 + 16).paddedLeft ('0', 2).substring (0, 2));

    return "4242:50123:" + key.joinIntoString (" ");
}

TEST (SystemUtilsSharedMemory, ReadsTheTextUpToItsFirstZero)
{
    const auto line = connectivityLine();
    // "4242:50123:" has 11 characters, and the key has 72 * 2 digits and 71 spaces, together 215.
    ASSERT_EQ (line.length(), 11 + 215);

    struct Case
    {
        const char* name;
        juce::String text;
    };

    const Case cases[] = {
        { "full connectivity line, longer than 128 characters", line },
        { "short line", "1:2:3" },
        { "non-ASCII text", juce::String (juce::CharPointer_UTF8 ("7:8:cl\xc3\xa9 \xe2\x82\xac")) },
        { "empty text", "" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto suffix = uniqueSuffix();
        auto bytes = utf16le (c.text, true);
        bytes.append ("9\0 ignored after the zero", 24); // text after the zero unit is not read
        // The 4096 bytes leave room behind the longest text, so what ends the read must be the
        // zero unit and not the end of the section.
        const SharedSection section (suffix, bytes.getData(), bytes.getSize(), 4096);

        const CapturedTraceLines log;
        EXPECT_EQ (SystemUtils::readSharedMemWin32 (suffix), c.text);
        EXPECT_TRUE (hasLine (
            log.lines(), "Reading from shared memory file: " + juce::String (SystemUtils::sharedMemoryPrefix) + suffix,
            "SystemUtils::readSharedMemWin32"));
    }
}

TEST (SystemUtilsSharedMemory, TextWithoutZeroEndsWithTheSection)
{
    // Each text fills a one-page section (4096 bytes, 2048 code units) with no zero unit; the page after
    // it is not readable, so a reader that counts characters instead of code units runs off the view.
    const auto pair = juce::String::fromUTF8 ("\xf0\x9f\x98\x80"); // U+1F600, two code units

    const std::pair<const char*, juce::String> cases[] = {
        { "one unit per character", juce::String::repeatedString ("A", 2048) },
        { "surrogate pairs only", juce::String::repeatedString (pair, 1024) },
        { "pairs after single units",
          juce::String::repeatedString ("A", 1024) + juce::String::repeatedString (pair, 512) },
    };

    for (const auto& [name, text] : cases)
    {
        SCOPED_TRACE (name);
        const auto suffix = uniqueSuffix();
        const auto bytes = utf16le (text, false);
        // Guards the setup: one unit less would leave a zero at the end of the page, and the test
        // would no longer show what its name says.
        ASSERT_EQ (bytes.getSize(), 4096u);
        const SharedSection section (suffix, bytes.getData(), bytes.getSize(), bytes.getSize());

        EXPECT_EQ (SystemUtils::readSharedMemWin32 (suffix), text);
    }
}

TEST (SystemUtilsSharedMemory, UnitsAreReadUpToTheirBoundAndNoFurther)
{
    const juce::uint8 units[] = { 0x41, 0x00, 0x3d, 0xd8, 0x00, 0xde, 0x42, 0x00 }; // A, U+1F600, B

    // The bound counts code units and not characters: four units give three characters, as U+1F600
    // takes two of them.
    EXPECT_EQ (SystemUtils::textOfUtf16Units (units, 4), "A" + juce::String::fromUTF8 ("\xf0\x9f\x98\x80") + "B");
    EXPECT_EQ (SystemUtils::textOfUtf16Units (units, 1), "A");
    EXPECT_EQ (SystemUtils::textOfUtf16Units (units, 0), "");

    // A pair cut by the bound: the low half beyond it is not read.
    const auto cut = SystemUtils::textOfUtf16Units (units, 2);
    EXPECT_EQ (cut.length(), 2);
    EXPECT_TRUE (cut.startsWith ("A"));
    // The high half that is left alone is kept as a character of its own; its bytes 3D D8, low
    // byte first, are 0xD83D.
    EXPECT_EQ ((int)cut[1], 0xd83d);
}

TEST (SystemUtilsSharedMemory, MissingSectionGivesNothingAndSaysWhy)
{
    const CapturedTraceLines log;
    // Nobody has created a section under this new suffix, so opening it has to fail.
    EXPECT_EQ (SystemUtils::readSharedMemWin32 (uniqueSuffix()), "");

#if JUCE_WINDOWS
    const juce::String reason ("2"); // ERROR_FILE_NOT_FOUND
#else
    const juce::String reason (ENOENT);
#endif
    EXPECT_TRUE (hasLine (log.lines(), "Could not open file mapping object, reason: " + reason,
                          "SystemUtils::readSharedMemWin32"))
        << log.lines().joinIntoString ("\n");
}

//==============================================================================
TEST (SystemUtilsSecurity, CurrentUserHasAStableSid)
{
    const auto sid = SystemUtils::getCurrentUserSID();
    EXPECT_TRUE (sid.startsWith ("S-1-")) << sid;
    // Port file checks compare such texts for equality, so the same user must give the same text
    // each time.
    EXPECT_EQ (SystemUtils::getCurrentUserSID(), sid);
#if ! JUCE_WINDOWS
    // Outside Windows the user number is put behind a fixed prefix: user 1000 becomes
    // "S-1-22-1-1000".
    EXPECT_EQ (sid, "S-1-22-1-" + juce::String ((juce::uint64)getuid()));
#endif
}

class SystemUtilsSecurityFiles : public ::testing::Test
{
protected:
    // This only picks an unused name. The file itself comes into being in SetUp.
    juce::File file { juce::File::createTempFile ("port") };

    void SetUp() override
    {
        ASSERT_TRUE (file.replaceWithText ("42:881:key"));
    }

    void TearDown() override
    {
        file.deleteFile();
    }
};

TEST_F (SystemUtilsSecurityFiles, DescribesFileAndProcessOwners)
{
    // The result is a descriptor text in which "O:" leads the owner, "G:" the group and, on
    // Windows, "D:" the access list. "<unknown>" stands for a failed read.
    const auto fileDescriptor = SystemUtils::getFileSID (file.getFullPathName());
    ASSERT_NE (fileDescriptor, "<unknown>");
    EXPECT_TRUE (fileDescriptor.startsWith ("O:")) << fileDescriptor;

#if JUCE_WINDOWS
    const auto ownId = (int)GetCurrentProcessId();
    EXPECT_TRUE (fileDescriptor.contains ("G:")) << fileDescriptor;
    EXPECT_TRUE (fileDescriptor.contains ("D:")) << fileDescriptor;
#else
    const auto ownId = (int)getpid();
    // A new file belongs to the effective user and group of the process that creates it, hence
    // geteuid and getegid.
    EXPECT_EQ (fileDescriptor, "O:S-1-22-1-" + juce::String ((juce::uint64)geteuid()) + "G:S-1-22-2-" +
                                   juce::String ((juce::uint64)getegid()));
#endif

    const auto processDescriptor = SystemUtils::getProcessSID (ownId);
    EXPECT_NE (processDescriptor, "<unknown>");
    EXPECT_TRUE (processDescriptor.startsWith ("O:")) << processDescriptor;
}

TEST_F (SystemUtilsSecurityFiles, UnopenableObjectsAreUnknown)
{
    const CapturedTraceLines log;

#if JUCE_WINDOWS
    EXPECT_EQ (SystemUtils::getObjectSID (nullptr, SE_FILE_OBJECT), "<unknown>");
    EXPECT_EQ (SystemUtils::getObjectSID (nullptr, SE_KERNEL_OBJECT), "<unknown>");
    const juce::String failure ("GetSecurityInfo() failed, error ");
#else
    EXPECT_EQ (SystemUtils::getObjectSID (-1), "<unknown>");
    const juce::String failure ("fstat() failed, error ");
#endif

    // A missing file must not be described by whatever a failed open leaves behind.
    EXPECT_EQ (SystemUtils::getFileSID (file.getSiblingFile ("missing-port").getFullPathName()), "<unknown>");
    EXPECT_EQ (SystemUtils::getProcessSID (0), "<unknown>");

    // Counts one logged failure for each failed read above: two direct calls, the missing file and
    // process 0 on Windows, but only one direct call elsewhere. This shows that getFileSID and
    // getProcessSID also end in getObjectSID when there is nothing to open.
    int failures = 0;

    for (auto& line : log.lines())
        if (line.contains ("TRACE: " + failure) && line.contains ("\t(SystemUtils::getObjectSID:"))
            ++failures;

#if JUCE_WINDOWS
    EXPECT_EQ (failures, 4) << log.lines().joinIntoString ("\n");
#else
    EXPECT_EQ (failures, 3) << log.lines().joinIntoString ("\n");
#endif
}

//==============================================================================
// The port file's trust: a file of another user, or one naming a process of another user, is not read.

class PortFileTrust : public ::testing::Test
{
protected:
    juce::File file { juce::File::createTempFile ("port") };

    void SetUp() override
    {
        ASSERT_TRUE (file.replaceWithText ("1:2:key\n"));
    }

    void TearDown() override
    {
        file.deleteFile();
    }

    // Gives the reason for not trusting the test's file if it names this process, or an empty text
    // if there is none.
    juce::String distrust (int processId) const
    {
        return SystemUtils::portFileDistrust (file.getFullPathName(), processId);
    }

    static int ownProcessId()
    {
#if JUCE_WINDOWS
        return (int)GetCurrentProcessId();
#else
        return (int)getpid();
#endif
    }
};

TEST_F (PortFileTrust, AFileOfThisUserNamingItsProcessOrNoneIsTrusted)
{
    // Both sides must be in the same form, because trust rests on comparing the file's owner with
    // the user of a process.
    EXPECT_EQ (SystemUtils::getFileOwnerSID (file.getFullPathName()), SystemUtils::getProcessUserSID (ownProcessId()));
    EXPECT_TRUE (SystemUtils::isTrustedOwnerSID (SystemUtils::getFileOwnerSID (file.getFullPathName())));

    // Besides this process, the ids are ones that name no process of another user. They add no
    // reason for distrust, so the file's owner alone decides.
    for (const auto processId : { ownProcessId(), 0, -7, 2147483647 })
        EXPECT_EQ (distrust (processId), "") << processId;

    ASSERT_TRUE (file.replaceWithText (juce::String (ownProcessId()) + ":881:key\n"));
    // The line comes back without its line break.
    EXPECT_EQ (SystemUtils::readTrustedPortFile (file.getFullPathName()), juce::String (ownProcessId()) + ":881:key");
    // A missing file gives an empty owner here, unlike getFileSID, which answers "<unknown>".
    EXPECT_EQ (SystemUtils::getFileOwnerSID (file.getSiblingFile ("missing-port").getFullPathName()), "");
}

TEST_F (PortFileTrust, AFileOfAnotherUserIsIgnoredWithALogLine)
{
    ASSERT_TRUE (file.replaceWithText (juce::String (ownProcessId()) + ":881:key\n"));

#if JUCE_WINDOWS
    // Another user's file: the owner set to a user SID that is not this process's (Wine keeps it).
    PSID other = nullptr;
    // The call allocates the SID, and it has to stay valid until the owner has been set; LocalFree
    // releases it after that.
    ASSERT_TRUE (ConvertStringSidToSidW (L"S-1-5-21-1004336348-1177238915-682003330-1234", &other));
    const auto set =
        SetNamedSecurityInfoW (const_cast<LPWSTR> (file.getFullPathName().toWideCharPointer()), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION, other, nullptr, nullptr, nullptr);
    LocalFree (other);

    const juce::String otherOwner ("S-1-5-21-1004336348-1177238915-682003330-1234");

    // Wine accepts the new owner but keeps reporting the Unix owner's user.
    if (set != ERROR_SUCCESS || SystemUtils::getFileOwnerSID (file.getFullPathName()) != otherOwner)
        GTEST_SKIP() << "this system does not let the test give its file another owner (error " << set << ")";
#else
    // Changing a file's owner takes root rights, so an ordinary test run skips here instead of
    // failing.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give the test's file another owner";

    ASSERT_EQ (::chown (file.getFullPathName().toRawUTF8(), 65534, 65534), 0);
    const juce::String otherOwner ("S-1-22-1-65534");
#endif

    // Makes sure that the owner really changed before the refusal is tested.
    ASSERT_EQ (SystemUtils::getFileOwnerSID (file.getFullPathName()), otherOwner);
    EXPECT_FALSE (SystemUtils::isTrustedOwnerSID (otherOwner));
    // The process named is this one, which is trusted, so the owner of the file is the only
    // possible reason.
    EXPECT_EQ (distrust (ownProcessId()), "it belongs to " + otherOwner + ", not to this user");

    LogCapture log;
    log.attachOnce ("port-trust-capture");
    // A refused file gives the same empty text as no content at all, so the reason can be learned
    // only from the log line checked next.
    EXPECT_EQ (SystemUtils::readTrustedPortFile (file.getFullPathName()), "");
    const auto refusal = "ERROR: Ignoring the port file " + file.getFullPathName() + ": it belongs to " + otherOwner +
                         ", not to this user\t(SystemUtils::readTrustedPortFile:";
    EXPECT_TRUE (log.lines().joinIntoString ("\n").contains (refusal)) << log.lines().joinIntoString ("\n");
}

TEST_F (PortFileTrust, AFileNamingAProcessOfAnotherUserIsIgnored)
{
#if JUCE_WINDOWS
    // Wine runs every process as one user; a process this one may not open stands for another user's.
    UnopenableProcess other;

    if (! other.isUnopenable())
        GTEST_SKIP() << "this system lets the test open a process whose DACL is empty";

    const auto otherId = (int)other.info.dwProcessId;
    // A user that cannot be read counts as a reason for distrust, not as a process that is absent.
    EXPECT_EQ (SystemUtils::getProcessUserSID (otherId), "<unknown>");
    EXPECT_EQ (distrust (otherId), "the user of process " + juce::String (otherId) + " cannot be read");
#else
    // Two ways lead to a process of another user: as root the test starts one itself, otherwise it
    // uses process 1 if that runs as somebody else.
    int otherId = 0;
    const juce::File setpriv ("/usr/bin/setpriv");

    if (geteuid() == 0 && setpriv.existsAsFile())
    {
        otherId = SystemUtils::startProcess (setpriv.getFullPathName(),
                                             { "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "60" });
        ASSERT_GT (otherId, 0);
        // The new process starts as root and changes its user only when setpriv has done its work,
        // so the test waits until the change can be seen.
        pumpMessagesUntil ([&] { return SystemUtils::getProcessUserSID (otherId) == "S-1-22-1-65534"; }, 5000);
    }
    else if (SystemUtils::getProcessUserSID (1) != SystemUtils::getProcessUserSID (ownProcessId()))
    {
        otherId = 1;
    }
    else
    {
        GTEST_SKIP() << "no process of another user to name: not root, and process 1 runs as this user";
    }

    const auto otherUser = SystemUtils::getProcessUserSID (otherId);
    // Also catches a wait above that ran out before the user changed.
    ASSERT_NE (otherUser, SystemUtils::getProcessUserSID (ownProcessId()));
    EXPECT_EQ (distrust (otherId),
               "process " + juce::String (otherId) + " runs as " + otherUser + ", not as this user");
#endif

    // The file still belongs to this user, so the refusal can come only from the process number in
    // its first field.
    ASSERT_TRUE (file.replaceWithText (juce::String (otherId) + ":881:key\n"));
    EXPECT_EQ (SystemUtils::readTrustedPortFile (file.getFullPathName()), "");
    // A leading space and plus sign must not hide the process: " +4242" has to be checked as 4242,
    // or the file would be accepted here and the number used later.
    ASSERT_TRUE (file.replaceWithText (" +" + juce::String (otherId) + ":881:key\n"));
    EXPECT_EQ (SystemUtils::readTrustedPortFile (file.getFullPathName()), "")
        << "the process number is read as the connection timer reads it";

#if ! JUCE_WINDOWS
    // Process 1 was not started by this test and must be left alone; only the sleeping process is
    // ended.
    if (otherId != 1)
    {
        ::kill ((pid_t)otherId, SIGKILL);
        // Waits until the process is gone, so that it does not run on into later tests.
        pumpMessagesUntil ([&] { return ! SystemUtils::isProcessRunning (otherId); }, 5000);
    }
#endif
}

//==============================================================================
TEST (SystemUtilsFileVersion, ReadsTheVersionOfAnExecutable)
{
    // argv-echo carries 1.2.3.4: a version resource on Windows, an embedded record elsewhere.
    const auto argvEcho = siblingProgram ("argv-echo");
    ASSERT_TRUE (argvEcho.existsAsFile()) << argvEcho.getFullPathName();

    const auto version = SystemUtils::getFileVersion (argvEcho.getFullPathName());
    EXPECT_TRUE (version.valid);
    EXPECT_EQ (SystemUtils::versionToString (version, "."), "1.2.3.4");

    const auto runtime = siblingProgram ("HalcyraVideoCalling");

    // The runtime is checked only if it lies next to the test program, so a build without it still
    // passes.
    if (runtime.existsAsFile())
        EXPECT_EQ (SystemUtils::versionToString (SystemUtils::getFileVersion (runtime.getFullPathName()), "."),
                   "2.0.0.447");
}

#if JUCE_WINDOWS
TEST (SystemUtilsFileVersion, ExecutableWithoutVersionResourceHasTheZeroVersion)
{
    // The test program itself serves as the executable without a version resource.
    const auto exe = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const auto version = SystemUtils::getFileVersion (exe.getFullPathName());
    // The flag is needed because the numbers alone could not tell a missing version from a real
    // 0.0.0.0.
    EXPECT_FALSE (version.valid);
    EXPECT_EQ (SystemUtils::versionToString (version, "."), "0.0.0.0");
}
#endif
} // namespace
