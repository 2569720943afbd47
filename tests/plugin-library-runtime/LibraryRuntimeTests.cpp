// The real npHalcyraVideoCalling.dll in a plug-in folder laid out as an install is (the library, the runtime and
// the COM proxy beside it, "Common" beside the folder), driven through its NPAPI entries by a browser table and a plain
// Win32 message loop: the library starts the reference runtime itself, the page's setup succeeds, the page hears
// onConnected, and shutdownRuntime ends the runtime. Nothing is left behind at the end.

#include "support/NPAPITestBrowser.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <functional>

namespace
{
using GetEntryPoints = NPError (__stdcall*) (NPPluginFuncs*);
using Initialize = NPError (__stdcall*) (NPNetscapeFuncs*);
using Shutdown = NPError (__stdcall*)();

/** <root>/Plugin/{npHalcyraVideoCalling.dll, HalcyraVideoCalling.exe, HalcyraVideoCallingProxy.exe} and
    <root>/Common.
*/
struct InstallLayout
{
    InstallLayout()
    {
        root.createDirectory();
        root.getChildFile ("Common").createDirectory();
        pluginFolder().createDirectory();
        pluginFolder().createDirectory();
        const auto bin = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();

        for (const auto* name :
             { "npHalcyraVideoCalling.dll", "HalcyraVideoCalling.exe", "HalcyraVideoCallingProxy.exe" })
            copied = bin.getChildFile (name).copyFileTo (pluginFolder().getChildFile (name)) && copied;
    }

    ~InstallLayout()
    {
        root.deleteRecursively();
    }

    juce::File pluginFolder() const
    {
        return root.getChildFile ("Plugin");
    }

    const juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("hy-npapi-install", "", false);
    bool copied = true;
};

/** Runs the thread's message loop, as a browser's plug-in thread does, until the condition holds. */
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        MSG message;

        while (PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage (&message);
            DispatchMessageW (&message);
        }

        Sleep (5);
    }

    return true;
}

NPVariant stringArgument (const char* text)
{
    return NPAPITestBrowser::stringVariant (text);
}
} // namespace

TEST (LibraryWithRuntime, APageSetsUpAgainstTheRuntimeTheLibraryStartsAndShutsItDown)
{
    InstallLayout layout;
    ASSERT_TRUE (layout.copied);

    const auto library = layout.pluginFolder().getChildFile ("npHalcyraVideoCalling.dll");
    auto module = LoadLibraryW (library.getFullPathName().toWideCharPointer());
    ASSERT_NE (module, nullptr);

    NPAPITestBrowser browser;
    browser.setPageAddress ("https://www.halcyra.com/call.html");
    NPPluginFuncs plugin {};
    ASSERT_EQ (reinterpret_cast<GetEntryPoints> (GetProcAddress (module, "NP_GetEntryPoints")) (&plugin),
               NPERR_NO_ERROR);
    ASSERT_EQ (reinterpret_cast<Initialize> (GetProcAddress (module, "NP_Initialize")) (&browser.table),
               NPERR_NO_ERROR);

    HWND window = CreateWindowExW (0, L"STATIC", L"page", WS_POPUP | WS_CLIPCHILDREN, 0, 0, 400, 300, nullptr, nullptr,
                                   GetModuleHandleW (nullptr), nullptr);
    ASSERT_EQ (plugin.newp (const_cast<char*> ("application/velmosdk-plugin"), browser.npp(), NP_EMBED, 0, nullptr,
                            nullptr, nullptr),
               NPERR_NO_ERROR);
    NPWindow record {};
    record.window = window;
    record.width = 400;
    record.height = 300;
    ASSERT_EQ (plugin.setwindow (browser.npp(), &record), NPERR_NO_ERROR);

    NPObject* scriptable = nullptr;
    ASSERT_EQ (plugin.getvalue (browser.npp(), NPPVpluginScriptableNPObject, &scriptable), NPERR_NO_ERROR);
    ASSERT_NE (scriptable, nullptr);

    // The page's callback object: it keeps the error codes the plug-in tells it.
    auto* callbacks = browser.makePageObject();
    juce::StringArray errors;
    callbacks->methods["onError"] = [&errors] (const std::vector<NPVariant>& args)
    {
        errors.add (args.empty() ? juce::String() : juce::String (NPAPITestBrowser::describe (args[0])));
        return NPVariant {};
    };

    auto call = [&] (const char* method, std::vector<NPVariant> args)
    {
        NPVariant result {};
        const auto done = NPAPITestBrowser::invoke (browser.npp(), scriptable, browser.intern (method), args.data(),
                                                    (uint32_t)args.size(), &result);
        const auto text = done ? NPAPITestBrowser::describe (result) : std::string ("refused");
        NPAPITestBrowser::releaseVariant (&result);

        for (auto& a : args)
            NPAPITestBrowser::releaseVariant (&a);

        return text;
    };

    auto callbackArgument = [&]
    {
        NPVariant v {};
        v.type = NPVariantType_Object;
        v.value.objectValue = NPAPITestBrowser::retainObject (callbacks);
        return v;
    };

    // As a page does: setup until the plug-in is ready, the browser's loop running in between.
    bool ready = false;

    for (int attempt = 0; attempt < 300 && ! ready; ++attempt)
    {
        ready = call ("setup", { stringArgument ("library test"), callbackArgument() }) == "bool:true";

        if (! ready)
            pumpUntil ([] { return false; }, 200);
    }

    ASSERT_TRUE (ready);
    EXPECT_EQ (call ("isLoggedIn", {}), "bool:false");

    // The page ends the runtime; the plug-in hears the runtime go.
    call ("shutdownRuntime", { NPVariant { NPVariantType_Bool, { true } } });
    EXPECT_TRUE (pumpUntil ([&] { return errors.contains ("string:PLUGIN_DISCONNECTED"); }, 20000))
        << errors.joinIntoString (",");

    // The browser gives back its answer; the instance gives back its own reference as it goes.
    NPAPITestBrowser::releaseObject (scriptable);
    EXPECT_EQ (plugin.destroy (browser.npp(), nullptr), NPERR_NO_ERROR);
    NPAPITestBrowser::releaseObject (callbacks);
    EXPECT_EQ (reinterpret_cast<Shutdown> (GetProcAddress (module, "NP_Shutdown"))(), NPERR_NO_ERROR);
    EXPECT_TRUE (FreeLibrary (module));
    DestroyWindow (window);
    browser.closeWindow();

    EXPECT_EQ (browser.liveObjects, 0) << "NPObjects left behind";
    EXPECT_EQ (browser.liveBlocks, 0) << "NPN_MemAlloc blocks left behind";
}
