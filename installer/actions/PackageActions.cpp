// The package's custom actions, run by Windows Installer from the package's Binary table
// (HalcyraPackageActions.dll). Plain Win32: the library is loaded into the installer's custom-action server,
// so it carries no runtime of its own and depends on system libraries only.
//
//   DetectNewerProduct      refuses a downgrade: sets NEWERPRODUCTVERSION to the newest installed version of
//                           this upgrade code that is newer than this package, comparing all four fields
//                           (Windows Installer's own upgrade search compares only the first three).
//   SetPluginFolderPath     HY_PLUGIN_FOLDER_PATH: the plug-in folder without its trailing backslash, as
//                           Internet Explorer's elevation policy names a program's folder.
//   CloseInstalledPrograms  closes the package's programs that run from the plug-in folder (the COM proxy, the
//                           reference runtime) before their files are replaced or removed: through the Restart
//                           Manager where the system has it, and by ending the processes that are still left.

#include <windows.h>

#include <msi.h>
#include <msiquery.h>
#include <restartmanager.h>
#include <tlhelp32.h>

#include <array>
#include <string>
#include <vector>

namespace
{
std::wstring property (MSIHANDLE install, const wchar_t* name)
{
    DWORD length = 0;
    wchar_t empty[1] = {};

    if (MsiGetPropertyW (install, name, empty, &length) != ERROR_MORE_DATA)
        return {};

    std::wstring value (length + 1, L'\0');
    length += 1;

    if (MsiGetPropertyW (install, name, value.data(), &length) != ERROR_SUCCESS)
        return {};

    value.resize (length);
    return value;
}

/** A line in the installer's log. */
void log (MSIHANDLE install, const std::wstring& text)
{
    const auto record = MsiCreateRecord (0);
    MsiRecordSetStringW (record, 0, (L"HalcyraPackageActions: " + text).c_str());
    MsiProcessMessage (install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle (record);
}

std::wstring lowerCase (std::wstring text)
{
    if (! text.empty())
        CharLowerBuffW (text.data(), (DWORD)text.size());

    return text;
}

std::vector<std::wstring> split (const std::wstring& text, wchar_t separator)
{
    std::vector<std::wstring> parts;
    size_t start = 0;

    for (auto end = text.find (separator); start <= text.size(); end = text.find (separator, start))
    {
        const auto part = text.substr (start, end == std::wstring::npos ? std::wstring::npos : end - start);

        if (! part.empty())
            parts.push_back (part);

        if (end == std::wstring::npos)
            break;

        start = end + 1;
    }

    return parts;
}

//==============================================================================
using Version = std::array<unsigned long, 4>;

/** "a.b.c.d" as four numbers; missing fields are 0. */
Version parseVersion (const std::wstring& text)
{
    Version version {};
    const auto fields = split (text, L'.');

    for (size_t i = 0; i < fields.size() && i < version.size(); ++i)
        version[i] = wcstoul (fields[i].c_str(), nullptr, 10);

    return version;
}

//==============================================================================
std::wstring withoutTrailingBackslash (std::wstring path)
{
    while (path.size() > 3 && path.back() == L'\\')
        path.pop_back();

    return path;
}

/** The full path of a process's program, or empty if the process cannot be asked. */
std::wstring programPath (HANDLE process)
{
    std::wstring path (MAX_PATH * 4, L'\0');
    auto length = (DWORD)path.size();

    if (! QueryFullProcessImageNameW (process, 0, path.data(), &length))
        return {};

    path.resize (length);
    return path;
}

struct WindowSearch
{
    DWORD processId;
    int windows;
};

BOOL CALLBACK closeWindowOfProcess (HWND window, LPARAM parameter)
{
    auto& search = *reinterpret_cast<WindowSearch*> (parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId (window, &owner);

    if (owner == search.processId)
    {
        PostMessageW (window, WM_CLOSE, 0, 0);
        ++search.windows;
    }

    return TRUE;
}

/** Asks the process's windows to close, then ends it if it has not ended within the wait. */
bool endProcess (MSIHANDLE install, DWORD processId, HANDLE process, const std::wstring& path)
{
    WindowSearch search { processId, 0 };
    EnumWindows (closeWindowOfProcess, reinterpret_cast<LPARAM> (&search));

    if (search.windows > 0 && WaitForSingleObject (process, 3000) == WAIT_OBJECT_0)
    {
        log (install, L"closed " + path + L" (process " + std::to_wstring (processId) + L")");
        return true;
    }

    if (! TerminateProcess (process, 1) || WaitForSingleObject (process, 10000) != WAIT_OBJECT_0)
    {
        log (install, L"cannot end " + path + L" (process " + std::to_wstring (processId) + L"), error " +
                          std::to_wstring (GetLastError()));
        return false;
    }

    log (install, L"ended " + path + L" (process " + std::to_wstring (processId) + L")");
    return true;
}

/** Shuts down, through the Restart Manager, every process that runs one of the files. Systems without it
    (before Windows Vista) and a manager that lists nothing leave the work to endRemainingProcesses.
*/
void shutDownWithRestartManager (MSIHANDLE install, const std::vector<std::wstring>& files)
{
    const auto library = LoadLibraryW (L"rstrtmgr.dll");

    if (library == nullptr)
        return;

    using Start = DWORD (WINAPI*) (DWORD*, DWORD, WCHAR*);
    using Register = DWORD (WINAPI*) (DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
    using List = DWORD (WINAPI*) (DWORD, UINT*, UINT*, RM_PROCESS_INFO*, LPDWORD);
    using Shutdown = DWORD (WINAPI*) (DWORD, ULONG, RM_WRITE_STATUS_CALLBACK);
    using End = DWORD (WINAPI*) (DWORD);

    const auto start = reinterpret_cast<Start> (reinterpret_cast<void*> (GetProcAddress (library, "RmStartSession")));
    const auto registerFiles =
        reinterpret_cast<Register> (reinterpret_cast<void*> (GetProcAddress (library, "RmRegisterResources")));
    const auto list = reinterpret_cast<List> (reinterpret_cast<void*> (GetProcAddress (library, "RmGetList")));
    const auto shutdown = reinterpret_cast<Shutdown> (reinterpret_cast<void*> (GetProcAddress (library, "RmShutdown")));
    const auto end = reinterpret_cast<End> (reinterpret_cast<void*> (GetProcAddress (library, "RmEndSession")));

    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};

    if (start != nullptr && registerFiles != nullptr && list != nullptr && shutdown != nullptr && end != nullptr &&
        start (&session, 0, key) == ERROR_SUCCESS)
    {
        std::vector<LPCWSTR> names;

        for (const auto& file : files)
            names.push_back (file.c_str());

        UINT needed = 0, count = 0;
        DWORD reasons = 0;

        if (registerFiles (session, (UINT)names.size(), names.data(), 0, nullptr, 0, nullptr) == ERROR_SUCCESS)
        {
            const auto listed = list (session, &needed, &count, nullptr, &reasons);

            if ((listed == ERROR_SUCCESS || listed == ERROR_MORE_DATA) && needed > 0)
            {
                // Only the package's own programs run these files, so only they are shut down.
                const auto result = shutdown (session, RmForceShutdown, nullptr);
                log (install, L"the Restart Manager shut down " + std::to_wstring (needed) + L" programs, result " +
                                  std::to_wstring (result));
            }
        }

        end (session);
    }

    FreeLibrary (library);
}

/** Ends every process that runs one of the named programs from the folder. */
void endRemainingProcesses (MSIHANDLE install, const std::wstring& folder, const std::vector<std::wstring>& names)
{
    const auto snapshot = CreateToolhelp32Snapshot (TH32CS_SNAPPROCESS, 0);

    if (snapshot == INVALID_HANDLE_VALUE)
        return;

    PROCESSENTRY32W entry {};
    entry.dwSize = sizeof (entry);

    for (auto more = Process32FirstW (snapshot, &entry); more; more = Process32NextW (snapshot, &entry))
    {
        const auto name = lowerCase (entry.szExeFile);
        auto wanted = false;

        for (const auto& program : names)
            wanted = wanted || lowerCase (program) == name;

        if (! wanted || entry.th32ProcessID == GetCurrentProcessId())
            continue;

        const auto process = OpenProcess (PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                          entry.th32ProcessID);

        if (process == nullptr)
        {
            log (install, L"cannot open process " + std::to_wstring (entry.th32ProcessID) + L" (" + entry.szExeFile +
                              L"), error " + std::to_wstring (GetLastError()));
            continue;
        }

        // A program of the same name elsewhere (a developer's own build) is none of the package's business.
        const auto path = programPath (process);

        if (lowerCase (path) == lowerCase (folder + L"\\" + entry.szExeFile))
            endProcess (install, entry.th32ProcessID, process, path);

        CloseHandle (process);
    }

    CloseHandle (snapshot);
}

/** "folder|name;name": the deferred action's data, or the same built from the properties when immediate. */
UINT closePrograms (MSIHANDLE install, const std::wstring& folderAndNames)
{
    const auto separator = folderAndNames.find (L'|');

    if (separator == std::wstring::npos)
    {
        log (install, L"no plug-in folder given: nothing to close");
        return ERROR_SUCCESS;
    }

    const auto folder = withoutTrailingBackslash (folderAndNames.substr (0, separator));
    const auto names = split (folderAndNames.substr (separator + 1), L';');
    std::vector<std::wstring> files;

    for (const auto& name : names)
        files.push_back (folder + L"\\" + name);

    shutDownWithRestartManager (install, files);
    endRemainingProcesses (install, folder, names);
    return ERROR_SUCCESS;
}
} // namespace

//==============================================================================
extern "C" __declspec(dllexport) UINT __stdcall DetectNewerProduct (MSIHANDLE install)
{
    const auto upgradeCode = property (install, L"UpgradeCode");
    const auto ourText = property (install, L"ProductVersion");
    const auto ours = parseVersion (ourText);
    Version newest = ours;
    std::wstring newestText;

    wchar_t product[39] = {};

    for (DWORD index = 0; MsiEnumRelatedProductsW (upgradeCode.c_str(), 0, index, product) == ERROR_SUCCESS; ++index)
    {
        wchar_t text[64] = {};
        DWORD length = 64;

        if (MsiGetProductInfoW (product, L"VersionString", text, &length) != ERROR_SUCCESS)
            continue;

        const auto version = parseVersion (text);
        log (install, L"installed: " + std::wstring (product) + L" " + text);

        if (version > newest)
        {
            newest = version;
            newestText = text;
        }
    }

    if (! newestText.empty())
    {
        log (install, L"version " + newestText + L" is newer than this package's " + ourText);
        MsiSetPropertyW (install, L"NEWERPRODUCTVERSION", newestText.c_str());
    }

    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall SetPluginFolderPath (MSIHANDLE install)
{
    return MsiSetPropertyW (install, L"HY_PLUGIN_FOLDER_PATH",
                            withoutTrailingBackslash (property (install, L"INSTALLFOLDER")).c_str());
}

extern "C" __declspec(dllexport) UINT __stdcall CloseInstalledPrograms (MSIHANDLE install)
{
    if (MsiGetMode (install, MSIRUNMODE_SCHEDULED))
        return closePrograms (install, property (install, L"CustomActionData"));

    return closePrograms (install,
                          property (install, L"INSTALLFOLDER") + L"|" + property (install, L"HY_CLOSE_PROGRAMS"));
}
