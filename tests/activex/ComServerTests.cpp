/*  The COM server: the class object and its refusals, the unloading counts, and the registry content
    that registration writes and unregistration removes. Registration runs in the real library
    (loaded from beside the tests), in this test run's private Wine prefix, and every test leaves the
    registry as it found it.
*/

#include "support/ChildOutput.h"
#include "ComSupport.h"

#include "win/activex/ComRegistration.h"
#include "win/activex/JuceActiveXObjectFactory.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <map>
#include <olectl.h>

namespace
{
// The same GUID as the text in clsidKey, in binary form: the last two groups of the text, A8E0 and
// 709694433D11, are the eight bytes of the array. expectedRows, the reg.exe query and the names
// test spell it out too, so a new class id has to be changed in each of these places together.
const CLSID controlClsid = { 0xB3CFCDE6, 0x51A5, 0x4EB3, { 0xA8, 0xE0, 0x70, 0x96, 0x94, 0x43, 0x3D, 0x11 } };
constexpr const wchar_t* clsidKey = L"CLSID\\{B3CFCDE6-51A5-4EB3-A8E0-709694433D11}";
constexpr const wchar_t* progId = L"VelmoLimited.HalcyraVideoCallingPlugin.1";
constexpr const wchar_t* versionIndependentProgId = L"VelmoLimited.HalcyraVideoCallingPlugin";

/** Every key and value under a key of HKEY_CLASSES_ROOT: "sub\key|value name" -> data. */
void snapshot (HKEY parent, const std::wstring& path, std::map<std::wstring, std::wstring>& into)
{
    HKEY key = nullptr;

    // A key that does not exist adds nothing to the map. That is what lets the tests read an empty
    // map as "nothing is registered".
    if (RegOpenKeyExW (parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;

    // The key itself gets an entry ending in a backslash, so a key without values still shows in a
    // comparison. For a key "A" with a subkey "B" the map holds "A\" and "A\B\".
    into[path + L"\\"] = L"(key)";

    for (DWORD i = 0;; ++i)
    {
        wchar_t name[256];
        DWORD nameLength = 256, type = 0;
        BYTE data[2048] = {};
        // RegEnumValueW overwrites both lengths with what it found, so they are set afresh for
        // each value. One wchar_t of the zeroed buffer is held back (2048 - 2 = 2046 bytes), so
        // data stored without a terminating zero still ends in one when it is read as a string.
        DWORD dataLength = sizeof (data) - sizeof (wchar_t);

        if (RegEnumValueW (key, i, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS)
            break;

        // A default value has an empty name, so its entry ends in "|". Data of another type gets a
        // prefix, so it cannot compare equal to a REG_SZ with the same characters.
        into[path + L"|" + name] = (type == REG_SZ ? L"" : L"(not REG_SZ) ") + std::wstring ((const wchar_t*)data);
    }

    for (DWORD i = 0;; ++i)
    {
        wchar_t name[256];
        // In and out: the call replaces the buffer size with the length of the name, so the full
        // 256 has to be restored before each subkey.
        DWORD nameLength = 256;

        if (RegEnumKeyExW (key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;

        // The recursion opens the subkey again by its full path from the parent handle, not
        // relative to key. The paths in the map therefore stay complete from the root, and keys of
        // the three trees cannot collide.
        snapshot (parent, path + L"\\" + name, into);
    }

    RegCloseKey (key);
}

// Reads the three trees that registration writes into one map. The map is sorted and held by
// value, so two readings can be compared with ==, whatever order the registry enumerates in.
std::map<std::wstring, std::wstring> registryContent()
{
    std::map<std::wstring, std::wstring> content;

    for (const auto* key : { clsidKey, progId, versionIndependentProgId })
        snapshot (HKEY_CLASSES_ROOT, key, content);

    return content;
}

bool keyExists (const std::wstring& path)
{
    HKEY key = nullptr;

    if (RegOpenKeyExW (HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;

    RegCloseKey (key);
    return true;
}

/** The real library, loaded for its registration entry points. */
class RegistrationTest : public ::testing::Test
{
protected:
    // A failed ASSERT here skips the test body, but gtest still runs TearDown. That is why the
    // members start as null and TearDown checks them.
    void SetUp() override
    {
        const auto file = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                              .getSiblingFile ("npHalcyraVideoCalling.dll");
        library = LoadLibraryW (file.getFullPathName().toWideCharPointer());
        ASSERT_NE (library, nullptr) << file.getFullPathName();

        // The path is asked from the loaded module instead of being taken from the file above,
        // because expectedRows compares it character by character with what the library wrote
        // about itself.
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW (library, path, MAX_PATH);
        libraryPath = path;
        registerServer = entry ("DllRegisterServer");
        unregisterServer = entry ("DllUnregisterServer");
        ASSERT_NE (registerServer, nullptr);
        ASSERT_NE (unregisterServer, nullptr);
        // Clears what an interrupted earlier run may have left. The result is ignored, since there
        // may be nothing to remove; the assertion after it is what guarantees an empty start, so
        // that whatever a test finds later was written by that test.
        unregisterServer();
        ASSERT_TRUE (registryContent().empty());
    }

    void TearDown() override
    {
        // The entry points lie inside the library, so unregistering has to come before
        // FreeLibrary. It runs even when a test has already unregistered, so a test that stops
        // half-way leaves no keys behind.
        if (unregisterServer != nullptr)
            unregisterServer();

        if (library != nullptr)
            FreeLibrary (library);
    }

    using Entry = HRESULT (STDAPICALLTYPE*)();

    Entry entry (const char* name)
    {
        // The step through void* avoids a direct cast between unlike function pointer types, which
        // some compilers warn about. A missing export gives null, which SetUp asserts against.
        return reinterpret_cast<Entry> (reinterpret_cast<void*> (GetProcAddress (library, name)));
    }

    HMODULE library = nullptr;
    std::wstring libraryPath;
    // Both point into library and are valid only while it is loaded.
    Entry registerServer = nullptr, unregisterServer = nullptr;
};

struct ExpectedRow
{
    // The key is relative to HKEY_CLASSES_ROOT, and an empty valueName stands for the key's
    // default value.
    std::wstring key, valueName, value;
};

// Builds the content that registration must produce, with the library's own path in the two rows
// that name the file. The order of the rows has no meaning, as each is read on its own, but their
// number does: the test that uses them also expects exactly 18 values in the registry, so a new
// row needs that figure raised.
std::vector<ExpectedRow> expectedRows (const std::wstring& libraryPath)
{
    const std::wstring k = clsidKey;
    const std::wstring clsidText = L"{B3CFCDE6-51A5-4EB3-A8E0-709694433D11}";
    const std::wstring product = L"Halcyra Video Calling Plugin";

    return {
        { progId, L"", product },
        { std::wstring (progId) + L"\\CLSID", L"", clsidText },
        { versionIndependentProgId, L"", product },
        { std::wstring (versionIndependentProgId) + L"\\CLSID", L"", clsidText },
        { std::wstring (versionIndependentProgId) + L"\\CurVer", L"", progId },
        { k, L"", product },
        { k + L"\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}", L"", L"" },
        { k + L"\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}", L"", L"" },
        { k + L"\\ProgID", L"", progId },
        { k + L"\\VersionIndependentProgID", L"", versionIndependentProgId },
        { k + L"\\Programmable", L"", L"" },
        { k + L"\\InProcServer32", L"", libraryPath },
        { k + L"\\InProcServer32", L"ThreadingModel", L"Apartment" },
        { k + L"\\Control", L"", L"" },
        { k + L"\\Insertable", L"", L"" },
        { k + L"\\ToolboxBitmap32", L"", libraryPath + L", 101" },
        { k + L"\\TypeLib", L"", L"" },
        { k + L"\\Version", L"", L"2.0.0.447" },
    };
}

// Runs Wine's reg.exe and returns what it printed, reading for at most 30 seconds. If the program
// cannot be started the result is an empty string, so the callers' contains checks fail instead of
// passing by accident.
juce::String runReg (const juce::StringArray& arguments)
{
    juce::ChildProcess reg;
    juce::StringArray command { "reg.exe" };
    command.addArray (arguments);

    if (! reg.start (command))
        return {};

    juce::String output;
    readOutputUntilEnded (reg, output, 30000);
    return output;
}
} // namespace

TEST (ComServer, TheClassObjectIsAFactoryForTheControlClassOnly)
{
    ComPtr<IClassFactory> factory;
    ASSERT_EQ (DllGetClassObject (controlClsid, IID_IClassFactory, factory.outVoid()), S_OK);
    EXPECT_EQ (factory->AddRef(), 2u); // it came with one reference
    factory->Release();

    // The pointer starts as a non-null dummy, so the check for nullptr proves that the refusal
    // itself cleared it. The same trick is used for the other refusals below and in the next test.
    void* out = reinterpret_cast<void*> (1);
    // Asking the right class for an interface the factory does not offer gives the same code as an
    // unknown class, not E_NOINTERFACE.
    EXPECT_EQ (DllGetClassObject (controlClsid, IID_IDispatch, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ (out, nullptr);

    out = reinterpret_cast<void*> (1);
    // IID_IDispatch serves here just as a GUID that is not the control's class id.
    EXPECT_EQ (DllGetClassObject (IID_IDispatch, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ (out, nullptr);
    EXPECT_EQ (DllGetClassObject (controlClsid, IID_IClassFactory, nullptr), E_POINTER);
}

TEST (ComServer, CreateInstanceRefusesAggregationAndUnknownInterfaces)
{
    ComPtr<IClassFactory> factory;
    ASSERT_EQ (DllGetClassObject (controlClsid, IID_IClassFactory, factory.outVoid()), S_OK);
    // Starts with one reference, held by the test. The last line of the test expects Release to
    // give 0, which shows that the refused calls kept no reference to the outer object.
    auto* outer = new ScriptObject();

    void* out = reinterpret_cast<void*> (1);
    EXPECT_EQ (factory->CreateInstance (outer, IID_IDispatch, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ (out, nullptr);

    out = reinterpret_cast<void*> (1);
    // Without an outer object the factory gets as far as the interface question, so the answer is
    // E_NOINTERFACE and not CLASS_E_NOAGGREGATION.
    EXPECT_EQ (factory->CreateInstance (nullptr, IID_IOleObject, &out), E_NOINTERFACE);
    EXPECT_EQ (out, nullptr);
    EXPECT_EQ (factory->CreateInstance (nullptr, IID_IDispatch, nullptr), E_POINTER);

    // Not even with IID_IUnknown, the one aggregation asks for: the control cannot be aggregated.
    out = reinterpret_cast<void*> (1);
    EXPECT_EQ (factory->CreateInstance (outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ (out, nullptr);
    EXPECT_EQ (outer->Release(), 0u);
}

TEST (ComServer, CanUnloadOnlyWithoutLiveObjectsAndLocks)
{
    // The counts belong to the whole process, so this also demands that the tests run before this
    // one left no live object and no lock.
    ASSERT_EQ (DllCanUnloadNow(), S_OK);

    ComPtr<IClassFactory> factory;
    ASSERT_EQ (DllGetClassObject (controlClsid, IID_IClassFactory, factory.outVoid()), S_OK);
    // The factory counts as a live object as well, before it has created anything.
    EXPECT_EQ (DllCanUnloadNow(), S_FALSE);

    ComPtr<IDispatch> control;
    ASSERT_EQ (factory->CreateInstance (nullptr, IID_IDispatch, control.outVoid()), S_OK);
    // With the factory gone, the control is the one object that can still hold the server.
    factory.reset();
    EXPECT_EQ (DllCanUnloadNow(), S_FALSE); // the control lives

    control.reset();
    EXPECT_EQ (DllCanUnloadNow(), S_OK);

    ASSERT_EQ (DllGetClassObject (controlClsid, IID_IClassFactory, factory.outVoid()), S_OK);
    // The lock has to outlast the factory it was taken through: the factory is released next and
    // the server must still refuse to unload.
    EXPECT_EQ (factory->LockServer (TRUE), S_OK);
    factory.reset();
    EXPECT_EQ (DllCanUnloadNow(), S_FALSE); // locked
    ComPtr<IClassFactory> again;
    ASSERT_EQ (DllGetClassObject (controlClsid, IID_IClassFactory, again.outVoid()), S_OK);
    // Unlocking through a second factory works because the lock count belongs to the server and
    // not to one factory object.
    EXPECT_EQ (again->LockServer (FALSE), S_OK);
    again.reset();
    EXPECT_EQ (DllCanUnloadNow(), S_OK);
}

TEST_F (RegistrationTest, WritesTheEighteenValuesThatReadBackRowByRow)
{
    ASSERT_EQ (registerServer(), S_OK);

    for (const auto& row : expectedRows (libraryPath))
    {
        SCOPED_TRACE (juce::String (row.key.c_str()) + " | " + juce::String (row.valueName.c_str()));
        wchar_t data[1024] = {};
        // The size goes in as bytes and comes back as the length read, so it is set again for each
        // row. As in snapshot, the last wchar_t stays zero.
        DWORD bytes = sizeof (data) - sizeof (wchar_t), type = 0;

        // RRF_RT_ANY lets a value of any type through, so that a wrong type shows up in the
        // comparison below and not as a failed read. A row with empty text still needs its value
        // to exist: an unset default value makes this call fail.
        ASSERT_EQ (RegGetValueW (HKEY_CLASSES_ROOT, row.key.c_str(),
                                 row.valueName.empty() ? nullptr : row.valueName.c_str(), RRF_RT_ANY, &type, data,
                                 &bytes),
                   ERROR_SUCCESS);
        EXPECT_EQ (type, (DWORD)REG_SZ);
        EXPECT_EQ (std::wstring (data), row.value);
    }

    // 18 values, and the keys that hold them (the categories' parent has no value of its own).
    auto content = registryContent();
    // Entries for values contain "|", entries for keys end in a backslash. The loop above proved
    // that the 18 expected values exist; this count proves that there are no others.
    size_t values = 0;

    for (const auto& entry : content)
        values += entry.first.find (L'|') != std::wstring::npos ? 1 : 0;

    EXPECT_EQ (values, 18u);
}

TEST_F (RegistrationTest, WinesRegToolSeesTheServerPathAndThreadingModel)
{
    ASSERT_EQ (registerServer(), S_OK);

    // Read by a separate process, so the values have to be in the registry itself and not just
    // visible through this process's handles.
    const auto server = runReg ({ "query", "HKCR\\CLSID\\{B3CFCDE6-51A5-4EB3-A8E0-709694433D11}\\InProcServer32" });
    EXPECT_TRUE (server.contains ("ThreadingModel")) << server;
    EXPECT_TRUE (server.contains ("Apartment")) << server;
    EXPECT_TRUE (server.contains (juce::String (libraryPath.c_str()))) << server;

    const auto curVer = runReg ({ "query", "HKCR\\VelmoLimited.HalcyraVideoCallingPlugin\\CurVer" });
    EXPECT_TRUE (curVer.contains ("VelmoLimited.HalcyraVideoCallingPlugin.1")) << curVer;
}

TEST_F (RegistrationTest, RegisteringTwiceGivesTheSameContent)
{
    ASSERT_EQ (registerServer(), S_OK);
    // A copy by value, taken before the second registration changes anything.
    const auto once = registryContent();
    ASSERT_EQ (registerServer(), S_OK);
    EXPECT_EQ (registryContent(), once);
}

TEST_F (RegistrationTest, UnregistrationRemovesEveryKeyRegistrationWrote)
{
    ASSERT_EQ (registerServer(), S_OK);
    ASSERT_FALSE (registryContent().empty());

    EXPECT_EQ (unregisterServer(), S_OK);
    EXPECT_TRUE (registryContent().empty());
    EXPECT_TRUE (keyExists (L"CLSID")); // the class table itself stays
}

TEST_F (RegistrationTest, UnregistrationLeavesKeysOtherSoftwareAddedAndTheirParents)
{
    ASSERT_EQ (registerServer(), S_OK);
    // A category key that registration does not write, placed under a parent that it does.
    const std::wstring foreign =
        std::wstring (clsidKey) + L"\\Implemented Categories\\{40FC6ED4-2438-11CF-A3DB-080036F12502}";
    HKEY key = nullptr;
    ASSERT_EQ (RegCreateKeyExW (HKEY_CLASSES_ROOT, foreign.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
               ERROR_SUCCESS);
    RegCloseKey (key);

    // Keys left behind for the sake of others do not count as a failure.
    EXPECT_EQ (unregisterServer(), S_OK);
    auto left = registryContent();
    // Only key entries remain, and no entry with "|": the library's own values are gone even from
    // the class key, which stays because the foreign key lies below it.
    std::map<std::wstring, std::wstring> expected {
        { std::wstring (clsidKey) + L"\\", L"(key)" },
        { std::wstring (clsidKey) + L"\\Implemented Categories\\", L"(key)" },
        { foreign + L"\\", L"(key)" },
    };
    EXPECT_EQ (left, expected);

    // Once the foreign key is gone, a second unregistration can take the parents it had to leave.
    // It also shows that unregistering works when the server path has already been removed.
    RegDeleteKeyW (HKEY_CLASSES_ROOT, foreign.c_str());
    unregisterServer();
    EXPECT_TRUE (registryContent().empty());
}

TEST (ComRegistrationNames, ProgIdsAreTheCompanyAndProductWords)
{
    EXPECT_EQ (ComRegistration::versionIndependentProgId(), "VelmoLimited.HalcyraVideoCallingPlugin");
    EXPECT_EQ (ComRegistration::progId(), "VelmoLimited.HalcyraVideoCallingPlugin.1");
    EXPECT_EQ (ComRegistration::clsidKeyText(), "{B3CFCDE6-51A5-4EB3-A8E0-709694433D11}");
}

TEST_F (RegistrationTest, UnregisteringAStaleCopyLeavesTheRegistrationOfTheCopyRegisteredNow)
{
    // A second copy of the library in a folder of its own, registered after this one.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("hy-second-copy");
    folder.deleteRecursively();
    ASSERT_TRUE (folder.createDirectory());
    const auto copy = folder.getChildFile ("npHalcyraVideoCalling.dll");
    ASSERT_TRUE (juce::File (juce::String (libraryPath.c_str())).copyFileTo (copy));
    auto* second = LoadLibraryW (copy.getFullPathName().toWideCharPointer());
    ASSERT_NE (second, nullptr);
    // Windows tells modules apart by their path, so the copy in its own folder gets a handle, and
    // a library path, of its own. With a single shared module the rest of the test would prove
    // nothing.
    ASSERT_NE (second, library);
    auto secondEntry = [second] (const char* name)
    { return reinterpret_cast<Entry> (reinterpret_cast<void*> (GetProcAddress (second, name))); };

    ASSERT_EQ (registerServer(), S_OK);
    // The order matters: registering second puts the copy's path into InProcServer32 and makes the
    // first library the stale one.
    ASSERT_EQ (secondEntry ("DllRegisterServer")(), S_OK);
    const auto registeredNow = registryContent();
    juce::String server;
    ASSERT_TRUE (ComRegistration::readDefaultValue (juce::String (clsidKey) + "\\InProcServer32", server));
    EXPECT_EQ (juce::File (server), copy);

    // Unregistration has to find out whether the registered path is its own before it removes
    // anything. It reports success either way.
    EXPECT_EQ (unregisterServer(), S_OK); // the stale copy: nothing of it is registered
    EXPECT_EQ (registryContent(), registeredNow);

    EXPECT_EQ (secondEntry ("DllUnregisterServer")(), S_OK);
    EXPECT_TRUE (registryContent().empty());
    // Windows does not let the file of a loaded library be deleted, so the copy is freed before
    // its folder is removed.
    FreeLibrary (second);
    folder.deleteRecursively();
}
