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

#include <gtest/gtest.h>

#include <vector>

namespace
{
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
        std::vector<char*> names, values;

        for (auto& p : parameters)
        {
            names.push_back (const_cast<char*> (p.first));
            values.push_back (const_cast<char*> (p.second));
        }

        auto& instance = instances[next++];
        EXPECT_EQ (plugin.newp (const_cast<char*> ("application/velmosdk-plugin"), &instance, mode,
                                (int16_t)names.size(), names.data(), values.data(), nullptr),
                   NPERR_NO_ERROR);
        return &instance;
    }

    static juce::String embedParameterOf (NPP npp)
    {
        return static_cast<JucePluginInstance*> (npp->pdata)->getEmbedParameter();
    }

    NPPluginFuncs plugin {};
    NPAPITestBrowser browser;
    NPP_t instances[4] {};
    int next = 0;
};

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

TEST_F (NPAPIEntryTest, OnlyTheFirstParameterNamedExactlyLCounts)
{
    const auto first = embed (
        { { "type", "application/velmosdk-plugin" }, { "l", "lower" }, { "L", "token-one" }, { "L", "token-two" } });

    EXPECT_EQ (embedParameterOf (first), "token-one");
    EXPECT_EQ (NPAPIProcessState::get().lastEmbedParameter, "token-one");
    EXPECT_NE (LoggerRegistry::getInstance()->findLogger ("webplugin"), nullptr);
}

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
    EXPECT_NE (LoggerRegistry::getInstance()->findLogger ("webplugin"), firstLogger) << "a second logger";
    EXPECT_EQ (NPAPIProcessState::get().liveInstanceCount, 3);

    for (auto* npp : { first, second, third })
        EXPECT_EQ (plugin.destroy (npp, nullptr), NPERR_NO_ERROR);

    // A new generation starts afresh: no logger, no parameter; a full-page instance reads no parameters.
    const auto fresh = embed ({ { "L", "full-page" } }, NP_FULL);
    EXPECT_EQ (embedParameterOf (fresh), juce::String());
    EXPECT_EQ (LoggerRegistry::getInstance()->findLogger ("webplugin"), nullptr);
}

TEST_F (NPAPIEntryTest, MissingParameterListsAreNotRead)
{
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
        stream.notifyData = new URLFetchCtx (listener); // the browser hands it back to NPP_URLNotify, which deletes it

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

    NPWindow window {};
    plugin.setwindow (npp, &window);
    plugin.urlnotify (npp, "u", NPRES_DONE, nullptr);
    plugin.destroy (npp, nullptr);

    // The plug-in's release closes every logger; a new one hears the rest.
    capture.attach();
    NP_Shutdown();

    for (const auto* name : { "NPP_SetWindow", "NPP_URLNotify", "NPP_Destroy", "NP_Shutdown",
                              "JucePluginInstance::setWindow", "JucePluginInstance::~JucePluginInstance" })
        EXPECT_TRUE (capture.contains (juce::String ("Enter: \t(") + name + ":")) << name;

    EXPECT_TRUE (capture.contains ("TRACE", "SETTING WINDOW for npp " + juce::String ((juce::pointer_sized_uint)npp)));
    EXPECT_TRUE (capture.contains ("TRACE", "NP_Shutdown Called"));
    EXPECT_TRUE (capture.contains ("TRACE", "Window was 0, time to delete and zero!"));
}
