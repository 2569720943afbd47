#pragma once

/*  What the plug-in core's tests share: a host that answers the page queries, page callback objects
    that record what reaches them, the log capture under the plug-in logger's name, and a handle that releases a plug-in
   the way a host does. Everything here is a real object of the kind a host hands the plug-in.
*/

#include "core/BrowserPluginComponent.h"
#include "core/VelmoWebPlugin.h"
#include "diagnostics/LoggerRegistry.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace PluginTestKit
{
/** Answers the page-address and user-agent queries as a holder does. */
struct TestHost final : public BrowserHostQueries
{
    explicit TestHost (juce::String url = "https://meet.halcyra.com/room/7", juce::String agent = "TestBrowser/1.0")
        : url (std::move (url))
        , agent (std::move (agent))
    {
    }

    juce::String pageURL() override
    {
        return url;
    }

    juce::String userAgent() override
    {
        return agent;
    }

    juce::String url, agent;
};

/** One call that reached a page object: the function's name and its arguments as text. */
struct ReceivedCall
{
    juce::String name;
    juce::StringArray arguments;

    juce::String describe() const
    {
        return name + "(" + arguments.joinIntoString (", ") + ")";
    }
};

using CallLog = std::vector<ReceivedCall>;

inline std::vector<std::string> describe (const CallLog& calls)
{
    std::vector<std::string> texts;

    for (const auto& call : calls)
        texts.push_back (call.describe().toStdString());

    return texts;
}

/** The page's callback object: every callback name is a method that records its call. */
struct PageCallbacks final : public juce::DynamicObject
{
    PageCallbacks()
    {
        for (auto* name :
             { "onConnected", "onCallFinished", "onCallCanceled", "onIncomingCall", "onOutGoingCall", "onCallConnected",
               "onCallConfirmation", "onError", "onCallMyVideoChange", "onCallEndQualityStats", "onCallQuality" })
        {
            const juce::String functionName (name);

            setMethod (name,
                       [this, functionName] (const juce::var::NativeFunctionArgs& args)
                       {
                           ReceivedCall call { functionName, {} };

                           for (int i = 0; i < args.numArguments; ++i)
                               call.arguments.add (args.arguments[i].isBool()
                                                       ? (bool)args.arguments[i] ? "true" : "false"
                                                       : args.arguments[i].toString());

                           calls.push_back (call);
                           receivers.push_back (args.thisObject.getDynamicObject());
                           return juce::var();
                       });
        }
    }

    std::vector<std::string> received() const
    {
        return describe (calls);
    }

    CallLog calls;
    std::vector<juce::DynamicObject*> receivers;
};

/** A page function handed to tryLogin or completeImprint: the host bridge makes it an object whose
    "call" method runs the function with its first argument as the receiver.
*/
struct LoginFunction final : public juce::DynamicObject
{
    LoginFunction (juce::String tagToUse, std::shared_ptr<CallLog> sharedLog)
        : tag (std::move (tagToUse))
        , log (std::move (sharedLog))
    {
        setMethod ("call",
                   [this] (const juce::var::NativeFunctionArgs& args)
                   {
                       ReceivedCall call { tag, {} };

                       for (int i = 1; i < args.numArguments; ++i)
                           call.arguments.add (args.arguments[i].toString());

                       receiverWasSelf = args.numArguments > 0 && args.arguments[0].getDynamicObject() == this;
                       log->push_back (call);
                       return juce::var();
                   });
    }

    juce::String tag;
    std::shared_ptr<CallLog> log;
    bool receiverWasSelf = false;
};

/** The name the plug-in's own logger has: the client looks its logger up by it. */
constexpr const char* pluginLoggerName = "webplugin";

/** A plug-in as a holder keeps it: created through createBrowserPlugin, with a host answering its
    queries, handed back through releaseBrowserPlugin.
*/
struct HostedPlugin
{
    explicit HostedPlugin (TestHost* hostToUse = nullptr)
        : plugin (static_cast<VelmoWebPlugin*> (createBrowserPlugin()))
    {
        if (hostToUse != nullptr)
            plugin->setHostQueries (BrowserPluginComponent::HostKind::npapi, hostToUse);
    }

    ~HostedPlugin()
    {
        release();
    }

    void release()
    {
        if (plugin != nullptr)
        {
            plugin->setHostQueries (BrowserPluginComponent::HostKind::npapi, nullptr);
            releaseBrowserPlugin (std::exchange (plugin, nullptr));
        }
    }

    VelmoWebPlugin* operator->() const noexcept
    {
        return plugin;
    }

    /** The script object as the browser gets it. */
    juce::var script() const
    {
        return plugin->getJavascriptObject();
    }

    VelmoWebPlugin* plugin;

    JUCE_DECLARE_NON_COPYABLE (HostedPlugin)
};

/** Calls a method of a script object the way a host bridge does. */
inline juce::var callScript (const juce::var& object, const char* method, const std::vector<juce::var>& arguments = {})
{
    auto* dynamicObject = object.getDynamicObject();

    if (dynamicObject == nullptr || ! dynamicObject->hasMethod (method))
    {
        ADD_FAILURE() << "the script object has no method " << method;
        return {};
    }

    return dynamicObject->invokeMethod (
        method, juce::var::NativeFunctionArgs (object, arguments.data(), (int)arguments.size()));
}

inline bool hasScriptMethod (const juce::var& object, const char* method)
{
    auto* dynamicObject = object.getDynamicObject();
    return dynamicObject != nullptr && dynamicObject->hasMethod (method);
}

/** A fresh logger registry with a capturing logger, and no plug-in left registered. */
class PluginCoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LoggerRegistry::deleteInstance();
        ASSERT_EQ (VelmoWebPlugin::getRegisteredCount(), 0) << "a previous test left a plug-in registered";
        log.attach (pluginLoggerName);
    }

    void TearDown() override
    {
        LoggerRegistry::deleteInstance();
    }

    LogCapture log;
};
} // namespace PluginTestKit
