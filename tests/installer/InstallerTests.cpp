// The plug-in's MSI package as users get it, under Wine's msiexec: a quiet install puts every file and
// registry value in place, exactly the registration the library and the proxy write themselves; the
// example pages run from the installed copy (the test browser finds the plug-in through the MozillaPlugins
// keys, the container the control through its ProgID); a quiet uninstall leaves nothing of the package;
// and a later package installs over an earlier one, leaving one copy of the new version.

#include "support/ChildOutput.h"
#include "installer/RegistrySnapshot.h"
#include "support/MessageLoop.h"
#include "test-browser/BrowserRun.h"

#include <msi.h>
#include <msiquery.h>
#include <propidl.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace
{
const juce::String mozillaKey = "Software\\MozillaPlugins\\@velmo.com/HalcyraVideoCalling";
const juce::String controlClsidKey = "CLSID\\{B3CFCDE6-51A5-4EB3-A8E0-709694433D11}";

/** The classes, without Windows Installer's own records of what it installed ("Installer") and without the
    AppIDs, which only the package writes (packageOnlyKeys).
*/
RegistrySnapshot classes()
{
    return RegistrySnapshot::take (HKEY_CLASSES_ROOT, {}, { "Installer", "AppID" });
}

/** The keys that the package writes and the programs' own registration does not: the proxy's AppID and
    Internet Explorer's elevation policies.
*/
const std::pair<HKEY, const char*> packageOnlyKeys[] = {
    { HKEY_CLASSES_ROOT, "AppID\\{2E950C3B-A831-4B41-8FFD-9AC36CFCADA0}" },
    { HKEY_CLASSES_ROOT, "AppID\\HalcyraVideoCallingProxy.exe" },
    { HKEY_LOCAL_MACHINE,
      "Software\\Microsoft\\Internet Explorer\\Low Rights\\ElevationPolicy\\{F94371F6-C6F5-4B62-990D-CAD61F8FE589}" },
    { HKEY_LOCAL_MACHINE,
      "Software\\Microsoft\\Internet Explorer\\Low Rights\\ElevationPolicy\\{5186DE89-7E2A-42A6-8916-1A5045B26E57}" },
};

juce::File packageFile (const char* relativePath)
{
    return BrowserRun::buildFolder().getSiblingFile ("packages").getChildFile (relativePath);
}

juce::File productFolder()
{
    return juce::File::getSpecialLocation (juce::File::globalApplicationsDirectory)
        .getChildFile ("Halcyra Video Calling");
}

juce::File pluginFolder()
{
    return productFolder().getChildFile ("Plugin");
}

/** Runs a program to its end; its exit code, or -1 if it could not start or did not end in time. */
int runProgram (const juce::StringArray& commandLine, juce::String* output = nullptr, int timeoutMs = 120000)
{
    juce::ChildProcess child;

    if (! child.start (commandLine,
                       output != nullptr ? juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr : 0))
        return -1;

    juce::String text;
    const auto ended =
        output != nullptr ? readOutputUntilEnded (child, text, timeoutMs) : child.waitForProcessToFinish (timeoutMs);

    if (output != nullptr)
        *output = text;

    if (! ended)
    {
        child.kill();
        return -1;
    }

    return (int)child.getExitCode();
}

int msiexec (const juce::String& action, const juce::File& package, const juce::StringArray& properties = {})
{
    juce::StringArray commandLine { "msiexec.exe", action, package.getFullPathName(), "/qn" };
    commandLine.addArray (properties);
    return runProgram (commandLine);
}

bool readString (HKEY root, const juce::String& keyPath, const juce::String& name, juce::String& value)
{
    wchar_t buffer[1024] = {};
    DWORD bytes = sizeof (buffer) - sizeof (wchar_t);

    if (RegGetValueW (root, keyPath.toWideCharPointer(), name.isEmpty() ? nullptr : name.toWideCharPointer(),
                      RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS)
        return false;

    value = juce::String (buffer);
    return true;
}

bool keyExists (HKEY root, const juce::String& keyPath)
{
    HKEY key = nullptr;

    if (RegOpenKeyExW (root, keyPath.toWideCharPointer(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;

    RegCloseKey (key);
    return true;
}

/** The values of one column of a package's table, through Windows Installer's own database API. */
juce::StringArray queryPackage (const juce::File& package, const juce::String& query)
{
    juce::StringArray values;
    MSIHANDLE database = 0, view = 0;

    if (MsiOpenDatabaseW (package.getFullPathName().toWideCharPointer(), MSIDBOPEN_READONLY, &database) !=
        ERROR_SUCCESS)
        return values;

    if (MsiDatabaseOpenViewW (database, query.toWideCharPointer(), &view) == ERROR_SUCCESS &&
        MsiViewExecute (view, 0) == ERROR_SUCCESS)
    {
        for (MSIHANDLE record = 0; MsiViewFetch (view, &record) == ERROR_SUCCESS; MsiCloseHandle (record))
        {
            wchar_t text[512] = {};
            DWORD length = 512;

            if (MsiRecordGetStringW (record, 1, text, &length) == ERROR_SUCCESS)
                values.add (juce::String (text));
        }
    }

    MsiCloseHandle (view);
    MsiCloseHandle (database);
    return values;
}

/** Every row of a package's query, each column as text. */
std::vector<juce::StringArray> queryRows (const juce::File& package, const juce::String& query)
{
    std::vector<juce::StringArray> rows;
    MSIHANDLE database = 0, view = 0;

    if (MsiOpenDatabaseW (package.getFullPathName().toWideCharPointer(), MSIDBOPEN_READONLY, &database) !=
        ERROR_SUCCESS)
        return rows;

    if (MsiDatabaseOpenViewW (database, query.toWideCharPointer(), &view) == ERROR_SUCCESS &&
        MsiViewExecute (view, 0) == ERROR_SUCCESS)
    {
        for (MSIHANDLE record = 0; MsiViewFetch (view, &record) == ERROR_SUCCESS; MsiCloseHandle (record))
        {
            juce::StringArray row;

            for (UINT field = 1; field <= MsiRecordGetFieldCount (record); ++field)
            {
                wchar_t text[1024] = {};
                DWORD length = 1024;
                MsiRecordGetStringW (record, field, text, &length);
                row.add (juce::String (text));
            }

            rows.push_back (row);
        }
    }

    MsiCloseHandle (view);
    MsiCloseHandle (database);
    return rows;
}

/** A table's columns as Windows Installer describes them: "name type" each ("s72", "S255", "i2", ...), the
    primary key's columns marked with a "*", in the table's order.
*/
juce::StringArray tableColumns (const juce::File& package, const juce::String& table)
{
    juce::StringArray columns;
    MSIHANDLE database = 0, view = 0, names = 0, types = 0, keys = 0;

    if (MsiOpenDatabaseW (package.getFullPathName().toWideCharPointer(), MSIDBOPEN_READONLY, &database) !=
        ERROR_SUCCESS)
        return { "cannot open the package" };

    juce::StringArray keyColumns;

    if (MsiDatabaseGetPrimaryKeysW (database, table.toWideCharPointer(), &keys) == ERROR_SUCCESS)
    {
        for (UINT field = 1; field <= MsiRecordGetFieldCount (keys); ++field)
        {
            wchar_t text[128] = {};
            DWORD length = 128;
            MsiRecordGetStringW (keys, field, text, &length);
            keyColumns.add (juce::String (text));
        }
    }

    if (MsiDatabaseOpenViewW (database, ("SELECT * FROM `" + table + "`").toWideCharPointer(), &view) ==
            ERROR_SUCCESS &&
        MsiViewGetColumnInfo (view, MSICOLINFO_NAMES, &names) == ERROR_SUCCESS &&
        MsiViewGetColumnInfo (view, MSICOLINFO_TYPES, &types) == ERROR_SUCCESS)
    {
        for (UINT field = 1; field <= MsiRecordGetFieldCount (names); ++field)
        {
            wchar_t name[128] = {}, type[16] = {};
            DWORD nameLength = 128, typeLength = 16;
            MsiRecordGetStringW (names, field, name, &nameLength);
            MsiRecordGetStringW (types, field, type, &typeLength);
            const juce::String columnName (name);
            columns.add ((keyColumns.contains (columnName) ? "*" : "") + columnName + " " + juce::String (type));
        }
    }
    else
    {
        columns.add ("no table " + table);
    }

    for (auto handle : { names, types, keys, view, database })
        MsiCloseHandle (handle);

    return columns;
}

/** A file's version record: "major.minor.build.revision" and its language id, or empty texts without one. */
std::pair<juce::String, juce::String> versionRecord (const juce::File& file)
{
    DWORD ignored = 0;
    const auto size = GetFileVersionInfoSizeW (file.getFullPathName().toWideCharPointer(), &ignored);
    std::vector<BYTE> data (size);

    if (size == 0 || ! GetFileVersionInfoW (file.getFullPathName().toWideCharPointer(), 0, size, data.data()))
        return {};

    VS_FIXEDFILEINFO* fixed = nullptr;
    WORD* translation = nullptr;
    UINT fixedLength = 0, translationLength = 0;

    if (! VerQueryValueW (data.data(), L"\\", reinterpret_cast<void**> (&fixed), &fixedLength) ||
        fixedLength < sizeof (VS_FIXEDFILEINFO))
        return {};

    const auto version =
        juce::String (HIWORD (fixed->dwFileVersionMS)) + "." + juce::String (LOWORD (fixed->dwFileVersionMS)) + "." +
        juce::String (HIWORD (fixed->dwFileVersionLS)) + "." + juce::String (LOWORD (fixed->dwFileVersionLS));
    juce::String language;

    if (VerQueryValueW (data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**> (&translation),
                        &translationLength) &&
        translationLength >= 2 * sizeof (WORD))
        language = juce::String ((int)translation[0]);

    return { version, language };
}

/** The bytes of a registry value, or nothing if it is absent or of another type. */
std::vector<BYTE> readBinary (HKEY root, const juce::String& keyPath, const juce::String& name, DWORD wantedType)
{
    DWORD type = 0, bytes = 0;

    if (RegGetValueW (root, keyPath.toWideCharPointer(), name.toWideCharPointer(), RRF_RT_ANY, &type, nullptr,
                      &bytes) != ERROR_SUCCESS ||
        type != wantedType)
        return {};

    std::vector<BYTE> data (bytes);

    if (RegGetValueW (root, keyPath.toWideCharPointer(), name.toWideCharPointer(), RRF_RT_ANY, &type, data.data(),
                      &bytes) != ERROR_SUCCESS)
        return {};

    data.resize (bytes);
    return data;
}

/** The self-relative security descriptor that Windows makes of an SDDL text. */
std::vector<BYTE> securityDescriptor (const juce::String& sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;

    if (! ConvertStringSecurityDescriptorToSecurityDescriptorW (sddl.toWideCharPointer(), SDDL_REVISION_1, &descriptor,
                                                                &size))
        return {};

    std::vector<BYTE> bytes (static_cast<BYTE*> (descriptor), static_cast<BYTE*> (descriptor) + size);
    LocalFree (descriptor);
    return bytes;
}

/** The processes running a program of that name. */
int processesNamed (const juce::String& name)
{
    const auto snapshot = CreateToolhelp32Snapshot (TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry {};
    entry.dwSize = sizeof (entry);
    int count = 0;

    for (auto more = Process32FirstW (snapshot, &entry); more; more = Process32NextW (snapshot, &entry))
        count += juce::String (entry.szExeFile).equalsIgnoreCase (name) ? 1 : 0;

    CloseHandle (snapshot);
    return count;
}

/** The installed products of the package's upgrade code, as "product code version". */
juce::StringArray installedProducts (const juce::File& package)
{
    const auto upgradeCode = queryPackage (package, "SELECT `Value` FROM `Property` WHERE `Property`='UpgradeCode'");
    juce::StringArray products;

    if (upgradeCode.size() != 1)
        return { "no upgrade code in the package" };

    wchar_t product[39] = {};

    for (DWORD index = 0;
         MsiEnumRelatedProductsW (upgradeCode[0].toWideCharPointer(), 0, index, product) == ERROR_SUCCESS; ++index)
    {
        wchar_t version[64] = {};
        DWORD length = 64;
        MsiGetProductInfoW (product, INSTALLPROPERTY_VERSIONSTRING, version, &length);
        products.add (juce::String (product) + " " + juce::String (version));
    }

    return products;
}

juce::StringArray filesBelow (const juce::File& folder)
{
    juce::StringArray names;

    for (const auto& file : folder.findChildFiles (juce::File::findFilesAndDirectories, true))
        names.add (file.getRelativePathFrom (folder));

    names.sort (true);
    return names;
}

/** The proxy as a page's plug-in holds it: COM starts the installed local server, and the object keeps the
    server running until this is destroyed.
*/
class HeldProxy
{
public:
    HeldProxy()
    {
        initialised = SUCCEEDED (CoInitializeEx (nullptr, COINIT_APARTMENTTHREADED));
        CLSID proxyClass {};
        CLSIDFromString (L"{2E950C3B-A831-4B41-8FFD-9AC36CFCADA0}", &proxyClass);
        // Under Wine once per instance: its COM keeps the class registration of a server that was ended.
        result = CoCreateInstance (proxyClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**> (&object));
    }

    ~HeldProxy()
    {
        if (object != nullptr)
            object->Release(); // the server may have gone: COM then only drops the proxy

        if (initialised)
            CoUninitialize();
    }

    HRESULT result = E_FAIL;

private:
    bool initialised = false;
    IUnknown* object = nullptr;

    JUCE_DECLARE_NON_COPYABLE (HeldProxy)
};

/** The package and the one a build number lower, as the build made them: what the tables hold. */
class PackageTablesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (package.existsAsFile()) << package.getFullPathName();
        ASSERT_TRUE (olderPackage.existsAsFile()) << olderPackage.getFullPathName();
    }

    const juce::File package { packageFile (HY_PACKAGE_NAME) }, olderPackage { packageFile (HY_OLDER_PACKAGE_NAME) };
};

/** The package installed, used and removed: each case starts and ends with no copy installed. */
class InstallerTest : public PackageTablesTest
{
protected:
    void SetUp() override
    {
        PackageTablesTest::SetUp();
        ASSERT_FALSE (productFolder().exists()) << "the package is installed already";
        classesBefore = classes();
    }

    void TearDown() override
    {
        // Whatever a failed case left installed goes, so that the next case starts clean.
        if (keyExists (HKEY_LOCAL_MACHINE, mozillaKey))
            msiexec ("/x", package);

        productFolder().deleteRecursively();
    }

    void expectRegistryAsBeforeInstalling() const
    {
        EXPECT_EQ (classes().changesSince (classesBefore).joinIntoString ("\n"), "");
        EXPECT_FALSE (keyExists (HKEY_LOCAL_MACHINE, mozillaKey));

        for (auto* key : { "Software\\Google\\Chrome\\NativeMessagingHosts\\com.halcyra.videocalling",
                           "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.halcyra.videocalling",
                           "Software\\Mozilla\\NativeMessagingHosts\\com.halcyra.videocalling" })
            EXPECT_FALSE (keyExists (HKEY_LOCAL_MACHINE, key)) << key;
        for (const auto& [root, key] : packageOnlyKeys)
            EXPECT_FALSE (keyExists (root, key)) << key;

        EXPECT_TRUE (installedProducts (package).isEmpty()) << installedProducts (package).joinIntoString (", ");
    }

    RegistrySnapshot classesBefore;
};

TEST_F (InstallerTest, InstallsEveryFileAndValueRunsBothExamplePagesAndUninstallsCleanly)
{
    ASSERT_EQ (msiexec ("/i", package, { "ADDLOCAL=ALL" }), 0);

    // The files, laid out as the library expects: "Common" beside the program folder, where users may write
    // (Wine keeps no access rights, so the package's request for them is what can be checked here).
    EXPECT_EQ (filesBelow (productFolder()).joinIntoString (", "),
               juce::StringArray ({ "Common", "Plugin", "Plugin\\com.halcyra.videocalling.firefox.json",
                                    "Plugin\\com.halcyra.videocalling.json", "Plugin\\HalcyraVideoCalling.exe",
                                    "Plugin\\HalcyraVideoCallingBridge.exe", "Plugin\\HalcyraVideoCallingProxy.exe",
                                    "Plugin\\npHalcyraVideoCalling.dll" })
                   .joinIntoString (", "));

    // The native messaging host for current browsers: each browser's key names its host manifest.
    for (const auto& [key, manifest] : { std::pair<const char*, const char*> {
                                             "Software\\Google\\Chrome\\NativeMessagingHosts\\com.halcyra.videocalling",
                                             "com.halcyra.videocalling.json" },
                                         { "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.halcyra.videocalling",
                                           "com.halcyra.videocalling.json" },
                                         { "Software\\Mozilla\\NativeMessagingHosts\\com.halcyra.videocalling",
                                           "com.halcyra.videocalling.firefox.json" } })
    {
        juce::String value;
        EXPECT_TRUE (readString (HKEY_LOCAL_MACHINE, key, {}, value)) << key;
        EXPECT_EQ (value, pluginFolder().getChildFile (manifest).getFullPathName()) << key;
        const auto parsed = juce::JSON::parse (pluginFolder().getChildFile (manifest));
        EXPECT_EQ (parsed.getProperty ("path", {}).toString(), "HalcyraVideoCallingBridge.exe") << manifest;
    }

    EXPECT_EQ (queryPackage (package, "SELECT `SDDLText` FROM `MsiLockPermissionsEx` WHERE `LockObject`='CommonFolder'")
                   .joinIntoString (", "),
               "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200af;;;BU)(A;OICIIO;0x1200a9;;;BU)(A;OICIIO;FA;;;CO)");

    // The NPAPI registration the Firefox-family browsers read.
    const auto library = pluginFolder().getChildFile ("npHalcyraVideoCalling.dll").getFullPathName();
    const struct
    {
        const char *name, *value;
    } mozillaValues[] = { { "Path", library.toRawUTF8() },
                          { "Description", "Halcyra Video Calling Plugin" },
                          { "ProductName", "Halcyra Video Calling Plugin" },
                          { "Vendor", "Velmo Limited" },
                          { "Version", HY_PACKAGE_VERSION } };

    for (const auto& expected : mozillaValues)
    {
        juce::String value;
        EXPECT_TRUE (readString (HKEY_LOCAL_MACHINE, mozillaKey, expected.name, value)) << expected.name;
        EXPECT_EQ (value, juce::String (expected.value)) << expected.name;
    }

    EXPECT_TRUE (keyExists (HKEY_LOCAL_MACHINE, mozillaKey + "\\MimeTypes\\application/velmosdk-plugin"));

    // The proxy's AppID: launch and access rights that admit Internet Explorer's low-integrity tabs of the
    // same user (the binary descriptors are what Windows makes of these SDDL texts).
    const juce::String proxyClass = "{2E950C3B-A831-4B41-8FFD-9AC36CFCADA0}";
    juce::String appId;
    EXPECT_TRUE (readString (HKEY_CLASSES_ROOT, "CLSID\\" + proxyClass, "AppID", appId));
    EXPECT_EQ (appId, proxyClass);
    EXPECT_TRUE (readString (HKEY_CLASSES_ROOT, "AppID\\HalcyraVideoCallingProxy.exe", "AppID", appId));
    EXPECT_EQ (appId, proxyClass);
    const struct
    {
        const char *name, *sddl;
    } permissions[] = {
        { "LaunchPermission", "O:BAG:BAD:(A;;0xb;;;IU)(A;;0xb;;;SY)(A;;0xb;;;BA)S:(ML;;NX;;;LW)" },
        { "AccessPermission", "O:BAG:BAD:(A;;0x3;;;PS)(A;;0x3;;;SY)S:(ML;;NX;;;LW)" },
    };

    for (const auto& permission : permissions)
    {
        const auto expected = securityDescriptor (permission.sddl);
        ASSERT_FALSE (expected.empty()) << permission.sddl;
        EXPECT_TRUE (readBinary (HKEY_CLASSES_ROOT, "AppID\\" + proxyClass, permission.name, REG_BINARY) == expected)
            << permission.name;
    }

    // Internet Explorer's elevation policy: its protected-mode tabs start the proxy (by its class) and the
    // runtime silently, at the user's own integrity, from the plug-in folder and nowhere else.
    const juce::String policies = "Software\\Microsoft\\Internet Explorer\\Low Rights\\ElevationPolicy";
    std::map<juce::String, juce::String> policyOf;
    HKEY policyKey = nullptr;

    if (RegOpenKeyExW (HKEY_LOCAL_MACHINE, policies.toWideCharPointer(), 0, KEY_READ, &policyKey) == ERROR_SUCCESS)
    {
        wchar_t name[256];

        for (DWORD index = 0, length = 256;
             RegEnumKeyExW (policyKey, index, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
             ++index, length = 256)
        {
            const auto key = policies + "\\" + juce::String (name);
            juce::String program, path, clsid;
            readString (HKEY_LOCAL_MACHINE, key, "AppName", program);
            readString (HKEY_LOCAL_MACHINE, key, "AppPath", path);
            readString (HKEY_LOCAL_MACHINE, key, "CLSID", clsid);
            const auto policy = readBinary (HKEY_LOCAL_MACHINE, key, "Policy", REG_DWORD);
            policyOf[program] = path + " | " + clsid + " | " +
                                (policy.size() == 4 ? juce::String (*reinterpret_cast<const DWORD*> (policy.data()))
                                                    : juce::String ("no DWORD"));
        }

        RegCloseKey (policyKey);
    }

    const auto folderPath = pluginFolder().getFullPathName();
    EXPECT_EQ (policyOf["HalcyraVideoCallingProxy.exe"], folderPath + " | " + proxyClass + " | 3");
    EXPECT_EQ (policyOf["HalcyraVideoCalling.exe"], folderPath + " |  | 3");
    const auto products = installedProducts (package);
    ASSERT_EQ (products.size(), 1) << products.joinIntoString (", ");
    EXPECT_TRUE (products[0].endsWith (" " HY_PACKAGE_VERSION)) << products[0];

    // The package's class registration is exactly what the programs' own registration writes: taken away
    // by their unregistration, the registry is as before the install; written again by their registration,
    // it is as the package left it.
    const auto installed = classes();
    EXPECT_GT (installed.changesSince (classesBefore).size(), 40);
    juce::String value;
    EXPECT_TRUE (readString (HKEY_CLASSES_ROOT, controlClsidKey + "\\InProcServer32", {}, value));
    EXPECT_EQ (value, library);

    const auto proxy = pluginFolder().getChildFile ("HalcyraVideoCallingProxy.exe").getFullPathName();
    ASSERT_EQ (runProgram ({ "regsvr32.exe", "/s", "/u", library }), 0);
    ASSERT_EQ (runProgram ({ proxy, "/UnregServer" }), 0);
    EXPECT_EQ (classes().changesSince (classesBefore).joinIntoString ("\n"), "");

    ASSERT_EQ (runProgram ({ "regsvr32.exe", "/s", library }), 0);
    ASSERT_EQ (runProgram ({ proxy, "/RegServer" }), 0);
    // Only the package's own addition to the proxy's class differs: its AppID, which /RegServer does not write.
    // Wine's LoadTypeLibEx hands the type library's registration the path in its "\\?\" form, which Windows
    // does not: that prefix, before exactly the package's value, is Wine's own and the one difference let pass.
    const auto underWine = GetProcAddress (GetModuleHandleW (L"ntdll.dll"), "wine_get_version") != nullptr;
    juce::StringArray changes;

    for (const auto& change : classes().changesSince (installed))
    {
        const auto was = change.fromFirstOccurrenceOf (" = ", false, false).upToLastOccurrenceOf (" -> ", false, false);
        const auto isWinePath =
            underWine && change.startsWithIgnoreCase ("~ TypeLib\\{628DE24F-4696-4EA5-9733-DC80B1DE1AF7}\\1.0\\") &&
            change.endsWith (" -> \\\\?\\" + was);

        if (! isWinePath)
            changes.add (change);
    }

    EXPECT_EQ (changes.joinIntoString ("\n"), "- CLSID\\" + proxyClass + " : AppID = " + proxyClass);

    // The NPAPI example page: the browser's own plug-in folder is empty, so only the registry finds it.
    BrowserRun browser;
    const auto emptyFolder = browser.getFolder().getChildFile ("no plug-ins");
    ASSERT_TRUE (emptyFolder.createDirectory());
    ASSERT_TRUE (
        browser.run (BrowserRun::buildFolder().getChildFile ("examples").getChildFile ("call.html"), emptyFolder));
    EXPECT_EQ (browser.exitCode, 0) << browser.transcript;
    EXPECT_TRUE (browser.saysInOrder (
        { "browser:     " + library + " (HKLM\\" + mozillaKey + ") handles application/velmosdk-plugin",
          "page: logged in", "page: call call-", "page: done: call made and finished, runtime shut down",
          "the plug-in left 0 NPObjects and 0 NPN_MemAlloc blocks behind" }))
        << browser.transcript;

    // The Internet Explorer example page: the control as the package registered it.
    juce::String output;
    EXPECT_EQ (runProgram ({ siblingProgram ("test-container").getFullPathName(), "--registered" }, &output), 0)
        << output;
    int from = 0;

    for (const auto& line : { "VelmoLimited.HalcyraVideoCallingPlugin is {B3CFCDE6-51A5-4EB3-A8E0-709694433D11}",
                              "its in-process server is C:\\Program Files\\Halcyra Video Calling\\Plugin\\"
                              "npHalcyraVideoCalling.dll",
                              "page: scenario complete", "last Release of the control gives 0", "container: done" })
    {
        from = output.indexOf (from, line);
        EXPECT_GE (from, 0) << line << "\n" << output;
        from = juce::jmax (0, from);
    }

    ASSERT_EQ (msiexec ("/x", package), 0);
    expectRegistryAsBeforeInstalling();

    // The pages made the plug-in write its log files beside the library. The package removes them on
    // uninstall with a "webplugin-*.log" RemoveFile row; Wine's msiexec deletes only files named exactly
    // (Windows expands the wildcard), so under Wine those files, and the folders that hold them, may stay.
    EXPECT_EQ (queryPackage (package, "SELECT `FileName` FROM `RemoveFile` WHERE `FileKey`='RemovePluginLogs'")
                   .joinIntoString (", "),
               "webplugin-*.log");
    juce::StringArray left;

    for (const auto& name : filesBelow (productFolder()))
        if (name != "Plugin" && ! name.matchesWildcard ("Plugin\\webplugin-*.log", true))
            left.add (name);

    EXPECT_EQ (left.joinIntoString (", "), "");
}

TEST_F (InstallerTest, LaterPackageReplacesAnEarlierOne)
{
    // The older package with its default features: the reference runtime is not among them.
    ASSERT_EQ (msiexec ("/i", olderPackage), 0);
    juce::String version;
    EXPECT_TRUE (readString (HKEY_LOCAL_MACHINE, mozillaKey, "Version", version));
    EXPECT_NE (version, HY_PACKAGE_VERSION);
    EXPECT_FALSE (pluginFolder().getChildFile ("HalcyraVideoCalling.exe").exists());

    // A page holds the proxy: the upgrade closes it before it replaces its file.
    const HeldProxy proxy;
    ASSERT_EQ (proxy.result, S_OK);
    EXPECT_EQ (processesNamed ("HalcyraVideoCallingProxy.exe"), 1);

    ASSERT_EQ (msiexec ("/i", package), 0);
    EXPECT_EQ (processesNamed ("HalcyraVideoCallingProxy.exe"), 0);
    const auto products = installedProducts (package);
    ASSERT_EQ (products.size(), 1) << products.joinIntoString (", ");
    EXPECT_TRUE (products[0].endsWith (" " HY_PACKAGE_VERSION)) << products[0];
    EXPECT_TRUE (readString (HKEY_LOCAL_MACHINE, mozillaKey, "Version", version));
    EXPECT_EQ (version, HY_PACKAGE_VERSION);
    EXPECT_TRUE (readString (HKEY_CLASSES_ROOT, controlClsidKey + "\\Version", {}, version));
    EXPECT_EQ (version, HY_PACKAGE_VERSION);
    EXPECT_EQ (filesBelow (productFolder()).joinIntoString (", "),
               "Common, Plugin, Plugin\\com.halcyra.videocalling.firefox.json, Plugin\\com.halcyra.videocalling.json, "
               "Plugin\\HalcyraVideoCallingBridge.exe, Plugin\\HalcyraVideoCallingProxy.exe, "
               "Plugin\\npHalcyraVideoCalling.dll");

    ASSERT_EQ (msiexec ("/x", package), 0);
    expectRegistryAsBeforeInstalling();
    EXPECT_FALSE (productFolder().exists()) << filesBelow (productFolder()).joinIntoString (", ");
}
// The tables build-package.sh writes or rewrites, column for column as Windows Installer's own schema has them
// (the Windows Installer SDK's database table reference: "MsiLockPermissionsEx table", "RemoveFile table",
// "File table", "Registry table", "Upgrade table"; "*" marks the primary key). Windows Installer reads these tables by
// name and type: a column named or typed otherwise fails the install on Windows, while Wine may never read the table.
TEST_F (PackageTablesTest, TheTablesTheBuildAddsHaveWindowsInstallersSchema)
{
    const struct
    {
        const char* table;
        juce::StringArray columns;
    } schema[] = {
        { "MsiLockPermissionsEx",
          { "*MsiLockPermissionsEx s72", "LockObject s72", "Table s32", "SDDLText s0", "Condition S255" } },
        { "RemoveFile", { "*FileKey s72", "Component_ s72", "FileName L255", "DirProperty s72", "InstallMode i2" } },
        { "File",
          { "*File s72", "Component_ s72", "FileName l255", "FileSize i4", "Version S72", "Language S20",
            "Attributes I2", "Sequence i4" } },
        { "Registry", { "*Registry s72", "Root i2", "Key l255", "Name L255", "Value L0", "Component_ s72" } },
        { "Upgrade",
          { "*UpgradeCode s38", "*VersionMin S20", "*VersionMax S20", "*Language S255", "*Attributes i4", "Remove S255",
            "ActionProperty s72" } },
    };

    for (const auto& package : { package, olderPackage })
    {
        for (const auto& table : schema)
            EXPECT_EQ (tableColumns (package, table.table).joinIntoString (", "), table.columns.joinIntoString (", "))
                << package.getFileName() << ": " << table.table;

        // MsiLockPermissionsEx needs Windows Installer 5.0: the summary's page count is the version required.
        MSIHANDLE summary = 0;
        ASSERT_EQ (MsiGetSummaryInformationW (0, package.getFullPathName().toWideCharPointer(), 0, &summary),
                   (UINT)ERROR_SUCCESS);
        UINT type = 0;
        INT pageCount = 0;
        FILETIME time {};
        DWORD length = 0;
        EXPECT_EQ (MsiSummaryInfoGetPropertyW (summary, PIDSI_PAGECOUNT, &type, &pageCount, &time, nullptr, &length),
                   (UINT)ERROR_SUCCESS);
        EXPECT_EQ (pageCount, 500) << package.getFileName();
        MsiCloseHandle (summary);
    }
}

// "Common" holds every user's port file: any user may create a file there and read every file, but only a
// file's creator (and the system and administrators) may change or delete it. The rights are the package's
// SDDL row, which Windows applies and Wine ignores; the test reads the descriptor Windows makes of it.
TEST_F (PackageTablesTest, CommonHasTheRightsOfASharedDataFolder)
{
    const auto rows = queryRows (package, "SELECT `LockObject`, `Table`, `SDDLText`, `Condition` FROM "
                                          "`MsiLockPermissionsEx`");
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (rows[0].joinIntoString ("|"), "CommonFolder|CreateFolder|" + rows[0][2] + "|");

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE (ConvertStringSecurityDescriptorToSecurityDescriptorW (rows[0][2].toWideCharPointer(), SDDL_REVISION_1,
                                                                       &descriptor, nullptr))
        << rows[0][2];
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl (descriptor, &control, &revision);
    EXPECT_NE (control & SE_DACL_PROTECTED, 0) << "the folder must not take the parent's rights for users";

    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE (GetSecurityDescriptorDacl (descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE (present && dacl != nullptr);

    // What each trustee gets on the folder itself, and what a file created in it inherits.
    std::map<juce::String, DWORD> onFolder, onFiles;

    for (DWORD index = 0; index < dacl->AceCount; ++index)
    {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE (GetAce (dacl, index, reinterpret_cast<void**> (&ace)));
        ASSERT_EQ (ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        LPWSTR sid = nullptr;
        ConvertSidToStringSidW (&ace->SidStart, &sid);
        const juce::String trustee (sid);
        LocalFree (sid);

        if ((ace->Header.AceFlags & INHERIT_ONLY_ACE) == 0)
            onFolder[trustee] |= ace->Mask;

        if ((ace->Header.AceFlags & OBJECT_INHERIT_ACE) != 0)
            onFiles[trustee] |= ace->Mask;
    }

    LocalFree (descriptor);

    const juce::String users = "S-1-5-32-545", creatorOwner = "S-1-3-0", system = "S-1-5-18",
                       administrators = "S-1-5-32-544";
    constexpr DWORD fullControl = FILE_ALL_ACCESS;
    constexpr DWORD changes =
        FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;

    // Users create files (FILE_ADD_FILE) and list and read, but may not delete what others made.
    EXPECT_EQ (onFolder[users] & (FILE_ADD_FILE | FILE_LIST_DIRECTORY | FILE_TRAVERSE),
               (DWORD)(FILE_ADD_FILE | FILE_LIST_DIRECTORY | FILE_TRAVERSE));
    EXPECT_EQ (onFolder[users] & (FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER), 0u);
    // Every file is readable by users, changeable only by its creator.
    EXPECT_EQ (onFiles[users] & FILE_GENERIC_READ, (DWORD)FILE_GENERIC_READ);
    EXPECT_EQ (onFiles[users] & changes, 0u) << juce::String::toHexString ((int)onFiles[users]);
    EXPECT_EQ (onFiles[creatorOwner] & fullControl, fullControl);

    for (const auto& trustee : { system, administrators })
    {
        EXPECT_EQ (onFolder[trustee] & fullControl, fullControl) << trustee;
        EXPECT_EQ (onFiles[trustee] & fullControl, fullControl) << trustee;
    }

    // Nobody else gets anything that changes files: not everyone, authenticated or interactive users.
    for (const auto& [trustee, mask] : onFiles)
    {
        if (trustee != creatorOwner && trustee != system && trustee != administrators)
        {
            EXPECT_EQ (mask & changes, 0u) << trustee;
        }
    }
}

// Windows Installer replaces a versioned file by its version: each program's File row carries the version
// and language of the program's own version record (the packaged files are stripped copies of the build's).
TEST_F (PackageTablesTest, EachProgramCarriesTheVersionOfItsVersionRecord)
{
    const auto rows = queryRows (package, "SELECT `FileName`, `Version`, `Language` FROM `File`");
    int programs = 0;

    for (const auto& row : rows)
    {
        const auto name = row[0].fromLastOccurrenceOf ("|", false, false);

        if (! name.endsWithIgnoreCase (".exe") && ! name.endsWithIgnoreCase (".dll"))
        {
            // Data files (the browsers' host manifests) have no version record and stay unversioned.
            EXPECT_EQ (row[1], "") << name;
            continue;
        }

        ++programs;
        const auto [version, language] = versionRecord (BrowserRun::buildFolder().getChildFile (name));
        ASSERT_TRUE (version.isNotEmpty()) << name;
        EXPECT_EQ (row[1], version) << name;
        EXPECT_EQ (row[2], language) << name;
    }

    EXPECT_EQ (programs, 4) << "the library, the proxy, the runtime and the native messaging host";
}

// An upgrade keeps the features that were installed and removes only earlier packages: the one upgrade row
// finds this upgrade code's packages up to this version (the fourth field is DetectNewerProduct's) and
// migrates their feature states, and MigrateFeatureStates runs once the features are costed and before the
// earlier package goes. Wine's msiexec has no MigrateFeatureStates (it reports it unhandled and drops the
// optional feature), so the package's tables are what can be checked here.
TEST_F (PackageTablesTest, AnUpgradeMigratesFeatureStatesAndRemovesOnlyEarlierPackages)
{
    for (const auto& [file, version] : { std::pair<juce::File, juce::String> (package, HY_PACKAGE_VERSION),
                                         std::pair<juce::File, juce::String> (olderPackage, {}) })
    {
        SCOPED_TRACE (file.getFileName().toStdString());
        const auto upgradeCode =
            queryPackage (file, "SELECT `Value` FROM `Property` WHERE `Property`='UpgradeCode'").joinIntoString ("");
        const auto productVersion =
            queryPackage (file, "SELECT `Value` FROM `Property` WHERE `Property`='ProductVersion'").joinIntoString ("");
        EXPECT_TRUE (version.isEmpty() || productVersion == version);

        const auto rows = queryRows (file, "SELECT `UpgradeCode`, `VersionMin`, `VersionMax`, `Language`, "
                                           "`Attributes`, `Remove`, `ActionProperty` FROM `Upgrade`");
        ASSERT_EQ (rows.size(), 1u);
        // The Upgrade table's attribute bits (msidbUpgradeAttributes...).
        constexpr int migrateFeatures = 1, versionMinInclusive = 256, versionMaxInclusive = 512;
        const auto attributes = rows[0][4].getIntValue();
        EXPECT_EQ (rows[0][0], upgradeCode);
        EXPECT_EQ (rows[0][1], "0.0.0");
        EXPECT_EQ (rows[0][2], productVersion); // bounded: no package above this version is removed
        EXPECT_EQ (rows[0][6], "OLDERVERSIONFOUND");
        EXPECT_EQ (attributes, migrateFeatures | versionMinInclusive | versionMaxInclusive)
            << "only-detect, and exclusive bounds, would leave an earlier 2.0.0.x installed beside this one";
        EXPECT_TRUE (queryPackage (file, "SELECT `Value` FROM `Property` WHERE `Property`='SecureCustomProperties'")
                         .joinIntoString ("")
                         .contains ("OLDERVERSIONFOUND"));

        std::map<juce::String, int> sequence;

        for (const auto& row : queryRows (file, "SELECT `Action`, `Sequence` FROM `InstallExecuteSequence`"))
            sequence[row[0]] = row[1].getIntValue();

        for (const auto* action : { "FindRelatedProducts", "DetectNewerProduct", "LaunchConditions", "CostFinalize",
                                    "MigrateFeatureStates", "InstallValidate", "RemoveExistingProducts" })
            EXPECT_GT (sequence[action], 0) << action;

        EXPECT_LT (sequence["FindRelatedProducts"], sequence["DetectNewerProduct"]);
        EXPECT_LT (sequence["DetectNewerProduct"], sequence["LaunchConditions"]);
        EXPECT_LT (sequence["CostFinalize"], sequence["MigrateFeatureStates"]);
        EXPECT_LT (sequence["MigrateFeatureStates"], sequence["RemoveExistingProducts"]);
        EXPECT_LT (sequence["InstallValidate"], sequence["RemoveExistingProducts"]);
    }
}

// 2.0.0.446 over 2.0.0.447: Windows Installer's upgrade search sees the same 2.0.0 in both and would remove the
// newer one; the package compares the fourth field too and refuses, with a message that says why. (Wine's
// msiexec writes a failed launch condition's message neither to the log nor anywhere in a quiet install, so the
// message is formatted here by Windows Installer's own formatter, with the value the package's action found.)
TEST_F (InstallerTest, ADowngradeIsRefusedWithAClearMessage)
{
    ASSERT_EQ (msiexec ("/i", package), 0);

    const auto log = juce::File::createTempFile (".log");
    EXPECT_EQ (msiexec ("/i", olderPackage, { "/l*v", log.getFullPathName() }), (int)ERROR_INSTALL_FAILURE);
    const auto text = log.loadFileAsString();
    log.deleteFile();
    EXPECT_TRUE (text.contains ("NEWERPRODUCTVERSION = " HY_PACKAGE_VERSION)) << text.getLastCharacters (3000);

    const auto products = installedProducts (package);
    ASSERT_EQ (products.size(), 1) << products.joinIntoString (", ");
    EXPECT_TRUE (products[0].endsWith (" " HY_PACKAGE_VERSION)) << products[0];
    EXPECT_TRUE (pluginFolder().getChildFile ("npHalcyraVideoCalling.dll").existsAsFile());

    const auto conditions = queryRows (olderPackage, "SELECT `Condition`, `Description` FROM `LaunchCondition`");
    ASSERT_EQ (conditions.size(), 1u);
    EXPECT_EQ (conditions[0][0], "Installed OR NOT NEWERPRODUCTVERSION");

    MSIHANDLE older = 0;
    ASSERT_EQ (MsiOpenPackageW (olderPackage.getFullPathName().toWideCharPointer(), &older), (UINT)ERROR_SUCCESS);
    MsiSetPropertyW (older, L"NEWERPRODUCTVERSION", L"" HY_PACKAGE_VERSION);
    const auto record = MsiCreateRecord (0);
    MsiRecordSetStringW (record, 0, conditions[0][1].toWideCharPointer());
    wchar_t message[1024] = {};
    DWORD length = 1024;
    EXPECT_EQ (MsiFormatRecordW (older, record, message, &length), (UINT)ERROR_SUCCESS);
    MsiCloseHandle (record);
    MsiCloseHandle (older);
    EXPECT_EQ (juce::String (message),
               "A newer version of Halcyra Video Calling Plugin, " HY_PACKAGE_VERSION ", is already installed; this "
               "package is version " +
                   queryPackage (olderPackage, "SELECT `Value` FROM `Property` WHERE `Property`='ProductVersion'")
                       .joinIntoString ("") +
                   ". To install this version, uninstall the newer one first.");

    ASSERT_EQ (msiexec ("/x", package), 0);
    expectRegistryAsBeforeInstalling();
}

// The package closes its programs before it removes their files: a proxy a page holds and a runtime that
// publishes its port file are gone after the uninstall, and so is every file and folder of the package.
TEST_F (InstallerTest, UninstallingWhileTheProgramsRunLeavesNothing)
{
    ASSERT_EQ (msiexec ("/i", package, { "ADDLOCAL=ALL" }), 0);

    // The runtime as the plug-in starts it (logging token, shared-memory key): it publishes its port file.
    juce::ChildProcess runtime;
    ASSERT_TRUE (
        runtime.start (juce::StringArray { pluginFolder().getChildFile ("HalcyraVideoCalling.exe").getFullPathName(),
                                           "installer-test", "4711" },
                       0));
    const struct EndsWithTheTest
    {
        juce::ChildProcess& process;
        ~EndsWithTheTest()
        {
            if (process.isRunning())
                process.kill();
        }
    } runtimeEnds { runtime };
    const auto portFile = productFolder().getChildFile ("Common").getChildFile ("port");

    for (int i = 0; i < 200 && ! portFile.existsAsFile(); ++i)
        juce::Thread::sleep (50);

    EXPECT_TRUE (portFile.existsAsFile());

    const HeldProxy proxy;
    ASSERT_EQ (proxy.result, S_OK);
    EXPECT_EQ (processesNamed ("HalcyraVideoCallingProxy.exe"), 1);
    EXPECT_EQ (processesNamed ("HalcyraVideoCalling.exe"), 1);

    EXPECT_EQ (msiexec ("/x", package), 0);

    EXPECT_TRUE (runtime.waitForProcessToFinish (5000));
    EXPECT_EQ (processesNamed ("HalcyraVideoCallingProxy.exe"), 0);
    EXPECT_EQ (processesNamed ("HalcyraVideoCalling.exe"), 0);
    EXPECT_FALSE (productFolder().exists()) << filesBelow (productFolder()).joinIntoString (", ");
    expectRegistryAsBeforeInstalling();
}
// The programs are closed twice: by an immediate action before InstallValidate (what Wine's msiexec runs, and
// what the files-in-use check and the removal of an earlier package need), and by a deferred action as the
// system inside the installation script before RemoveFiles, which may end other users' copies too. Wine runs
// deferred actions only at InstallFinalize, so that half is checked in the tables.
TEST_F (PackageTablesTest, ThePackageClosesItsProgramsAsTheUserAndAsTheSystem)
{
    std::map<juce::String, juce::StringArray> actions;

    for (const auto& row : queryRows (package, "SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction`"))
        actions[row[0]] = row;

    std::map<juce::String, int> sequence;
    std::map<juce::String, juce::String> condition;

    for (const auto& row :
         queryRows (package, "SELECT `Action`, `Condition`, `Sequence` FROM `InstallExecuteSequence`"))
    {
        sequence[row[0]] = row[2].getIntValue();
        condition[row[0]] = row[1];
    }

    // CustomAction types: 1 a function of a library in the Binary table, 51 a property set; 64 continue on
    // failure, 1024 deferred, 2048 without impersonation (as the system when deferred).
    const auto type = [&] (const char* action) { return actions[action][1].getIntValue(); };
    EXPECT_EQ (type ("CloseInstalledPrograms") & 0x3f, 1);
    EXPECT_EQ (type ("CloseInstalledPrograms") & 1024, 0);
    EXPECT_EQ (type ("CloseInstalledProgramsAsSystem") & (0x3f | 1024 | 2048), 1 | 1024 | 2048);
    EXPECT_EQ (type ("SetCloseInstalledProgramsAsSystem") & 0x3f, 51);
    EXPECT_EQ (actions["SetCloseInstalledProgramsAsSystem"][2], "CloseInstalledProgramsAsSystem");
    EXPECT_EQ (actions["SetCloseInstalledProgramsAsSystem"][3], "[INSTALLFOLDER]|[HY_CLOSE_PROGRAMS]");

    for (const auto* action : { "CloseInstalledPrograms", "CloseInstalledProgramsAsSystem" })
    {
        EXPECT_EQ (actions[action][2], "PackageActions") << action;
        EXPECT_EQ (actions[action][3], "CloseInstalledPrograms") << action;
        EXPECT_NE (type (action) & 64, 0) << action << ": a program that cannot be closed must not stop an uninstall";
    }

    EXPECT_LT (sequence["CostFinalize"], sequence["CloseInstalledPrograms"]);
    EXPECT_LT (sequence["CloseInstalledPrograms"], sequence["InstallValidate"]);
    EXPECT_EQ (condition["CloseInstalledPrograms"], "Installed OR OLDERVERSIONFOUND");
    EXPECT_LT (sequence["InstallInitialize"], sequence["SetCloseInstalledProgramsAsSystem"]);
    EXPECT_LT (sequence["SetCloseInstalledProgramsAsSystem"], sequence["CloseInstalledProgramsAsSystem"]);
    EXPECT_LT (sequence["CloseInstalledProgramsAsSystem"], sequence["RemoveFiles"]);
    EXPECT_EQ (condition["CloseInstalledProgramsAsSystem"], "Installed");

    // Every program the package installs that can run is on the list.
    const auto programs = queryPackage (package, "SELECT `Value` FROM `Property` WHERE `Property`='HY_CLOSE_PROGRAMS'")
                              .joinIntoString ("");
    juce::StringArray listed;
    listed.addTokens (programs, ";", {});

    for (const auto& row : queryRows (package, "SELECT `FileName` FROM `File`"))
    {
        const auto name = row[0].fromLastOccurrenceOf ("|", false, false);

        if (name.endsWithIgnoreCase (".exe"))
        {
            EXPECT_TRUE (listed.contains (name)) << name << " is not in HY_CLOSE_PROGRAMS: " << programs;
        }
    }
}
} // namespace
