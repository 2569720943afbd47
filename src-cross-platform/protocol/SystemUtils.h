#pragma once

#include <juce_core/juce_core.h>
#include "protocol/FileVersion.h"

/** The operating-system services that runtime discovery and the version check need: where the
    runtime's files are, reading its connectivity info from the port file or the shared-memory
    section, user and object security identities, starting a process, and file versions.

    Everything is stateless and may be called from any thread. Failures come back as "", "<unknown>",
    0 or an invalid version, with a Trace line where noted. The functions are static members so that
    their log lines are named "SystemUtils::<function>".
*/
struct SystemUtils
{
    //==============================================================================
    // Places and names

    /** The folder that holds the code of this library (not the host's executable), with no trailing
        separator. A shortcut (Windows ".lnk", POSIX symbolic link) is resolved first.
    */
    static juce::String getModuleDirectory();

    /** The parent of getModuleDirectory() + separator + "Common" + separator. */
    static juce::String getCommonDirectory();

    /** "HalcyraVideoCalling.exe" on Windows, "HalcyraVideoCalling" elsewhere. */
    static juce::String getRuntimeExeName();

    /** "HalcyraVideoCallingProxy.exe" on Windows, "HalcyraVideoCallingProxy" elsewhere. */
    static juce::String getProxyExeName();

    static juce::String getRuntimeExePath();
    static juce::String getProxyExePath();

    //==============================================================================
    // Connectivity info

    static constexpr const char* sharedMemoryPrefix = "HYVideoCallingProcInfo";
    static constexpr const char* commonFolderName = "Common";
    static constexpr const char* portFileName = "port";

    /** The first line of a file read as 8-bit text (one character per byte; CR LF counts as one line
        feed), without its line feed, at most 255 characters. "" when the file cannot be opened.
    */
    static juce::String readFirstLine (const juce::String& path);

    /** The port file's first line (as readFirstLine reads it) when the file may be trusted, else "".
        Anyone who may write the shared Common folder could otherwise send the plug-in, with the user's
        login, to a server of theirs: the file must belong to the current user, an administrator or
        the system, and the process its line names (the number before the first ":"), if such a
        process exists, must run as the current user. A file that fails is logged and read as empty.
    */
    static juce::String readTrustedPortFile (const juce::String& path);

    /** Why a port file whose line names processId may not be trusted, or "" when it may. */
    static juce::String portFileDistrust (const juce::String& path, int processId);

    /** The UTF-16 text at the start of the read-only shared-memory section "HYVideoCallingProcInfo" +
        suffix, up to its first zero unit and within the mapped view; "" when the section cannot be
        opened or mapped. On POSIX the section is the shm_open object "/HYVideoCallingProcInfo" + suffix.
    */
    static juce::String readSharedMemWin32 (const juce::String& suffix);

    /** The text of little-endian UTF-16 code units up to the first zero unit, reading at most
        maximumUnits units and never one past them (a surrogate pair cut by the bound keeps its high
        half as it is). What the shared-memory readers use on the mapped view.
    */
    static juce::String textOfUtf16Units (const void* littleEndianUnits, size_t maximumUnits);

    //==============================================================================
    // Security identities

    /** The current user's SID in string form ("S-1-5-21-..."), or "" on failure.
        POSIX: "S-1-22-1-" + the real user id (the well-known form for Unix users).
    */
    static juce::String getCurrentUserSID();

#if JUCE_WINDOWS
    /** The object's security descriptor as SDDL text (owner, group and DACL), or "<unknown>".
        @param handle      a Win32 HANDLE
        @param objectType  an SE_OBJECT_TYPE value
    */
    static juce::String getObjectSID (void* handle, int objectType);
#else
    /** "O:" + owner + "G:" + group of an open file descriptor (POSIX ids written the way
        getCurrentUserSID() writes them), or "<unknown>".
    */
    static juce::String getObjectSID (int fileDescriptor);
#endif

    /** The SID of the file's owner ("S-1-..."), or "" when it cannot be read. */
    static juce::String getFileOwnerSID (const juce::String& path);

    /** The SID of the user the process runs as (POSIX: its effective user), "" when there is no such
        process, "<unknown>" when it exists but cannot be asked. */
    static juce::String getProcessUserSID (int processId);

    /** True for the owners trusted with files the plug-in acts on: the current user (the user of
        this process's token), the system and the administrators (POSIX: root). */
    static bool isTrustedOwnerSID (const juce::String& sid);

    /** getObjectSID of the file, "<unknown>" when it cannot be opened. */
    static juce::String getFileSID (const juce::String& path);

    /** getObjectSID of the process, "<unknown>" when it cannot be opened. */
    static juce::String getProcessSID (int processId);

    //==============================================================================
    // Processes

    /** Starts the executable with the arguments, each one reaching the new process as exactly one
        argument whatever it contains. No shell, no inherited handles; the caller's environment and
        current folder. Returns the new process's id, or 0 (getLastSystemError() then tells why).
    */
    static int startProcess (const juce::String& path, const juce::StringArray& arguments);

    /** The Windows command line for startProcess: the path in double quotes, one space, then each
        argument quoted by the rules of the C runtime's argument parser (CommandLineToArgvW). An
        argument that is not empty and holds no space, tab, line feed, vertical tab or double quote
        is written as it is.
    */
    static juce::String buildCommandLine (const juce::String& path, const juce::StringArray& arguments);

    /** One argument quoted as buildCommandLine writes it. */
    static juce::String quoteCommandLineArgument (const juce::String& argument);

    /** True while the process exists and has not ended (a POSIX zombie has ended). */
    static bool isProcessRunning (int processId);

    /** The id of the first process whose executable's file name equals exeName ignoring case, or 0. */
    static int findProcessByExeName (const juce::String& exeName);

    /** The calling thread's last system error code (GetLastError() / errno). */
    static int getLastSystemError() noexcept;

    //==============================================================================
    // Versions

    /** The file version from the executable's fixed version record (Windows: its version resource;
        POSIX: the first 52-byte VS_FIXEDFILEINFO-shaped record in the file, see EmbeddedFileVersion.h).
    */
    static FileVersion getFileVersion (const juce::String& path);

    /** Numbers separated by "," or ".", each read like atoi (leading blanks and a sign, up to the first
        other character). The text is trimmed; minor, build and revision are only read while a
        separator follows the previous number, and the revision is the whole rest ("1.2.3.4.5" -> 4).
    */
    static FileVersion parseVersion (const juce::String& text);

    /** True when the four numbers are equal; validity is not compared. */
    static bool versionsEqual (const FileVersion& a, const FileVersion& b) noexcept;

    /** The four numbers in decimal joined by the separator, e.g. "2.0.0.447". */
    static juce::String versionToString (const FileVersion& version, const juce::String& separator);

    /** The version held by a 52-byte fixed version record, or an invalid one when the bytes do not
        start with the record's signature and structure version (shared by the POSIX reader and tests).
    */
    static FileVersion versionFromFixedFileInfo (const void* record52) noexcept;

    /** major.minor from the high word's two halves, build.revision from the low word's. */
    static FileVersion versionFromWords (juce::uint32 fileVersionHigh, juce::uint32 fileVersionLow) noexcept;

    /** Looks for the first fixed version record in a block of bytes; invalid zeros if there is none. */
    static FileVersion findFixedFileInfo (const void* data, size_t size) noexcept;
};
