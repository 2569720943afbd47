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

#include <gtest/gtest.h>

namespace
{
const juce::String mozillaKey = "Software\\MozillaPlugins\\@velmo.com/HalcyraVideoCalling";
const juce::String controlClsidKey = "CLSID\\{B3CFCDE6-51A5-4EB3-A8E0-709694433D11}";

/** The classes, without Windows Installer's own records of what it installed ("Installer"). */
RegistrySnapshot classes()
{
    return RegistrySnapshot::take (HKEY_CLASSES_ROOT, {}, { "Installer" });
}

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

class InstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (package.existsAsFile()) << package.getFullPathName();
        ASSERT_TRUE (olderPackage.existsAsFile()) << olderPackage.getFullPathName();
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
        EXPECT_TRUE (installedProducts (package).isEmpty()) << installedProducts (package).joinIntoString (", ");
    }

    const juce::File package { packageFile (HY_PACKAGE_NAME) }, olderPackage { packageFile (HY_OLDER_PACKAGE_NAME) };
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

    EXPECT_EQ (queryPackage (package, "SELECT `SDDL` FROM `MsiLockPermissionsEx` WHERE `LockObject`='CommonFolder'")
                   .joinIntoString (", "),
               "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)");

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
    EXPECT_EQ (classes().changesSince (installed).joinIntoString ("\n"), "");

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

    ASSERT_EQ (msiexec ("/i", package), 0);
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
} // namespace
