/*
 * Answers questions about modules, processes, files and their security through the Win32 API, and
 * starts processes. Most queries follow one pattern: ask for the size, allocate, ask again, then
 * copy the result into a juce::String before the system's buffer is freed. Failures come back as
 * values, not exceptions: an empty string, 0, false or "<unknown>", depending on the method.
 * HandleCloser closes the kernel handles on the many early returns, and the SID helpers share
 * sidText and tokenUserSID.
 */
#ifndef SECURITY_WIN32
#define SECURITY_WIN32 // selects the user-mode declarations of <security.h>
#endif

#include <windows.h>
#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>
#include <security.h>

#include "protocol/SystemUtils.h"
#include "diagnostics/Log.h"

namespace
{
// Any function of this library: its address names the module the library was loaded as.
void moduleAnchor() {}

// Owns one handle for a scope. Both failure values are left alone because the system uses both:
// CreateFileW fails with INVALID_HANDLE_VALUE, OpenProcess and OpenFileMappingW with null. A copy
// would close the same handle twice, so copying is ruled out.
struct HandleCloser
{
    explicit HandleCloser (HANDLE h) noexcept
        : handle (h)
    {
    }
    ~HandleCloser()
    {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            CloseHandle (handle);
    }

    HANDLE handle;

    JUCE_DECLARE_NON_COPYABLE (HandleCloser)
};

// The path of a loaded module, or of the executable for a null module; empty on failure.
juce::String moduleFileName (HMODULE module)
{
    for (DWORD capacity = MAX_PATH;; capacity *= 2)
    {
        juce::HeapBlock<WCHAR> buffer (capacity + 1, true);
        const auto length = GetModuleFileNameW (module, buffer, capacity);

        if (length == 0)
            return {};

        // A path that does not fit is cut and reported with the full capacity, so only a shorter
        // length proves that the path is complete.
        if (length < capacity)
            return juce::String (buffer.getData(), (size_t)length);

        // The capacity doubles from 260, so the last attempt is made with 33280 characters.
        if (capacity >= 32768)
            return {};
    }
}
} // namespace

//==============================================================================
juce::String SystemUtils::getModuleDirectory()
{
    HMODULE module = nullptr;

    // The address of moduleAnchor finds the library holding this code, even inside another
    // program's process. The reference count stays unchanged, so there is nothing to free. If the
    // lookup fails, the null module leads to the executable's directory instead.
    if (! GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR> (reinterpret_cast<void*> (&moduleAnchor)), &module))
        module = nullptr;

    juce::File file (moduleFileName (module));

    if (file.hasFileExtension (".lnk"))
        file = file.getLinkedTarget();

    return file.getParentDirectory().getFullPathName();
}

//==============================================================================
juce::String SystemUtils::readSharedMemWin32 (const juce::String& suffix)
{
    const auto name = sharedMemoryPrefix + suffix;
    HY_LOG_TRACE ("Reading from shared memory file: " + name);

    HandleCloser mapping { OpenFileMappingW (FILE_MAP_READ, FALSE, name.toWideCharPointer()) };

    if (mapping.handle == nullptr)
    {
        HY_LOG_TRACE ("Could not open file mapping object, reason: " + juce::String ((int)GetLastError()));
        return {};
    }

    const auto* view = static_cast<const WCHAR*> (MapViewOfFile (mapping.handle, FILE_MAP_READ, 0, 0, 256));

    if (view == nullptr)
    {
        // Read before the log text is built, since calls made in between could replace the
        // thread's last error.
        const auto error = (int)GetLastError();
        HY_LOG_TRACE ("Could not map view of file, reason: " + juce::String (error));
        return {};
    }

    // The view covers whole pages, so the full line (about 230 characters, more than the 256 bytes
    // asked for) is readable; the text ends at its first zero unit or at the end of the view.
    size_t maximumUnits = 128;
    MEMORY_BASIC_INFORMATION region {};

    // One page of 4096 bytes gives 2048 units. When the query fails, the limit stays at 128 units,
    // the 256 bytes that were mapped by request.
    if (VirtualQuery (view, &region, sizeof (region)) == sizeof (region) && region.RegionSize >= 256)
        maximumUnits = region.RegionSize / sizeof (WCHAR);

    // The text has to be taken before the view is unmapped, as the pointer is invalid afterwards.
    const auto text = textOfUtf16Units (view, maximumUnits);
    UnmapViewOfFile (view);
    return text;
}

//==============================================================================
juce::String SystemUtils::getCurrentUserSID()
{
    ULONG nameLength = 0;

    // This call has no buffer and is meant to fail with ERROR_MORE_DATA, leaving the needed length
    // in nameLength. Success or any other error means there is no usable length.
    if (GetUserNameExW (NameSamCompatible, nullptr, &nameLength) || GetLastError() != ERROR_MORE_DATA ||
        nameLength == 0)
        return {};

    juce::HeapBlock<WCHAR> name (nameLength + 1, true);

    if (! GetUserNameExW (NameSamCompatible, name, &nameLength))
        return {};

    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use {};

    // The same size query for the SID and the domain name. The domain is not used afterwards, but
    // the second call needs a buffer for it.
    if (LookupAccountNameW (nullptr, name, nullptr, &sidSize, nullptr, &domainSize, &use) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || sidSize == 0)
        return {};

    juce::HeapBlock<juce::uint8> sid (sidSize, true);
    juce::HeapBlock<WCHAR> domain (domainSize + 1, true);

    if (! LookupAccountNameW (nullptr, name, sid, &sidSize, domain, &domainSize, &use))
        return {};

    LPWSTR sidText = nullptr;

    if (! ConvertSidToStringSidW (sid.getData(), &sidText))
        return {};

    juce::String result (sidText);
    LocalFree (sidText);
    return result;
}

// Despite the name, the result is the whole security descriptor as SDDL text: owner, group and
// access list, not a single SID. A null or unreadable handle gives "<unknown>". The handle stays
// the caller's.
juce::String SystemUtils::getObjectSID (void* handle, int objectType)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;

    // GetSecurityInfo returns its error code rather than setting the thread's last error.
    const auto status =
        GetSecurityInfo ((HANDLE)handle, (SE_OBJECT_TYPE)objectType,
                         OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, nullptr, nullptr, &descriptor);

    if (status != ERROR_SUCCESS || descriptor == nullptr)
    {
        HY_LOG_TRACE ("GetSecurityInfo() failed, error " + juce::String ((int)status));
        return "<unknown>";
    }

    LPWSTR text = nullptr;

    if (! ConvertSecurityDescriptorToStringSecurityDescriptorW (
            descriptor, SDDL_REVISION_1,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                SACL_SECURITY_INFORMATION,
            &text, nullptr))
    {
        // Saved first because LocalFree could change the last error.
        const auto error = (int)GetLastError();
        LocalFree (descriptor);
        HY_LOG_TRACE ("ConvertSecurityDescriptorToStringSecurityDescriptor() failed, error " + juce::String (error));
        return "<unknown>";
    }

    juce::String result (text);
    LocalFree (text);
    LocalFree (descriptor);
    return result;
}

// The open asks for read access and shares reading only, so a file that another process holds open
// for writing gives "<unknown>", like a missing one.
juce::String SystemUtils::getFileSID (const juce::String& path)
{
    HandleCloser file { CreateFileW (path.toWideCharPointer(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr) };

    // INVALID_HANDLE_VALUE equals the current-process pseudo-handle, so a failed open is passed on as
    // null: a missing file must not report the process's descriptor.
    return getObjectSID (file.handle == INVALID_HANDLE_VALUE ? nullptr : file.handle, SE_FILE_OBJECT);
}

// A process that does not grant full access to this one cannot be opened; its null handle then
// gives "<unknown>".
juce::String SystemUtils::getProcessSID (int processId)
{
    HandleCloser process { OpenProcess (PROCESS_ALL_ACCESS, FALSE, (DWORD)processId) };
    return getObjectSID (process.handle, SE_KERNEL_OBJECT);
}

namespace
{
juce::String sidText (PSID sid)
{
    LPWSTR text = nullptr;

    if (sid == nullptr || ! ConvertSidToStringSidW (sid, &text))
        return {};

    juce::String result (text);
    LocalFree (text);
    return result;
}

/** The user SID of a process's token, "" when the token cannot be read. */
juce::String tokenUserSID (HANDLE process)
{
    HANDLE tokenHandle = nullptr;

    if (! OpenProcessToken (process, TOKEN_QUERY, &tokenHandle))
        return {};

    HandleCloser token { tokenHandle };
    DWORD size = 0;
    // Fails by design and only fills in size; a size still at 0 means that the token gave no
    // answer.
    GetTokenInformation (token.handle, TokenUser, nullptr, 0, &size);

    if (size == 0)
        return {};

    juce::HeapBlock<juce::uint8> buffer (size, true);

    if (! GetTokenInformation (token.handle, TokenUser, buffer.getData(), size, &size))
        return {};

    // The SID lies inside buffer, so it is turned into text while the buffer still exists.
    return sidText (reinterpret_cast<TOKEN_USER*> (buffer.getData())->User.Sid);
}
} // namespace

juce::String SystemUtils::getFileOwnerSID (const juce::String& path)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;

    if (path.isEmpty() || GetNamedSecurityInfoW (path.toWideCharPointer(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                                 &owner, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return {};

    // owner points into descriptor, so the text is made before the descriptor is freed.
    const auto result = sidText (owner);
    LocalFree (descriptor);
    return result;
}

// Keeps two kinds of missing answer apart: "" means that no such process is running, "<unknown>"
// that there is one whose user cannot be read.
juce::String SystemUtils::getProcessUserSID (int processId)
{
    if (processId <= 0)
        return {};

    HandleCloser process { OpenProcess (PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)processId) };

    // OpenProcess reports an ID that belongs to no process as ERROR_INVALID_PARAMETER; other
    // errors, such as denied access, mean the process exists.
    if (process.handle == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER ? juce::String() : juce::String ("<unknown>");

    // A process that has ended still opens while a handle to it is held; it runs as nobody.
    DWORD exitCode = 0;

    if (GetExitCodeProcess (process.handle, &exitCode) && exitCode != STILL_ACTIVE)
        return {};

    const auto user = tokenUserSID (process.handle);
    return user.isEmpty() ? juce::String ("<unknown>") : user;
}

// Accepts two fixed system accounts and the user of this process. The check for an empty text
// matters: tokenUserSID gives "" when it fails, and an unknown owner, also "", would otherwise
// match it.
bool SystemUtils::isTrustedOwnerSID (const juce::String& sid)
{
    // LocalSystem, BUILTIN\Administrators (the owner of what an elevated administrator creates).
    return sid.isNotEmpty() &&
           (sid == "S-1-5-18" || sid == "S-1-5-32-544" || sid == tokenUserSID (GetCurrentProcess()));
}

//==============================================================================
int SystemUtils::startProcess (const juce::String& path, const juce::StringArray& arguments)
{
    // CreateProcessW may write into the command line, so it gets its own buffer.
    const auto commandLine = buildCommandLine (path, arguments);
    const auto* wide = commandLine.toWideCharPointer();
    const auto units = wcslen (wide);
    juce::HeapBlock<WCHAR> buffer (units + 1, true);
    memcpy (buffer.getData(), wide, units * sizeof (WCHAR));

    STARTUPINFOW startupInfo {};
    startupInfo.cb = sizeof (startupInfo);
    PROCESS_INFORMATION processInfo {};

    // The path is passed as the application name as well, so the program to run does not depend on
    // how the command line is split. This process's handles are not inherited. A failed start
    // returns 0.
    if (! CreateProcessW (path.toWideCharPointer(), buffer, nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                          nullptr, &startupInfo, &processInfo))
        return 0;

    // Closing the handles does not end the process; it just leaves the caller with the ID alone.
    CloseHandle (processInfo.hThread);
    CloseHandle (processInfo.hProcess);
    return (int)processInfo.dwProcessId;
}

bool SystemUtils::isProcessRunning (int processId)
{
    if (processId <= 0)
        return false;

    HandleCloser process { OpenProcess (SYNCHRONIZE, FALSE, (DWORD)processId) };
    // A process object becomes signalled when the process ends, so a zero-length wait that times
    // out means it is still running. A process that cannot be opened counts as not running.
    return process.handle != nullptr && WaitForSingleObject (process.handle, 0) == WAIT_TIMEOUT;
}

// Gives the first process whose file name matches, extension included and case ignored, or 0 for
// none. Processes that cannot be opened are passed over, so one of those is not found even when
// its name matches.
int SystemUtils::findProcessByExeName (const juce::String& exeName)
{
    DWORD ids[1024] = {};
    DWORD bytesReturned = 0;

    if (! EnumProcesses (ids, sizeof (ids), &bytesReturned))
        return 0;

    const auto count = (size_t)bytesReturned / sizeof (DWORD);

    for (size_t i = 0; i < count; ++i)
    {
        // ID 0 is the system's idle process, and 0 is also this method's answer for "not found".
        if (ids[i] == 0)
            continue;

        HandleCloser process { OpenProcess (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]) };

        if (process.handle == nullptr)
            continue;

        WCHAR baseName[MAX_PATH + 1] = {};

        if (GetModuleBaseNameW (process.handle, nullptr, baseName, MAX_PATH) > 0 &&
            exeName.equalsIgnoreCase (juce::String (baseName)))
            return (int)ids[i];
    }

    return 0;
}

// Meaningful only straight after the failed call, on the same thread.
int SystemUtils::getLastSystemError() noexcept
{
    return (int)GetLastError();
}

//==============================================================================
FileVersion SystemUtils::getFileVersion (const juce::String& path)
{
    DWORD ignored = 0;
    const auto size = GetFileVersionInfoSizeW (path.toWideCharPointer(), &ignored);

    if (size == 0)
        return {};

    juce::HeapBlock<juce::uint8> data (size, true);

    if (! GetFileVersionInfoW (path.toWideCharPointer(), 0, size, data))
        return {};

    void* block = nullptr;
    UINT blockSize = 0;

    // The root block "\\" holds the fixed version numbers. It points into data, so info is valid
    // only as long as data is, and its size is checked before it is read as a structure.
    if (! VerQueryValueW (data, L"\\", &block, &blockSize) || block == nullptr ||
        blockSize != sizeof (VS_FIXEDFILEINFO) || blockSize != 52)
        return {};

    const auto* info = static_cast<const VS_FIXEDFILEINFO*> (block);
    // Each of the two values packs two 16-bit numbers: 0x00010002 holds 1 and 2.
    return versionFromWords (info->dwFileVersionMS, info->dwFileVersionLS);
}
