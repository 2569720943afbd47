// npHalcyraVideoCalling.dll as a browser sees it: loaded with LoadLibraryW from beside this program, its export
// table and version record read back, and its NPAPI entry points driven with a browser table and a real window.

#include "support/NPAPITestBrowser.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <set>
#include <string>

namespace
{
// Checks the plug-in library in two ways. The PluginLibraryFile tests look at the file itself,
// reading its exports from an image whose code does not run and its version record from disk. The
// PluginLibraryTest tests share one loaded module, and SetUp has the library fill a new function
// table and accept a new test browser before each of them. From there a test calls the library
// only through that table and its three exported functions, and reads the outcome from return
// codes, child windows, reference counts and the browser's own counters.
juce::File libraryFile()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile)
        .getSiblingFile ("npHalcyraVideoCalling.dll");
}

/** The names in a loaded module's export table. */
std::set<std::string> exportedNames (HMODULE module)
{
    // A module handle is the address at which the image is mapped, so every relative address in
    // its headers becomes a pointer by adding it to this base.
    auto* base = reinterpret_cast<const unsigned char*> (module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*> (base);
    // The 32-bit header layout is assumed: in a 64-bit image the data directories lie at another
    // offset, and this would read the wrong fields.
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*> (base + dos->e_lfanew);
    const auto& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];

    std::set<std::string> names;

    // An image without exports has a zero address here; going on would read the DOS header as an
    // export directory.
    if (entry.VirtualAddress == 0)
        return names;

    auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*> (base + entry.VirtualAddress);
    auto* nameRvas = reinterpret_cast<const DWORD*> (base + directory->AddressOfNames);

    for (DWORD i = 0; i < directory->NumberOfNames; ++i)
        names.insert (reinterpret_cast<const char*> (base + nameRvas[i]));

    // The set holds names only, so a function exported by ordinal alone would go unseen. It still
    // takes a slot in the function table, which makes the two counts differ.
    EXPECT_EQ (directory->NumberOfFunctions, directory->NumberOfNames) << "exports without a name";
    return names;
}

using GetEntryPoints = NPError (__stdcall*) (NPPluginFuncs*);
using Initialize = NPError (__stdcall*) (NPNetscapeFuncs*);
using Shutdown = NPError (__stdcall*)();

/** The library loaded once for all tests of this program, as a browser keeps it. */
class PluginLibraryTest : public ::testing::Test
{
protected:
    // A failed load is not reported here: the handle stays null and SetUp fails each test with the
    // path that was tried.
    static void SetUpTestSuite()
    {
        module = LoadLibraryW (libraryFile().getFullPathName().toWideCharPointer());
    }

    // The library goes as a browser unloads it, after its instances: its detach shuts its GUI runtime down and
    // must come back (it runs under the loader lock).
    static void TearDownTestSuite()
    {
        if (module == nullptr)
            return;

        EXPECT_TRUE (FreeLibrary (module));
        // GetModuleHandleW takes no reference of its own, so a handle here means that something
        // other than this suite's single load still holds the library.
        EXPECT_EQ (GetModuleHandleW (L"npHalcyraVideoCalling.dll"), nullptr) << "the library stayed loaded";
        module = nullptr;
    }

    // A failed assertion here keeps the test body from running, so the tests can use the table and
    // the three functions without checking them again. The library is initialized anew for each
    // test while it stays loaded, mostly without a shutdown in between, and has to accept that.
    void SetUp() override
    {
        ASSERT_NE (module, nullptr) << libraryFile().getFullPathName();
        // The lookup is by exact name. A 32-bit __stdcall function exported with its decoration
        // would be _NP_GetEntryPoints@4 and would not be found.
        getEntryPoints = reinterpret_cast<GetEntryPoints> (GetProcAddress (module, "NP_GetEntryPoints"));
        initialize = reinterpret_cast<Initialize> (GetProcAddress (module, "NP_Initialize"));
        shutdown = reinterpret_cast<Shutdown> (GetProcAddress (module, "NP_Shutdown"));
        ASSERT_TRUE (getEntryPoints != nullptr && initialize != nullptr && shutdown != nullptr);

        // The table goes in zeroed, so its size field is 0, which the library takes as a caller
        // that states no size.
        ASSERT_EQ (getEntryPoints (&plugin), NPERR_NO_ERROR);
        ASSERT_EQ (initialize (&browser.table), NPERR_NO_ERROR);
    }

    static inline HMODULE module = nullptr;
    GetEntryPoints getEntryPoints = nullptr;
    Initialize initialize = nullptr;
    Shutdown shutdown = nullptr;
    NPPluginFuncs plugin {};
    NPAPITestBrowser browser;
};

/** A real top-level window standing in for the browser's plug-in window. */
struct BrowserWindow
{
    // STATIC is a system class, so no class has to be registered. The window is never shown, and
    // the width and height are those of the whole window with its frame, not of its client area.
    BrowserWindow (int width, int height)
    {
        handle = CreateWindowExW (0, L"STATIC", L"browser", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, width, height,
                                  nullptr, nullptr, GetModuleHandleW (nullptr), nullptr);
    }

    ~BrowserWindow()
    {
        // The window may already be gone, or may never have been made; IsWindow answers false for
        // both, a null handle included.
        if (IsWindow (handle))
            DestroyWindow (handle);
    }

    // Describes this window to the plug-in. The size is the caller's and need not match the real
    // window; position and clip rectangle stay zero.
    NPWindow record (uint32_t width, uint32_t height) const
    {
        NPWindow window {};
        window.window = handle;
        window.width = width;
        window.height = height;
        window.type = NPWindowTypeWindow;
        return window;
    }

    HWND handle = nullptr;
};

// Reads one string from the version block. The table name 040904E4 joins language 0x0409 and code
// page 0x04E4, the pair the version test also expects as the translation.
std::wstring versionString (const std::vector<unsigned char>& block, const wchar_t* name)
{
    void* value = nullptr;
    UINT length = 0;
    const auto path = std::wstring (L"\\StringFileInfo\\040904E4\\") + name;

    // The marker keeps a missing string apart from an empty one: Comments and SpecialBuild are
    // expected to be present and empty, and would fail if they were left out.
    if (! VerQueryValueW (block.data(), path.c_str(), &value, &length) || value == nullptr)
        return L"<missing>";

    // The value points into the block, so it is copied up to its terminating null and the result
    // can outlive the block.
    return std::wstring (static_cast<const wchar_t*> (value));
}
} // namespace

TEST (PluginLibraryFile, ExportsExactlyTheNPAPIAndCOMServerEntryPointsUndecorated)
{
    // With this flag the image is mapped without its DllMain being run or its imports being
    // loaded, which is enough to read the headers.
    const auto module =
        LoadLibraryExW (libraryFile().getFullPathName().toWideCharPointer(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE (module, nullptr);
    // Comparing whole sets catches an extra export as well as a missing one; a decorated name
    // would show up as both.
    EXPECT_EQ (exportedNames (module),
               (std::set<std::string> { "NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown", "DllGetClassObject",
                                        "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer" }));
    // If this reference were kept, a later LoadLibraryW would get this same mapping, whose DllMain
    // never ran, and the fixture's check that the library has gone would fail.
    FreeLibrary (module);
}

TEST (PluginLibraryFile, VersionRecordSaysWhatBrowsersRead)
{
    const auto path = libraryFile().getFullPathName();
    DWORD ignored = 0;
    const auto size = GetFileVersionInfoSizeW (path.toWideCharPointer(), &ignored);
    ASSERT_GT (size, 0u);
    std::vector<unsigned char> block (size);
    ASSERT_TRUE (GetFileVersionInfoW (path.toWideCharPointer(), 0, size, block.data()));

    // One translation, the same as the string table's name.
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE (VerQueryValueW (block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    // The length is in bytes: one translation is two 16-bit words, language first and code page
    // second. A second translation would make it 8.
    ASSERT_EQ (length, 4u);
    EXPECT_EQ (static_cast<const WORD*> (value)[0], 0x0409);
    EXPECT_EQ (static_cast<const WORD*> (value)[1], 0x04E4);

    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        { L"CompanyName", L"Velmo Limited" },
        { L"FileDescription", L"Halcyra Video Calling Plugin" },
        { L"FileVersion", L"2.0.0.447" },
        { L"ProductName", L"Halcyra Video Calling Plugin" },
        { L"ProductVersion", L"2.0.0.447" },
        { L"MIMEType", L"application/velmosdk-plugin" },
        { L"Comments", L"" },
        { L"SpecialBuild", L"" },
    };

    for (const auto& s : strings)
        EXPECT_EQ (versionString (block, s.first), std::wstring (s.second)) << juce::String (s.first);

    const auto copyright = juce::String (versionString (block, L"LegalCopyright").c_str());
    EXPECT_TRUE (copyright.contains ("Velmo Limited") && copyright.containsChar ('-')) << copyright;

    // The root path yields the fixed, binary part of the record, which is stored apart from the
    // strings and could disagree with them.
    ASSERT_TRUE (VerQueryValueW (block.data(), L"\\", &value, &length));
    ASSERT_EQ (length, sizeof (VS_FIXEDFILEINFO));
    const auto& fixed = *static_cast<const VS_FIXEDFILEINFO*> (value);
    EXPECT_EQ (fixed.dwFileVersionMS, (DWORD)MAKELONG (0, 2));
    EXPECT_EQ (fixed.dwFileVersionLS, (DWORD)MAKELONG (447, 0));
    EXPECT_EQ (fixed.dwProductVersionMS, (DWORD)MAKELONG (0, 2));
    EXPECT_EQ (fixed.dwProductVersionLS, (DWORD)MAKELONG (447, 0));
    EXPECT_EQ (fixed.dwFileType, (DWORD)VFT_DLL);
}

TEST_F (PluginLibraryTest, EntryPointTablesAreCheckedAndFilled)
{
    EXPECT_EQ (getEntryPoints (nullptr), NPERR_INVALID_FUNCTABLE_ERROR);

    NPPluginFuncs small {};
    // 40 bytes hold the two 16-bit header fields and nine 32-bit pointers, too few for the table
    // the library fills. It has to refuse without writing any entry.
    small.size = 40;
    EXPECT_EQ (getEntryPoints (&small), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ (small.newp, nullptr);

    NPPluginFuncs unsized {};
    // Any non-null pointer will do: it shows that the library clears this field itself rather than
    // leaving what the caller had there.
    unsized.javaClass = &unsized;
    ASSERT_EQ (getEntryPoints (&unsized), NPERR_NO_ERROR);
    // 60 is the 4 bytes of size and version plus fourteen 32-bit pointers: the thirteen functions
    // checked below and javaClass.
    EXPECT_EQ (unsized.size, 60);
    EXPECT_EQ (unsized.version, 19);
    EXPECT_EQ (unsized.javaClass, nullptr);
    EXPECT_TRUE (unsized.newp && unsized.destroy && unsized.setwindow && unsized.newstream && unsized.destroystream &&
                 unsized.asfile && unsized.writeready && unsized.write && unsized.print && unsized.event &&
                 unsized.urlnotify && unsized.getvalue && unsized.setvalue);

    EXPECT_EQ (initialize (nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    // The major version is the high byte, so 0x0100 is major 1, minor 0. A copy is changed so that
    // the browser's own table stays as it was.
    auto otherMajor = browser.table;
    otherMajor.version = 0x0100;
    EXPECT_EQ (initialize (&otherMajor), NPERR_INCOMPATIBLE_VERSION_ERROR);
    EXPECT_EQ (shutdown(), NPERR_NO_ERROR);
}

// Two kinds of absence are told apart: a null instance pointer, and an instance record whose pdata
// is null because NPP_New never filled it.
TEST_F (PluginLibraryTest, EntriesRefuseWhatTheBrowserLeftOut)
{
    // Zeroed, so pdata is null, as it is before NPP_New or after NPP_Destroy.
    NPP_t empty {};
    NPWindow window {};
    NPStream stream {};
    char data[4] = { 'a', 'b', 'c', 'd' };
    void* value = nullptr;
    uint16_t type = NP_NORMAL;

    struct
    {
        const char* what;
        // The entries are called while the array is being initialized, in the order listed, and
        // the loop below only compares. Most answers are NPError codes: 0 no error, 1 generic
        // error, 2 invalid instance. For WriteReady and Write they are byte counts, with -1 as a
        // failed write, so taking 4 of 4 bytes tells the browser that the data was consumed.
        int answer, expected;
    } const cases[] = {
        { "New, no instance",
          plugin.newp ("application/velmosdk-plugin", nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr), 2 },
        { "Destroy, no instance", plugin.destroy (nullptr, nullptr), 2 },
        { "Destroy, instance never made", plugin.destroy (&empty, nullptr), 0 },
        { "SetWindow, no instance", plugin.setwindow (nullptr, &window), 2 },
        { "SetWindow, instance never made", plugin.setwindow (&empty, &window), 1 },
        { "GetValue, no instance", plugin.getvalue (nullptr, NPPVpluginNameString, &value), 2 },
        { "GetValue, instance never made", plugin.getvalue (&empty, NPPVpluginNameString, &value), 1 },
        { "NewStream", plugin.newstream (&empty, nullptr, &stream, 0, &type), 0 },
        { "NewStream, no instance", plugin.newstream (nullptr, nullptr, &stream, 0, &type), 2 },
        { "DestroyStream", plugin.destroystream (&empty, &stream, NPRES_DONE), 0 },
        { "DestroyStream, no instance", plugin.destroystream (nullptr, &stream, NPRES_DONE), 2 },
        { "WriteReady", plugin.writeready (&empty, &stream), 268435455 },
        { "WriteReady, no instance", plugin.writeready (nullptr, &stream), 2 },
        { "Write without a fetch context keeps nothing", plugin.write (&empty, &stream, 0, 4, data), 4 },
        { "Write, no instance", plugin.write (nullptr, &stream, 0, 4, data), 2 },
        { "Write, negative length", plugin.write (&empty, &stream, 0, -5, data), -1 },
        { "Write, no buffer", plugin.write (&empty, &stream, 0, 4, nullptr), -1 },
        { "HandleEvent", plugin.event (&empty, nullptr), 0 },
        { "SetValue", plugin.setvalue (&empty, NPNVjavascriptEnabledBool, nullptr), 0 },
        { "SetValue, no instance", plugin.setvalue (nullptr, NPNVjavascriptEnabledBool, nullptr), 2 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.answer, c.expected) << c.what;

    EXPECT_EQ (type, NP_NORMAL) << "the stream type stays as the browser set it";
    // These four return nothing, so the test asks only that they come back when there is no
    // instance data, or no instance and no address at all.
    plugin.urlnotify (&empty, "https://example.com/", NPRES_DONE, nullptr);
    plugin.urlnotify (nullptr, nullptr, NPRES_NETWORK_ERR, nullptr);
    plugin.asfile (&empty, &stream, "file");
    plugin.print (&empty, nullptr);
}

TEST_F (PluginLibraryTest, AnInstanceLivesFromNewToDestroyInARealWindow)
{
    BrowserWindow browserWindow (400, 300);
    ASSERT_NE (browserWindow.handle, nullptr);
    browser.setPageAddress ("https://www.example.com/call.html");

    // Names and values pair up by index. L is given twice and once in lower case; the test asks
    // only that NPP_New accepts such a list.
    const char* names[] = { "type", "L", "L", "l" };
    const char* values[] = { "application/velmosdk-plugin", "token-one", "token-two", "ignored" };
    ASSERT_EQ (plugin.newp ("application/velmosdk-plugin", browser.npp(), NP_EMBED, 4, const_cast<char**> (names),
                            const_cast<char**> (values), nullptr),
               NPERR_NO_ERROR);
    ASSERT_NE (browser.instance.pdata, nullptr);

    // A null window record is refused, yet the instance has to stay usable, since the real window
    // follows.
    EXPECT_EQ (plugin.setwindow (browser.npp(), nullptr), NPERR_GENERIC_ERROR);

    auto record = browserWindow.record (300, 200);
    EXPECT_EQ (plugin.setwindow (browser.npp(), &record), NPERR_NO_ERROR);
    EXPECT_NE (GetWindow (browserWindow.handle, GW_CHILD), nullptr)
        << "the holder's window is the browser window's child";
    EXPECT_EQ (plugin.setwindow (browser.npp(), &record), NPERR_NO_ERROR) << "the same window again";

    const char* text = nullptr;
    EXPECT_EQ (plugin.getvalue (browser.npp(), NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ (text, "Halcyra Video Calling Plugin");
    EXPECT_EQ (plugin.getvalue (browser.npp(), NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_TRUE (juce::String (text).contains ("Velmo Limited"));
    EXPECT_EQ (plugin.getvalue (browser.npp(), NPPVpluginNeedsXEmbed, &text), NPERR_GENERIC_ERROR);
    // A null place for the answer is refused before any reference is handed out; otherwise the
    // count of 3 checked below would be off.
    EXPECT_EQ (plugin.getvalue (browser.npp(), NPPVpluginScriptableNPObject, nullptr), NPERR_GENERIC_ERROR);

    // The scriptable object is made once; a browser other than an old WebKit gets a reference per answer.
    NPObject* first = nullptr;
    NPObject* second = nullptr;
    ASSERT_EQ (plugin.getvalue (browser.npp(), NPPVpluginScriptableNPObject, &first), NPERR_NO_ERROR);
    ASSERT_EQ (plugin.getvalue (browser.npp(), NPPVpluginScriptableNPObject, &second), NPERR_NO_ERROR);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first, second);
    // One reference is the instance's own and one belongs to each of the two answers.
    EXPECT_EQ (first->referenceCount, 3u);

    // Before setup the object answers its first methods; heartBeat counts from 1.
    auto* c = first->_class;
    EXPECT_TRUE (c->hasMethod (first, browser.intern ("setup")));
    EXPECT_FALSE (c->hasMethod (first, browser.intern ("startCall")));
    NPVariant result {};
    ASSERT_TRUE (c->invoke (first, browser.intern ("heartBeat"), nullptr, 0, &result));
    EXPECT_EQ (NPAPITestBrowser::describe (result), "int:1");
    // A method that hasMethod denies must fail when invoked as well, as a page may call it without
    // asking first.
    EXPECT_FALSE (c->invoke (first, browser.intern ("startCall"), nullptr, 0, &result));

    // The browser gives back one answer; the instance gives back its own reference as it goes, and the page's
    // remaining one keeps the object alive.
    browser.releaseObject (second);
    // The count goes from 3 to 2 with the release above and to 1 here, as the instance gives up
    // its own.
    EXPECT_EQ (plugin.destroy (browser.npp(), nullptr), NPERR_NO_ERROR);
    EXPECT_EQ (browser.instance.pdata, nullptr);
    EXPECT_EQ (GetWindow (browserWindow.handle, GW_CHILD), nullptr) << "the holder's window went with it";
    // Nothing may be left in the browser window's user data once the instance is gone.
    EXPECT_EQ (GetWindowLongPtrW (browserWindow.handle, GWLP_USERDATA), 0);

    // A page that still holds the object after its plug-in went can call it without harm.
    EXPECT_EQ (first->referenceCount, 1u);
    // The call still succeeds but yields void instead of the next count, 2, because no instance is
    // left behind the object.
    EXPECT_TRUE (c->invoke (first, browser.intern ("heartBeat"), nullptr, 0, &result));
    EXPECT_EQ (NPAPITestBrowser::describe (result), "void");
    // This drops the last reference, so neither first nor its class table may be used afterwards.
    browser.releaseObject (first);
    browser.closeWindow();
    EXPECT_EQ (browser.liveObjects, 0);
    EXPECT_EQ (browser.liveBlocks, 0);
}

// Runs one short instance life per user agent and reads from the reference count whether the
// answer added a reference. The cases put 419 on the old side and 525 on the new one without
// fixing the exact border. Text that is no number counts as new, while -3 counts as old, so
// unreadable text is not taken for a low version. Numbers too long for an integer keep the side
// their sign gives them, and the name counts only after a space.
TEST_F (PluginLibraryTest, AnOldWebKitGetsNoExtraReference)
{
    struct
    {
        const char* userAgent;
        // Includes the instance's own reference: 1 means the answer added none, 2 that it added
        // one for the browser.
        uint32_t referencesAfterOneAnswer;
    } const cases[] = {
        { "Mozilla/5.0 (Windows) AppleWebKit/419.3 (KHTML, like Gecko) Safari/419.3", 1 },
        { "Mozilla/5.0 (Windows) AppleWebKit/525.1 (KHTML, like Gecko) Safari/525.1", 2 },
        { "Mozilla/5.0 (Windows) AppleWebKit/-3", 1 },
        { "Mozilla/5.0 (Windows) AppleWebKit/x", 2 },
        { "Mozilla/5.0 (Windows) AppleWebKit/99999999999999999999999", 2 },
        { "Mozilla/5.0 (Windows) AppleWebKit/-99999999999999999999999", 1 },
        { "Mozilla/5.0 (Windows NT 6.1; rv:52.0) Gecko/20100101 Firefox/52.0", 2 },
        { "Mozilla/5.0 (Windows)AppleWebKit/419", 2 },
    };

    for (const auto& c : cases)
    {
        browser.userAgent = c.userAgent;
        ASSERT_EQ (plugin.newp ("application/velmosdk-plugin", browser.npp(), NP_EMBED, 0, nullptr, nullptr, nullptr),
                   NPERR_NO_ERROR);

        NPObject* object = nullptr;
        ASSERT_EQ (plugin.getvalue (browser.npp(), NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
        ASSERT_NE (object, nullptr);
        EXPECT_EQ (object->referenceCount, c.referencesAfterOneAnswer) << c.userAgent;

        // Where the count was 1 this frees the object, so it must not be touched again; the
        // release loop, starting at 1, then does not run at all.
        EXPECT_EQ (plugin.destroy (browser.npp(), nullptr), NPERR_NO_ERROR);

        // The instance gave back its own reference; the browser gives back the one it took, if any.
        for (uint32_t i = 1; i < c.referencesAfterOneAnswer; ++i)
            browser.releaseObject (object);

        // Checked inside the loop so that a leaked object is reported with the user agent that
        // caused it; the browser and its count are shared by all cases.
        EXPECT_EQ (browser.liveObjects, 0) << c.userAgent;
    }
}
