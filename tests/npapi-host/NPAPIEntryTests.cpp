// The NPAPI entries linked in, so a test can look at the instances they make: the embed parameter "L" and the
// logger rules across instances, the fetch context of the stream entries, and the entries' scope traces.

#include "support/LogCapture.h"
#include "support/NPAPITestBrowser.h"
#include "win/npapi/JucePluginInstance.h"
#include "win/npapi/NPAPIProcessState.h"
#include "win/npapi/URLFetchCtx.h"
#include "win/npapi/scripting/BrowserFunctions.h"

#include "core/VelmoWebPlugin.h"
#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyFileLogger.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <new>
#include <stdexcept>
#include <vector>

namespace
{
// Drives the entries through the function table they fill in, as a browser would. Tests may
// destroy instances themselves; the fixture destroys the rest and then checks that neither a live
// instance nor a registered plug-in remains.
class NPAPIEntryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (NP_GetEntryPoints (&plugin), NPERR_NO_ERROR);
        ASSERT_EQ (NP_Initialize (&browser.table), NPERR_NO_ERROR);
    }

    void TearDown() override
    {
        // A null pdata marks a slot that was never used or whose instance is already destroyed, so
        // no instance is destroyed twice.
        for (auto& instance : instances)
            if (instance.pdata != nullptr)
                plugin.destroy (&instance, nullptr);

        EXPECT_EQ (NPAPIProcessState::get().liveInstanceCount, 0);
        EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
        BrowserFunctions::reset();
    }

    /** A new instance embedded with the given parameters, in order. */
    NPP embed (std::vector<std::pair<const char*, const char*>> parameters, uint16_t mode = NP_EMBED)
    {
        // NPAPI takes the names and values as two parallel arrays of non-const strings, hence the
        // casts. The arrays exist only until this function returns.
        std::vector<char*> names, values;

        for (auto& p : parameters)
        {
            names.push_back (const_cast<char*> (p.first));
            values.push_back (const_cast<char*> (p.second));
        }

        // The slots lie in a fixed array because the NPP address identifies the instance for its
        // whole life. A test can make at most four instances, and a destroyed one does not free
        // its slot.
        auto& instance = instances[next++];
        // EXPECT is needed here, as the ASSERT macros only work in functions that return void.
        EXPECT_EQ (plugin.newp (const_cast<char*> ("application/velmosdk-plugin"), &instance, mode,
                                (int16_t)names.size(), names.data(), values.data(), nullptr),
                   NPERR_NO_ERROR);
        return &instance;
    }

    static juce::String embedParameterOf (NPP npp)
    {
        // Valid only while the instance lives, since pdata is null after its destruction.
        return static_cast<JucePluginInstance*> (npp->pdata)->getEmbedParameter();
    }

    NPPluginFuncs plugin {};
    NPAPITestBrowser browser;
    NPP_t instances[4] {};
    int next = 0;
};

// Keeps each report as one string in order of arrival. Comparing with a list of one entry thus
// checks the kind of outcome, its data and that it came only once.
struct RecordingListener : public URLFetchListener
{
    void fetchSucceeded (const juce::String& url, const juce::String& received) override
    {
        outcomes.add ("succeeded " + url + " " + received);
    }

    void fetchFailed (const juce::String& url) override
    {
        outcomes.add ("failed " + url);
    }

    juce::StringArray outcomes;
};
} // namespace

// Names are compared with their case and the first match wins: "l" is passed over, "token-one" is
// taken and the second "L" is ignored.
TEST_F (NPAPIEntryTest, OnlyTheFirstParameterNamedExactlyLCounts)
{
    const auto first = embed (
        { { "type", "application/velmosdk-plugin" }, { "l", "lower" }, { "L", "token-one" }, { "L", "token-two" } });

    EXPECT_EQ (embedParameterOf (first), "token-one");
    EXPECT_EQ (NPAPIProcessState::get().lastEmbedParameter, "token-one");
    EXPECT_NE (LoggerRegistry::getInstance()->findLogger ("webplugin"), nullptr);
}

// An instance without the parameter takes over the one last given in the process, so the second
// gets "token-one". A parameter of its own wins for the third and leaves the first instance's
// value alone.
TEST_F (NPAPIEntryTest, ASecondInstanceKeepsTheFirstsParameterUnlessItHasItsOwn)
{
    const auto first = embed ({ { "L", "token-one" } });
    auto* firstLogger = LoggerRegistry::getInstance()->findLogger ("webplugin");
    ASSERT_NE (firstLogger, nullptr);

    const auto second = embed ({ { "src", "x" } });
    EXPECT_EQ (embedParameterOf (second), "token-one");
    EXPECT_EQ (LoggerRegistry::getInstance()->findLogger ("webplugin"), firstLogger) << "the logger lives on";

    const auto third = embed ({ { "L", "token-three" } });
    EXPECT_EQ (embedParameterOf (third), "token-three");
    EXPECT_EQ (embedParameterOf (first), "token-one");
    // Giving the parameter again registers another logger under the same name, and the lookup now
    // finds the new one.
    EXPECT_NE (LoggerRegistry::getInstance()->findLogger ("webplugin"), firstLogger) << "a second logger";
    EXPECT_EQ (NPAPIProcessState::get().liveInstanceCount, 3);

    // Only when the last of the three is gone does the live count reach zero, which makes the next
    // instance a first one again.
    for (auto* npp : { first, second, third })
        EXPECT_EQ (plugin.destroy (npp, nullptr), NPERR_NO_ERROR);

    // A new generation starts afresh: no logger, no parameter; a full-page instance reads no parameters.
    const auto fresh = embed ({ { "L", "full-page" } }, NP_FULL);
    EXPECT_EQ (embedParameterOf (fresh), juce::String());
    EXPECT_EQ (LoggerRegistry::getInstance()->findLogger ("webplugin"), nullptr);
}

TEST_F (NPAPIEntryTest, MissingParameterListsAreNotRead)
{
    // The count says three parameters but both arrays are null. The entry must check the pointers
    // as well as the count.
    auto& instance = instances[next++];
    ASSERT_EQ (plugin.newp (const_cast<char*> ("application/velmosdk-plugin"), &instance, NP_EMBED, 3, nullptr, nullptr,
                            nullptr),
               NPERR_NO_ERROR);
    EXPECT_EQ (embedParameterOf (&instance), juce::String());
}

TEST_F (NPAPIEntryTest, AFetchContextGathersTheDataAndReportsOnce)
{
    const auto npp = embed ({});

    struct
    {
        NPReason reason;
        const char* expected;
    } const cases[] = { { NPRES_DONE, "succeeded https://example.com/a abcdef" },
                        { NPRES_NETWORK_ERR, "failed https://example.com/a" },
                        { NPRES_USER_BREAK, "failed https://example.com/a" } };

    for (const auto& c : cases)
    {
        RecordingListener listener;
        NPStream stream {};
        // The context reports to the listener, which therefore has to live until NPP_URLNotify has
        // run.
        stream.notifyData = new URLFetchCtx (listener); // the browser hands it back to NPP_URLNotify, which deletes it

        // The text of a chunk ends at its first NUL, so "abc" is kept and "x" is dropped. The
        // entry still reports all 5 bytes as taken, because a smaller number would tell the
        // browser that data was left over. With "def" the result is "abcdef".
        char chunk[] = { 'a', 'b', 'c', '\0', 'x' };
        EXPECT_EQ (plugin.write (npp, &stream, 0, 5, chunk), 5);
        EXPECT_EQ (plugin.write (npp, &stream, 5, 3, const_cast<char*> ("def")), 3);
        plugin.urlnotify (npp, "https://example.com/a", c.reason, stream.notifyData);

        EXPECT_EQ (listener.outcomes, juce::StringArray (c.expected));
    }
}

TEST_F (NPAPIEntryTest, EntriesTraceTheirScopeUnderTheirOwnNames)
{
    LogCapture capture;
    const auto npp = embed ({});
    capture.attach();

    // The record is all zero, so its window handle is null. This leads to the branch that traces
    // "Window was 0".
    NPWindow window {};
    plugin.setwindow (npp, &window);
    // Without notify data there is no fetch context to report to or delete; the entry only traces
    // its scope.
    plugin.urlnotify (npp, "u", NPRES_DONE, nullptr);
    plugin.destroy (npp, nullptr);

    // The plug-in's release closes every logger; a new one hears the rest.
    capture.attach();
    NP_Shutdown();

    for (const auto* name : { "NPP_SetWindow", "NPP_URLNotify", "NPP_Destroy", "NP_Shutdown",
                              "JucePluginInstance::setWindow", "JucePluginInstance::~JucePluginInstance" })
        EXPECT_TRUE (capture.contains (juce::String ("Enter: \t(") + name + ":")) << name;

    // The instance appears in the trace as its address written as a number, so the expected text
    // is built with the same conversion.
    EXPECT_TRUE (capture.contains ("TRACE", "SETTING WINDOW for npp " + juce::String ((juce::pointer_sized_uint)npp)));
    EXPECT_TRUE (capture.contains ("TRACE", "NP_Shutdown Called"));
    EXPECT_TRUE (capture.contains ("TRACE", "Window was 0, time to delete and zero!"));
}

namespace
{
/** A real window standing in for the browser's plug-in window of an instance. */
struct PluginWindow
{
    // Unlike a zeroed record, this one names a real window and its true size, so the holder
    // attaches without resizing it.
    PluginWindow()
    {
        handle = CreateWindowExW (0, L"STATIC", L"plugin", WS_POPUP | WS_CLIPCHILDREN, 10, 10, 300, 200, nullptr,
                                  nullptr, GetModuleHandleW (nullptr), nullptr);
        originalProc = GetWindowLongPtrW (handle, GWLP_WNDPROC);
        record.window = handle;
        record.width = 300;
        record.height = 200;
        record.type = NPWindowTypeWindow;
    }

    ~PluginWindow()
    {
        if (IsWindow (handle))
            DestroyWindow (handle);
    }

    HWND handle = nullptr;
    LONG_PTR originalProc = 0;
    NPWindow record {};
};

// Wraps the object without adding a reference. Whoever passes the variant to something that keeps
// it has to retain the object first.
NPVariant objectVariant (NPObject* object)
{
    NPVariant variant {};
    variant.type = NPVariantType_Object;
    variant.value.objectValue = object;
    return variant;
}
} // namespace

// A first instance clears away what earlier instances logged through. It must tell those loggers
// from others by more than their name, since a logger added by hand may also be called
// "webplugin".
TEST_F (NPAPIEntryTest, AFirstInstanceRemovesOnlyTheLoggersOfEarlierInstances)
{
    const auto first = embed ({ { "L", "token-one" } });
    EXPECT_NE (LoggerRegistry::getInstance()->findLogger ("webplugin"), nullptr);
    ASSERT_EQ (plugin.destroy (first, nullptr), NPERR_NO_ERROR);

    // Another host in the process (the ActiveX control) logs through a logger of its own, and an earlier
    // instance's logger is still registered.
    LoggerRegistry::getInstance()->addLogger (std::make_unique<MyFileLogger> ("webplugin"));
    LogCapture control;
    control.attach ("control");

    // The live count went back to zero above, so this instance counts as a first one and does the
    // clearing.
    const auto fresh = embed ({});
    EXPECT_NE (LoggerRegistry::getInstance()->findLogger ("control"), nullptr) << "the control's logger survives";
    EXPECT_NE (LoggerRegistry::getInstance()->findLogger ("webplugin"), nullptr) << "not an instance's logger";

    // A logger that is registered but no longer written to would pass the lookups above, so a line
    // is sent through as well.
    HY_LOG_TRACE ("after the second generation");
    EXPECT_TRUE (control.contains ("after the second generation"));

    const auto third = embed ({ { "L", "token-three" } });
    ASSERT_EQ (plugin.destroy (fresh, nullptr), NPERR_NO_ERROR);
    ASSERT_EQ (plugin.destroy (third, nullptr), NPERR_NO_ERROR);
}

TEST_F (NPAPIEntryTest, TheBrowserDestroyingTheInstanceDuringAPageQueryOfSetWindowLeavesNothingBehind)
{
    browser.setPageAddress ("https://www.example.com/call.html");
    PluginWindow window;
    const auto npp = embed ({});

    // The plug-in asks for the page address to log it.
    LogCapture capture;
    capture.attach();

    // The page query of the plug-in's OnPluginReady runs script that removes the element.
    int destroyed = 0;
    // The page is queried on the stack of the entry under test, so destroying here removes the
    // instance while its own methods are still running. The check of pdata keeps a repeated query
    // from destroying it again.
    browser.onQuery = [&] (const std::string& query)
    {
        if (query == "href" && npp->pdata != nullptr)
            destroyed += plugin.destroy (npp, nullptr) == NPERR_NO_ERROR ? 1 : 0;
    };

    // The entry reports success although its instance is gone when it returns, and it must not
    // touch the instance after the query.
    EXPECT_EQ (plugin.setwindow (npp, &window.record), NPERR_NO_ERROR);
    browser.onQuery = nullptr;

    EXPECT_EQ (destroyed, 1);
    EXPECT_EQ (npp->pdata, nullptr);
    EXPECT_EQ (GetWindowLongPtrW (window.handle, GWLP_WNDPROC), window.originalProc)
        << "no destroyed holder left attached to the window";
    EXPECT_EQ (GetWindow (window.handle, GW_CHILD), nullptr);
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
    EXPECT_EQ (NPAPIProcessState::get().liveInstanceCount, 0);
    browser.closeWindow();
    EXPECT_EQ (browser.liveObjects, 0);
}

TEST_F (NPAPIEntryTest, TheBrowserDestroyingTheInstanceWhileItsWindowGoesLeavesNothingBehind)
{
    browser.setPageAddress ("https://www.example.com/call.html");
    PluginWindow window;
    const auto npp = embed ({});
    // The window is attached before the hook is set. Otherwise the page query made on attaching
    // would already destroy the instance.
    ASSERT_EQ (plugin.setwindow (npp, &window.record), NPERR_NO_ERROR);

    LogCapture capture;
    capture.attach();

    // The browser destroys the plug-in's window first; the holder detaches in the window's WM_DESTROY, the
    // plug-in logs the page address, and the page's script removes the element during that query.
    browser.onQuery = [&] (const std::string& query)
    {
        if (query == "href" && npp->pdata != nullptr)
        {
            EXPECT_EQ (plugin.destroy (npp, nullptr), NPERR_NO_ERROR);
        }
    };

    // DestroyWindow runs the whole sequence before it returns: the window's last messages, the
    // holder's detaching, the query and the destruction of the instance.
    DestroyWindow (window.handle);
    browser.onQuery = nullptr;

    EXPECT_EQ (npp->pdata, nullptr);
    EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
    EXPECT_EQ (NPAPIProcessState::get().liveInstanceCount, 0);
    browser.closeWindow();
    EXPECT_EQ (browser.liveObjects, 0);
}

TEST_F (NPAPIEntryTest, TheBrowserDestroyingTheInstanceDuringAQueryOfAScriptCallOrGetValueLeavesNothingBehind)
{
    // setup() reads the user agent before its configuration; NPP_GetValue reads it for the reference rule.
    for (const bool duringGetValue : { false, true })
    {
        const auto npp = embed ({});
        NPObject* object = nullptr;

        // Refers to the local npp of this round, so the hook has to be cleared before the round
        // ends.
        const auto destroyOnUserAgent = [&] (const std::string& query)
        {
            if (query == "userAgent" && npp->pdata != nullptr)
            {
                EXPECT_EQ (plugin.destroy (npp, nullptr), NPERR_NO_ERROR);
            }
        };
        browser.onQuery = destroyOnUserAgent;

        if (duringGetValue)
        {
            // The return code is left unchecked; what counts is that the caller gets no object.
            plugin.getvalue (npp, NPPVpluginScriptableNPObject, &object);
            EXPECT_EQ (object, nullptr) << "no object for an instance the browser destroyed";
        }
        else
        {
            // NPP_GetValue reads the user agent as well. The hook is taken out while the object is
            // fetched, so that the destruction happens inside setup() and not before it.
            browser.onQuery = nullptr;
            ASSERT_EQ (plugin.getvalue (npp, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
            browser.onQuery = destroyOnUserAgent;

            const NPVariant arguments[] = { NPAPITestBrowser::stringVariant ("key"),
                                            NPAPITestBrowser::stringVariant ("third") };
            NPVariant result {};
            browser.table.invoke (npp, object, browser.intern ("setup"), arguments, 2, &result);
            NPAPITestBrowser::releaseVariant (&result);

            // The array is const and releaseVariant needs a pointer to a modifiable variant, so
            // each one is released through a copy that shares its string.
            for (auto argument : arguments)
                NPAPITestBrowser::releaseVariant (&argument);

            // The reference from NPP_GetValue belongs to the caller and outlives the instance, so
            // the object is only freed here.
            NPAPITestBrowser::releaseObject (object);
        }

        browser.onQuery = nullptr;
        EXPECT_EQ (npp->pdata, nullptr);
        EXPECT_EQ (VelmoWebPlugin::getRegisteredCount(), 0);
        EXPECT_EQ (NPAPIProcessState::get().liveInstanceCount, 0);
        EXPECT_EQ (browser.liveObjects, 0);
    }
}

// Reference counting alone cannot free objects that hold each other. Destroying the instance has
// to drop the properties stored on its object, and that lets the counts fall to zero.
TEST_F (NPAPIEntryTest, DestroyingTheInstanceBreaksTheCyclesThePageMadeThroughItsObject)
{
    const auto npp = embed ({});
    NPObject* object = nullptr;
    ASSERT_EQ (plugin.getvalue (npp, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);

    // plugin.self = plugin, and plugin.data = { owner: plugin }
    const auto self = objectVariant (object);
    EXPECT_TRUE (browser.table.setproperty (npp, object, browser.intern ("self"), &self));

    auto* data = browser.makePageObject();
    // The property takes over the reference it is given, so the object is retained for it. Now
    // each of the two objects is held by the other.
    NPAPITestBrowser::putProperty (data, "owner", objectVariant (NPAPITestBrowser::retainObject (object)));
    const auto dataValue = objectVariant (data);
    EXPECT_TRUE (browser.table.setproperty (npp, object, browser.intern ("data"), &dataValue));
    // The plug-in's object holds its own reference to the data by now, so the test gives up the
    // one it got on creation.
    NPAPITestBrowser::releaseObject (data);

    // A string property owns browser memory instead of a reference. It is what the count of live
    // blocks checks at the end.
    auto note = NPAPITestBrowser::stringVariant ("kept until the object goes");
    EXPECT_TRUE (browser.table.setproperty (npp, object, browser.intern ("note"), &note));
    NPAPITestBrowser::releaseVariant (&note);

    // The page lets go of the element; only the cycles would keep the objects.
    NPAPITestBrowser::releaseObject (object);
    ASSERT_EQ (plugin.destroy (npp, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ (browser.liveObjects, 0) << "the plug-in's object and the page's object are gone";
    EXPECT_EQ (browser.liveBlocks, 0);
}

// An exception must not cross the C boundary into the browser. Thrown from a page query, it
// becomes an error code and one log line in NPP_GetValue, and an empty result in a script call.
TEST_F (NPAPIEntryTest, AnExceptionInsideAnEntryFailsItAsNPAPIExpectsAndIsLogged)
{
    LogCapture capture;
    capture.attachOnce ("capture");
    const auto npp = embed ({});

    browser.onQuery = [] (const std::string& query)
    {
        if (query == "userAgent")
            throw std::bad_alloc();
    };

    NPObject* object = nullptr;
    EXPECT_EQ (plugin.getvalue (npp, NPPVpluginScriptableNPObject, &object), NPERR_GENERIC_ERROR);
    EXPECT_EQ (capture.countStartingWith ("NPAPI: NPP_GetValue failed: "), 1);

    browser.onQuery = nullptr;
    // The same instance answers normally once the query works again, so the failed call has left
    // it usable.
    ASSERT_EQ (plugin.getvalue (npp, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);

    browser.onQuery = [] (const std::string& query)
    {
        if (query == "userAgent")
            throw std::runtime_error ("the page's query failed");
    };

    const NPVariant arguments[] = { NPAPITestBrowser::stringVariant ("key"),
                                    NPAPITestBrowser::stringVariant ("third") };
    // A script method's failure is stopped by the core's own boundary: the page gets no result, and the
    // browser's invoke still returns normally.
    NPVariant result {};
    // Invoke returns true because the method exists and was called. The failure shows only in the
    // void result and the log.
    EXPECT_TRUE (browser.table.invoke (npp, object, browser.intern ("setup"), arguments, 2, &result));
    EXPECT_EQ (result.type, NPVariantType_Void);
    EXPECT_TRUE (capture.contains ("ERROR", "JSAPI: setup() failed: an exception was caught at the host boundary"));

    for (auto argument : arguments)
        NPAPITestBrowser::releaseVariant (&argument);

    browser.onQuery = nullptr;
    // The page's reference goes first; the instance itself is still alive and is destroyed in
    // TearDown.
    NPAPITestBrowser::releaseObject (object);
}
