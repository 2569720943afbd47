/*  What browsers do to the control's library besides calling it: COM unloading it while the page
    still holds its objects, tab threads ending, other processes posting to its windows. The context
    windows are looked for the way any process can find them: by their class name, among the
    top-level and the message-only windows.
*/

#include "ContainerSite.h"
#include "support/ChildOutput.h"
#include "support/MessageLoop.h"

#include "win/activex/DynamicObjectContext.h"
#include "win/activex/VariantConversions.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

STDAPI DllCanUnloadNow();

namespace
{
constexpr const wchar_t* libraryName = L"npHalcyraVideoCalling.dll";
const CLSID controlClsid = { 0xB3CFCDE6, 0x51A5, 0x4EB3, { 0xA8, 0xE0, 0x70, 0x96, 0x94, 0x43, 0x3D, 0x11 } };

bool isContextWindow (HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW (window, name, 64);
    return std::wstring (name).rfind (L"DynamicObjectContext_", 0) == 0;
}

/** The context windows of a thread (any thread of this process for 0): top-level ones and message-only ones. */
struct ContextWindows
{
    std::vector<HWND> topLevel, messageOnly;

    explicit ContextWindows (DWORD thread)
    {
        Search search { thread, &topLevel };

        EnumWindows (&ContextWindows::addTopLevel, reinterpret_cast<LPARAM> (&search));

        for (HWND window = nullptr; (window = FindWindowExW (HWND_MESSAGE, window, nullptr, nullptr)) != nullptr;)
        {
            DWORD process = 0;
            const auto owner = GetWindowThreadProcessId (window, &process);

            if (process == GetCurrentProcessId() && (thread == 0 || owner == thread) && isContextWindow (window))
                messageOnly.push_back (window);
        }
    }

    size_t size() const
    {
        return topLevel.size() + messageOnly.size();
    }

    struct Search
    {
        DWORD thread;
        std::vector<HWND>* found;
    };

    static BOOL CALLBACK addTopLevel (HWND window, LPARAM parameter)
    {
        auto& s = *reinterpret_cast<Search*> (parameter);
        DWORD process = 0;
        const auto owner = GetWindowThreadProcessId (window, &process);

        if (process == GetCurrentProcessId() && (s.thread == 0 || owner == s.thread) && isContextWindow (window))
            s.found->push_back (window);

        return TRUE;
    }
};

/** A page object (a callbacks object) as the plug-in sees it. */
juce::var wrapPageObject (IDispatch* object)
{
    VARIANT v;
    VariantInit (&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
    return varFromVariant (v);
}

/** A thread that holds a page object until told to let go, and then stays until told to end. */
struct PageThread
{
    PageThread()
        : thread ([this] { run(); })
    {
        while (! ready)
            Sleep (1);
    }

    ~PageThread()
    {
        step = 2;
        thread.join();
    }

    void letGo()
    {
        step = 1;

        while (! letGoDone)
            Sleep (1);
    }

    void run()
    {
        threadId = GetCurrentThreadId();
        auto* page = new ScriptObject();
        auto wrapped = wrapPageObject (page);
        page->Release();
        ready = true;

        while (step == 0)
            pump();

        wrapped = juce::var();
        pump();
        letGoDone = true;

        while (step == 1)
            pump();
    }

    static void pump()
    {
        MSG message;

        while (PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW (&message);

        Sleep (1);
    }

    std::atomic<int> step { 0 };
    std::atomic<bool> ready { false }, letGoDone { false };
    DWORD threadId = 0;
    std::thread thread;
};
} // namespace

TEST (ContextWindows, AThreadHoldingPageObjectsHasOneMessageOnlyContextWindow)
{
    PageThread page;
    const ContextWindows windows (page.threadId);

    EXPECT_EQ (windows.topLevel.size(), 0u); // a top-level window would get every broadcast
    EXPECT_EQ (windows.messageOnly.size(), 1u);
}

TEST (ContextWindows, AThreadThatLetsGoOfItsLastPageObjectKeepsNoContextWindow)
{
    PageThread page;
    ASSERT_EQ (ContextWindows (page.threadId).size(), 1u);

    page.letGo();
    EXPECT_EQ (ContextWindows (page.threadId).size(), 0u); // the thread lives on, its window does not
}

TEST (ContextWindows, APageObjectHeldByThePluginKeepsTheModule)
{
    ASSERT_EQ (DllCanUnloadNow(), S_OK);

    {
        PageThread page;
        EXPECT_EQ (DllCanUnloadNow(), S_FALSE); // its context window's procedure is the library's code
        page.letGo();
        EXPECT_EQ (DllCanUnloadNow(), S_OK);
    }
}

TEST (ContextWindows, AContextWhoseWindowWentWithItsThreadIsNotHandedToTheNextUserOfTheThreadId)
{
    // A thread's windows go when it ends; a new thread may get its id. Here one thread plays both: its
    // window is destroyed as an ended thread's would be, and then it hands over a page object again.
    std::vector<std::wstring> calls;
    auto* page = new ScriptObject();
    page->addMethod (L"onConnected",
                     [&calls] (const VARIANT* arguments, UINT count, VARIANT*)
                     {
                         calls.push_back (count > 0 ? textOf (arguments[0]) : L"");
                         return S_OK;
                     });

    juce::var before, after;
    DynamicObjectContext *old = nullptr, *fresh = nullptr;
    std::atomic<bool> done { false }, stop { false };

    std::thread owner (
        [&]
        {
            before = wrapPageObject (page);
            old = DynamicObjectContext::find (GetCurrentThreadId());
            DestroyWindow (old->getWindow());
            after = wrapPageObject (page);
            fresh = DynamicObjectContext::find (GetCurrentThreadId());
            done = true;

            while (! stop)
                PageThread::pump();

            before = juce::var(); // on the page's thread, as the plug-in would let go of them
            after = juce::var();
            PageThread::pump();
        });

    while (! done)
        Sleep (1);

    EXPECT_NE (fresh, nullptr);
    EXPECT_NE (fresh, old);

    for (auto* target : { &before, &after })
    {
        const juce::var arguments[] = { target == &before ? "to the old context" : "to the new context" };
        target->getDynamicObject()->invokeMethod ("onConnected", juce::var::NativeFunctionArgs (*target, arguments, 1));
    }

    const auto end = GetTickCount() + 5000;

    while (calls.empty() && (LONG)(end - GetTickCount()) > 0)
        Sleep (5);

    Sleep (100);
    stop = true;
    owner.join();
    EXPECT_EQ (calls, std::vector<std::wstring> { L"to the new context" });
    page->Release();
}

// Run by the next test in a second process: posts to every context window it finds what an attacker would.
TEST (ContextWindowPoster, DISABLED_PostsCallsWithPointersOfItsChoosing)
{
    DWORD self = GetCurrentProcessId();
    int posted = 0;

    auto post = [&] (HWND window)
    {
        DWORD process = 0;
        GetWindowThreadProcessId (window, &process);

        if (process != self && isContextWindow (window))
            for (UINT message = WM_USER; message <= WM_USER + 2; ++message)
                for (const WPARAM w : { (WPARAM)0x41414140, (WPARAM)0, (WPARAM)1, (WPARAM)2 })
                    posted += PostMessageW (window, message, w, (LPARAM)0x41414140) ? 1 : 0;
    };

    for (HWND window = nullptr; (window = FindWindowExW (HWND_MESSAGE, window, nullptr, nullptr)) != nullptr;)
        post (window);

    for (HWND window = nullptr; (window = FindWindowExW (nullptr, window, nullptr, nullptr)) != nullptr;)
        post (window);

    std::printf ("posted %d\n", posted);
    EXPECT_GT (posted, 0);
}

TEST (ContextWindows, CallsPostedByAnotherProcessAreIgnored)
{
    std::vector<std::wstring> calls;
    auto* page = new ScriptObject();
    page->addMethod (L"onConnected",
                     [&calls] (const VARIANT* arguments, UINT count, VARIANT*)
                     {
                         calls.push_back (count > 0 ? textOf (arguments[0]) : L"");
                         return S_OK;
                     });
    auto wrapped = wrapPageObject (page);
    ASSERT_EQ (ContextWindows (GetCurrentThreadId()).size(), 1u);

    juce::ChildProcess poster;
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    ASSERT_TRUE (poster.start (juce::StringArray { self, "--gtest_also_run_disabled_tests",
                                                   "--gtest_filter=ContextWindowPoster.*", "--gtest_color=no" }));
    juce::String output;
    readOutputUntilEnded (poster, output, 30000);
    ASSERT_EQ (poster.getExitCode(), 0u) << output;

    pumpMessagesFor (200); // what was posted arrives here, on this thread

    // The window still carries the plug-in's own calls.
    std::thread other (
        [&]
        {
            const juce::var arguments[] = { "after" };
            wrapped.getDynamicObject()->invokeMethod ("onConnected",
                                                      juce::var::NativeFunctionArgs (wrapped, arguments, 1));
        });
    other.join();
    EXPECT_TRUE (pumpMessagesUntil ([&] { return ! calls.empty(); }, 5000));
    EXPECT_EQ (calls, std::vector<std::wstring> { L"after" });

    wrapped = juce::var();
    page->Release();
}

namespace
{
/** The real library registered in this run's Wine prefix for the test, unregistered after it. */
class RegisteredLibrary : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (GetModuleHandleW (libraryName), nullptr);
        ASSERT_EQ (callEntry ("DllRegisterServer"), S_OK);
    }

    void TearDown() override
    {
        callEntry ("DllUnregisterServer");
    }

    static HRESULT callEntry (const char* name)
    {
        const auto file = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                              .getSiblingFile (juce::String (libraryName));
        auto* library = LoadLibraryW (file.getFullPathName().toWideCharPointer());

        if (library == nullptr)
            return E_FAIL;

        using Entry = HRESULT (STDAPICALLTYPE*)();
        auto entry = reinterpret_cast<Entry> (reinterpret_cast<void*> (GetProcAddress (library, name)));
        const auto result = entry != nullptr ? entry() : E_FAIL;
        FreeLibrary (library);
        return result;
    }
};

DISPID idOf (IDispatch* object, const wchar_t* name)
{
    auto* text = const_cast<LPOLESTR> (name);
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ (object->GetIDsOfNames (IID_NULL, &text, 1, 0, &id), S_OK);
    return id;
}
} // namespace

TEST_F (RegisteredLibrary, CoFreeUnusedLibrariesKeepsTheLibraryWhileThePageHoldsAnObjectItReadBack)
{
    ComPtr<IDispatch> control;
    ASSERT_EQ (CoCreateInstance (controlClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.outVoid()), S_OK);
    ASSERT_NE (GetModuleHandleW (libraryName), nullptr);

    auto* browser = new Browser (L"https://www.halcyra.com/calls/a.html", L"Mozilla/5.0 (Trident/7.0)");
    auto* site = new ContainerSite (nullptr, browser);
    browser->Release();
    ComPtr<IObjectWithSite> withSite;
    ASSERT_EQ (control->QueryInterface (IID_IObjectWithSite, withSite.outVoid()), S_OK);
    ASSERT_EQ (withSite->SetSite (static_cast<IOleClientSite*> (site)), S_OK);

    // plugin.kept = { }; var kept = plugin.kept;
    auto* pageObject = new ScriptObject();
    VARIANT value;
    VariantInit (&value);
    value.vt = VT_DISPATCH;
    value.pdispVal = pageObject;
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS putParameters = { &value, &put, 1, 1 };
    const auto kept = idOf (control.get(), L"kept");
    ASSERT_EQ (control->Invoke (kept, IID_NULL, 0, DISPATCH_PROPERTYPUT, &putParameters, nullptr, nullptr, nullptr),
               S_OK);
    pageObject->Release();

    DISPPARAMS none = {};
    VARIANT readBack;
    VariantInit (&readBack);
    ASSERT_EQ (control->Invoke (kept, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &readBack, nullptr, nullptr), S_OK);
    ASSERT_EQ (readBack.vt, VT_DISPATCH);

    // The element goes; COM is asked to unload what nobody uses.
    withSite->SetSite (nullptr);
    withSite.reset();
    control.reset();
    site->Release();
    CoFreeUnusedLibraries();

    const bool stillLoaded = GetModuleHandleW (libraryName) != nullptr;
    EXPECT_TRUE (stillLoaded);

    if (! stillLoaded)
        return; // the page's object now points into unloaded code: touching it would crash the test

    EXPECT_EQ (readBack.pdispVal->GetIDsOfNames (IID_NULL, nullptr, 0, 0, nullptr), S_OK); // still callable
    VariantClear (&readBack);
    pumpMessagesFor (50); // the page object's own release, posted to this thread if it was dropped elsewhere

    CoFreeUnusedLibraries();
    EXPECT_EQ (GetModuleHandleW (libraryName), nullptr); // nothing is left to hold it
}

namespace
{
/** Invokes a method of the control with text, object or boolean arguments (in page order). */
HRESULT callMethod (IDispatch* control, const wchar_t* name, std::vector<VARIANT> arguments)
{
    std::vector<VARIANT> reversed (arguments.rbegin(), arguments.rend());
    DISPPARAMS parameters = { reversed.data(), nullptr, (UINT)reversed.size(), 0 };
    VARIANT result;
    VariantInit (&result);
    const auto invoked =
        control->Invoke (idOf (control, name), IID_NULL, 0, DISPATCH_METHOD, &parameters, &result, nullptr, nullptr);
    VariantClear (&result);

    for (auto& v : arguments)
        VariantClear (&v);

    return invoked;
}

std::string joined (const std::vector<std::wstring>& events)
{
    juce::StringArray texts;

    for (const auto& e : events)
        texts.add (juce::String (e.c_str()));

    return texts.joinIntoString (", ").toStdString();
}

VARIANT textArgument (const wchar_t* text)
{
    VARIANT v;
    VariantInit (&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString (text);
    return v;
}

VARIANT objectArgument (IDispatch* object)
{
    VARIANT v;
    VariantInit (&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
    object->AddRef();
    return v;
}

/** One tab's thread: a control on a page that sets up (again each second, as the example page does) until
    onConnected arrives, then logs in and waits for the login callback, which comes from the runtime the
    library starts itself through the library's message thread. The last tab lets the runtime quit.
*/
void runTab (std::vector<std::wstring>& events, bool last)
{
    OleInitialize (nullptr);

    {
        ComPtr<IDispatch> control;
        ASSERT_EQ (CoCreateInstance (controlClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.outVoid()),
                   S_OK);
        auto* browser = new Browser (L"https://www.halcyra.com/calls/a.html", L"Mozilla/5.0 (Trident/7.0)");
        auto* site = new ContainerSite (nullptr, browser);
        browser->Release();
        ComPtr<IObjectWithSite> withSite;
        control->QueryInterface (IID_IObjectWithSite, withSite.outVoid());
        withSite->SetSite (static_cast<IOleClientSite*> (site));

        auto* callbacks = new ScriptObject();
        bool connected = false;
        callbacks->addMethod (L"onConnected",
                              [&] (const VARIANT*, UINT, VARIANT*)
                              {
                                  connected = true;
                                  events.push_back (L"onConnected");
                                  return S_OK;
                              });
        callbacks->addMethod (L"onError",
                              [&] (const VARIANT* arguments, UINT count, VARIANT*)
                              {
                                  events.push_back (L"onError " + (count > 0 ? textOf (arguments[0]) : L""));
                                  return S_OK;
                              });

        const auto end = GetTickCount() + 40000;

        while (! connected && (LONG)(end - GetTickCount()) > 0)
        {
            callMethod (control.get(), L"setup", { textArgument (L"A tab"), objectArgument (callbacks) });
            const auto next = GetTickCount() + 1000;

            while (! connected && (LONG)(next - GetTickCount()) > 0)
            {
                MsgWaitForMultipleObjects (0, nullptr, FALSE, 20, QS_ALLINPUT);
                PageThread::pump();
            }
        }

        // The login's answer comes from the runtime, through the library's message thread to this one.
        auto* loginCallback = new ScriptObject(); // a page function: the plug-in calls its "call"
        bool answered = false;
        loginCallback->addMethod (L"call",
                                  [&] (const VARIANT* arguments, UINT count, VARIANT*)
                                  {
                                      answered = true;
                                      events.push_back (L"login " + (count > 1 ? textOf (arguments[1]) : L""));
                                      return S_OK;
                                  });

        if (connected)
            callMethod (
                control.get(), L"tryLogin",
                { textArgument (L"login-1"), textArgument (L"demo.user@halcyra.com"), objectArgument (loginCallback) });

        const auto loginEnd = GetTickCount() + 20000;

        while (connected && ! answered && (LONG)(loginEnd - GetTickCount()) > 0)
        {
            MsgWaitForMultipleObjects (0, nullptr, FALSE, 20, QS_ALLINPUT);
            PageThread::pump();
        }

        loginCallback->Release();

        if (last)
        {
            VARIANT force;
            VariantInit (&force);
            force.vt = VT_BOOL;
            force.boolVal = VARIANT_TRUE;
            callMethod (control.get(), L"shutdownRuntime", { force });
            PageThread::pump();
        }

        callbacks->Release();
        withSite->SetSite (nullptr);
        withSite.reset();
        control.reset();
        site->Release();
        PageThread::pump();
    }

    OleUninitialize();
}
} // namespace

TEST_F (RegisteredLibrary, ASecondTabThreadAfterTheFirstEndedStillGetsItsCallbacks)
{
    // The module stays loaded between the tabs, as in a browser process with other pages open.
    const auto file =
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (juce::String (libraryName));
    auto* pin = LoadLibraryW (file.getFullPathName().toWideCharPointer());
    ASSERT_NE (pin, nullptr);

    std::vector<std::wstring> first, second;
    std::thread ([&] { runTab (first, false); }).join();
    EXPECT_NE (std::find (first.begin(), first.end(), L"login SUCCESS"), first.end())
        << "the first tab got no login callback: " << joined (first);

    std::thread ([&] { runTab (second, true); }).join();
    EXPECT_NE (std::find (second.begin(), second.end(), L"login SUCCESS"), second.end())
        << "the second tab got no login callback once the first tab's thread had ended: " << joined (second);

    FreeLibrary (pin);
}
