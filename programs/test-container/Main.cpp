// test-container: hosts the plug-in's ActiveX control the way Internet Explorer does, with Wine's own
// COM runtime, regsvr32 and JScript engine. It registers the library, creates the control from the
// registry by its ProgID, opens an HTML page (the control element with its <param> children and the
// page's <script> blocks), gives the control its property bag, site, browser object and rectangle,
// runs the scripts, and at the end takes everything down again and unregisters the library, printing
// what is left. With --registered it uses the control as an installer registered it, as Internet
// Explorer does: no regsvr32 at either end, and the library is whatever the ProgID's class names.
// What else browsers do can be asked for: the element inside frames (--frame, the page's address
// then being the innermost frame's), the page on several tab threads one after the other (--tabs),
// and the element removed while the page still holds objects, with COM asked to unload unused
// libraries before the page uses them again (--remove-element; the page's afterRemoval() runs then).
// Exit status 0: the page closed its window and everything came down cleanly.

#include "ContainerSite.h"
#include "PageDocument.h"
#include "PageElement.h"
#include "ScriptHost.h"

#include <objsafe.h>
#include <ocidl.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr const wchar_t* progId = L"VelmoLimited.HalcyraVideoCallingPlugin";
constexpr const wchar_t* versionIndependentKeys[] = { L"VelmoLimited.HalcyraVideoCallingPlugin",
                                                      L"VelmoLimited.HalcyraVideoCallingPlugin.1" };

struct Options
{
    std::wstring page, url = L"https://www.halcyra.com/calls/demo.html",
                       userAgent = L"Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko", library;
    std::vector<std::wstring> frames; // outermost first
    int timeoutSeconds = 90, tabs = 1;
    bool registered = false; // the control is registered already (installed); leave the registration alone
    bool removeElement = false;
};

DWORD startTicks = GetTickCount();
thread_local ScriptHost* activeScripts = nullptr; // the page of this tab's thread

void print (const std::wstring& line)
{
    const auto elapsed = (GetTickCount() - startTicks) / 1000.0;
    const auto text = std::wstring (line);
    std::printf ("[%7.3f s] %ls\n", elapsed, text.c_str());
    std::fflush (stdout);
}

std::wstring folderOfProgram()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW (nullptr, path, MAX_PATH);
    std::wstring text (path);
    return text.substr (0, text.find_last_of (L"\\/") + 1);
}

bool parseOptions (int argc, wchar_t** argv, Options& options)
{
    options.page = folderOfProgram() + L"call-ie.html";
    options.library = folderOfProgram() + L"npHalcyraVideoCalling.dll";

    for (int i = 1; i < argc; ++i)
    {
        const std::wstring option (argv[i]);
        const bool hasValue = i + 1 < argc;

        if (option == L"--page" && hasValue)
            options.page = argv[++i];
        else if (option == L"--url" && hasValue)
            options.url = argv[++i];
        else if (option == L"--user-agent" && hasValue)
            options.userAgent = argv[++i];
        else if (option == L"--library" && hasValue)
            options.library = argv[++i];
        else if (option == L"--timeout-seconds" && hasValue)
            options.timeoutSeconds = _wtoi (argv[++i]);
        else if (option == L"--frame" && hasValue)
            options.frames.push_back (argv[++i]);
        else if (option == L"--tabs" && hasValue)
            options.tabs = _wtoi (argv[++i]);
        else if (option == L"--remove-element")
            options.removeElement = true;
        else if (option == L"--registered")
            options.registered = true;
        else
            return false;
    }

    return options.tabs > 0;
}

bool readPage (const std::wstring& path, std::wstring& text)
{
    auto* file = _wfopen (path.c_str(), L"rb");

    if (file == nullptr)
        return false;

    std::string utf8;
    char buffer[4096];

    for (size_t n; (n = std::fread (buffer, 1, sizeof (buffer), file)) > 0;)
        utf8.append (buffer, n);

    std::fclose (file);
    const auto length = MultiByteToWideChar (CP_UTF8, 0, utf8.data(), (int)utf8.size(), nullptr, 0);
    text.assign ((size_t)length, L'\0');
    MultiByteToWideChar (CP_UTF8, 0, utf8.data(), (int)utf8.size(), text.data(), length);
    return true;
}

/** Runs Wine's regsvr32 (silent) on the library; its exit status. */
DWORD runRegsvr32 (const std::wstring& library, bool unregister)
{
    std::wstring command = L"regsvr32.exe /s " + std::wstring (unregister ? L"/u " : L"") + L"\"" + library + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof (startup);
    PROCESS_INFORMATION process = {};

    if (! CreateProcessW (nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return (DWORD)-1;

    WaitForSingleObject (process.hProcess, 60000);
    DWORD status = (DWORD)-1;
    GetExitCodeProcess (process.hProcess, &status);
    CloseHandle (process.hThread);
    CloseHandle (process.hProcess);
    return status;
}

std::wstring textOfClsid (const CLSID& clsid)
{
    wchar_t text[40] = {};
    StringFromGUID2 (clsid, text, 40);
    return text;
}

/** The class's InProcServer32 path as the registry holds it; empty if there is none. */
std::wstring serverPathOf (const CLSID& clsid)
{
    const auto key = L"CLSID\\" + textOfClsid (clsid) + L"\\InProcServer32";
    wchar_t path[MAX_PATH * 2] = {};
    DWORD bytes = sizeof (path) - sizeof (wchar_t);

    if (RegGetValueW (HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &bytes) != ERROR_SUCCESS)
        return {};

    return path;
}

/** The keys registration writes at the top: what of them is still there. */
std::vector<std::wstring> registrationLeftovers (const std::wstring& clsidKey)
{
    std::vector<std::wstring> left;
    std::vector<std::wstring> keys { L"CLSID\\" + clsidKey };

    for (auto* key : versionIndependentKeys)
        keys.emplace_back (key);

    for (const auto& key : keys)
    {
        HKEY handle = nullptr;

        if (RegOpenKeyExW (HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) == ERROR_SUCCESS)
        {
            RegCloseKey (handle);
            left.push_back (L"HKEY_CLASSES_ROOT\\" + key);
        }
    }

    return left;
}

LRESULT CALLBACK windowProcedure (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_TIMER && activeScripts != nullptr)
    {
        activeScripts->timerFired ((UINT_PTR)wParam);
        return 0;
    }

    return DefWindowProcW (window, message, wParam, lParam);
}

HWND createPageWindow (int width, int height)
{
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof (windowClass);
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleW (nullptr);
    windowClass.lpszClassName = L"HalcyraTestContainerPage";
    RegisterClassExW (&windowClass);
    return CreateWindowExW (0, windowClass.lpszClassName, L"test-container", WS_OVERLAPPEDWINDOW, 0, 0, width + 40,
                            height + 60, nullptr, nullptr, windowClass.hInstance, nullptr);
}

/** Dispatches messages until the page is done or the time is up; false on time-out. */
bool runMessageLoop (ScriptHost& scripts, int timeoutSeconds)
{
    const auto deadline = GetTickCount() + (DWORD)timeoutSeconds * 1000;

    while (! scripts.finished())
    {
        const auto now = GetTickCount();

        if ((LONG)(deadline - now) <= 0)
            return false;

        MsgWaitForMultipleObjects (0, nullptr, FALSE, deadline - now, QS_ALLINPUT);
        MSG message;

        while (PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage (&message);
            DispatchMessageW (&message);
        }
    }

    return true;
}

bool isLibraryLoaded()
{
    return GetModuleHandleW (L"npHalcyraVideoCalling.dll") != nullptr;
}

void pumpMessagesFor (DWORD milliseconds)
{
    const auto end = GetTickCount() + milliseconds;

    while ((LONG)(end - GetTickCount()) > 0)
    {
        MsgWaitForMultipleObjects (0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG message;

        while (PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage (&message);
            DispatchMessageW (&message);
        }
    }
}

/** The page's life in the container, from the control's creation to its last release. */
bool hostPage (const Options& options, const PageDocument& page, const CLSID& clsid)
{
    const auto window = createPageWindow (page.width, page.height);

    if (window == nullptr)
    {
        print (L"container: cannot create the page window");
        return false;
    }

    ComPtr<IDispatch> control;
    const auto created = CoCreateInstance (clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.outVoid());

    if (FAILED (created))
    {
        print (L"container: CoCreateInstance failed: 0x" + std::to_wstring ((unsigned long)created));
        DestroyWindow (window);
        return false;
    }

    print (L"container: control created by COM from the registry");

    {
        ComPtr<IObjectSafety> safety;

        if (SUCCEEDED (control->QueryInterface (IID_IObjectSafety, safety.outVoid())))
        {
            DWORD supported = 0, enabled = 0;
            safety->GetInterfaceSafetyOptions (IID_IDispatch, &supported, &enabled);
            print (L"container: safety options supported " + std::to_wstring (supported) + L", enabled " +
                   std::to_wstring (enabled));
        }
    }

    {
        ComPtr<IPersistPropertyBag> persist;
        auto* bag = new PropertyBag (page.parameters);

        if (SUCCEEDED (control->QueryInterface (IID_IPersistPropertyBag, persist.outVoid())))
            print (L"container: IPersistPropertyBag::Load with " + std::to_wstring (page.parameters.size()) +
                   L" parameter(s): 0x" + std::to_wstring ((unsigned long)persist->Load (bag, nullptr)));

        bag->Release();
    }

    auto* browser = new Browser (options.url, options.userAgent);
    auto* site = new ContainerSite (window, browser, options.frames);
    browser->Release();

    for (const auto& frame : options.frames)
        print (L"container: the element is inside a frame at " + frame);

    ComPtr<IObjectWithSite> withSite;
    control->QueryInterface (IID_IObjectWithSite, withSite.outVoid());

    if (! withSite)
    {
        print (L"container: the control has no IObjectWithSite");
        site->Release();
        DestroyWindow (window);
        return false;
    }

    withSite->SetSite (static_cast<IOleClientSite*> (site));
    print (L"container: SetSite done; the control is " + std::wstring (site->wasActivatedInPlace() ? L"" : L"not ") +
           L"active in place");

    {
        ComPtr<IOleInPlaceObject> inPlace;

        if (SUCCEEDED (control->QueryInterface (IID_IOleInPlaceObject, inPlace.outVoid())))
        {
            const RECT rectangle { 0, 0, page.width, page.height };
            inPlace->SetObjectRects (&rectangle, &rectangle);
        }
    }

    auto* element = new PageElement (control.get());
    auto* scripts = new ScriptHost (window, page.elementId, element, print,
                                    page.vbscript ? ScriptHost::Language::vbscript : ScriptHost::Language::jscript);
    activeScripts = scripts;
    bool ok = false;
    std::wstring problem;

    if (! scripts->start (problem))
    {
        print (L"container: " + problem);
    }
    else
    {
        print (L"container: running " + std::to_wstring (page.scripts.size()) + L" script block(s) in " +
               (page.vbscript ? L"VBScript" : L"JScript"));
        bool ran = true;

        for (const auto& script : page.scripts)
            ran = ran && scripts->run (script);

        const bool inTime = ran && runMessageLoop (*scripts, options.timeoutSeconds);

        if (! ran || scripts->hadScriptError())
            print (L"container: the page's script failed");
        else if (! inTime)
            print (L"container: the page did not close its window within " + std::to_wstring (options.timeoutSeconds) +
                   L" s");
        else
            print (L"container: the page closed its window");

        if (scripts->ranOffApartment())
            print (L"container: page code ran off the apartment thread");

        ok = ran && inTime && ! scripts->hadScriptError() && ! scripts->ranOffApartment();
    }

    withSite->SetSite (nullptr);
    print (L"container: SetSite(NULL) done");
    withSite.reset();
    element->remove();
    ULONG remaining = 0;

    if (options.removeElement)
    {
        // The element is gone from the page, the page's script lives on with what it kept.
        remaining = control.detach()->Release();
        print (L"container: the element is removed; last Release of the control gives " + std::to_wstring (remaining));
        CoFreeUnusedLibraries();
        print (L"container: CoFreeUnusedLibraries while the page holds objects: the library is " +
               std::wstring (isLibraryLoaded() ? L"loaded" : L"unloaded"));

        const bool used = scripts->callGlobal (L"afterRemoval");
        print (used ? L"container: the page used what it kept after the removal"
                    : L"container: the page's afterRemoval() failed");
        ok = ok && used;
    }

    scripts->close();
    activeScripts = nullptr;
    scripts->Release();
    element->Release();
    site->Release();
    pumpMessagesFor (100); // what the library posted to this thread (page objects it gives back)

    if (! options.removeElement)
    {
        remaining = control.detach()->Release();
        print (L"container: last Release of the control gives " + std::to_wstring (remaining));
    }

    DestroyWindow (window);
    return ok && remaining == 0;
}
} // namespace

int wmain (int argc, wchar_t** argv)
{
    Options options;

    if (! parseOptions (argc, argv, options))
    {
        std::printf ("usage: test-container [--page FILE] [--url URL] [--user-agent TEXT] [--library DLL] "
                     "[--timeout-seconds N] [--registered] [--frame URL]... [--tabs N] [--remove-element]\n");
        return 2;
    }

    std::wstring html, problem;
    PageDocument page;

    if (! readPage (options.page, html) || ! page.parse (html, problem))
    {
        print (L"container: cannot use the page " + options.page + L": " + problem);
        return 2;
    }

    print (L"container: page " + options.page + L" at " + options.url + L", control element \"" + page.elementId +
           L"\"");

    if (! options.registered)
    {
        const auto registered = runRegsvr32 (options.library, false);
        print (L"container: regsvr32 " + options.library + L" exits with " + std::to_wstring (registered));

        if (registered != 0)
            return 1;
    }

    OleInitialize (nullptr); // this thread is the page's apartment, as the browser's thread is
    bool ok = true;
    CLSID clsid;

    if (FAILED (CLSIDFromProgID (progId, &clsid)))
    {
        print (L"container: CLSIDFromProgID cannot find " + std::wstring (progId));
        ok = false;
    }
    else if (_wcsicmp (textOfClsid (clsid).c_str(), (L"{" + page.classId + L"}").c_str()) != 0)
    {
        print (L"container: the page's class id " + page.classId + L" is not the registered " + textOfClsid (clsid));
        ok = false;
    }
    else
    {
        print (L"container: " + std::wstring (progId) + L" is " + textOfClsid (clsid));

        if (options.registered)
            print (L"container: its in-process server is " + serverPathOf (clsid));

        if (options.tabs == 1)
        {
            ok = hostPage (options, page, clsid);
        }
        else
        {
            // Another page keeps the library loaded meanwhile, as the other tabs of a browser do.
            ComPtr<IDispatch> otherPage;
            CoCreateInstance (clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, otherPage.outVoid());
            print (L"container: a control stays on the main thread while the tabs come and go");

            // One tab after another, each on a thread of its own that ends with the tab.
            for (int tab = 1; tab <= options.tabs; ++tab)
            {
                std::thread thread (
                    [&]
                    {
                        OleInitialize (nullptr);
                        print (L"container: tab " + std::to_wstring (tab) + L" on thread " +
                               std::to_wstring (GetCurrentThreadId()));
                        ok = hostPage (options, page, clsid) && ok;
                        OleUninitialize();
                    });
                thread.join();
                print (L"container: tab " + std::to_wstring (tab) + L" closed and its thread ended");
            }
        }
    }

    if (options.removeElement)
    {
        CoFreeUnusedLibraries();
        const bool unloaded = ! isLibraryLoaded();
        print (L"container: CoFreeUnusedLibraries after the page let go: the library is " +
               std::wstring (unloaded ? L"unloaded" : L"loaded"));
        ok = ok && unloaded;
    }

    if (auto* library = GetModuleHandleW (L"npHalcyraVideoCalling.dll"))
    {
        using CanUnload = HRESULT (STDAPICALLTYPE*)();
        auto canUnload =
            reinterpret_cast<CanUnload> (reinterpret_cast<void*> (GetProcAddress (library, "DllCanUnloadNow")));
        const auto answer = canUnload != nullptr ? canUnload() : E_FAIL;
        print (L"container: DllCanUnloadNow gives " + std::wstring (answer == S_OK ? L"S_OK" : L"S_FALSE"));
        ok = ok && answer == S_OK;
    }
    else
    {
        print (L"container: the library is unloaded already"); // COM let go of it with the tabs' apartments
    }

    if (options.registered)
    {
        print (ok ? L"container: done" : L"container: FAILED");
        std::fflush (stdout);
        return ok ? 0 : 1;
    }

    const auto unregistered = runRegsvr32 (options.library, true);
    print (L"container: regsvr32 /u exits with " + std::to_wstring (unregistered));
    const auto left = registrationLeftovers (L"{" + page.classId + L"}");

    for (const auto& key : left)
        print (L"container: left in the registry: " + key);

    if (left.empty())
        print (L"container: nothing registration wrote is left in the registry");

    ok = ok && unregistered == 0 && left.empty();
    print (ok ? L"container: done" : L"container: FAILED");
    std::fflush (stdout);
    return ok ? 0 : 1; // the library is unloaded at process exit, as the browser's process ends
}
