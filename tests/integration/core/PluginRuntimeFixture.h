#pragma once

/*  The plug-in core against the real reference runtime. The test executable stands in for the plug-in
    library: its folder (<build>/bin) holds the runtime, and the port file is <build>/Common/port. The
    runtime is started here and publishes only through that port file, so the plug-in's discovery
    finds exactly this runtime; the port file is removed afterwards.
*/

#include "client/QuarnClientAPI.h"
#include "core/VelmoPluginJuceAdapter.h"
#include "integration/RuntimeProcess.h"
#include "protocol/SystemUtils.h"
#include "support/MessageLoop.h"
#include "unit/core/PluginTestKit.h"

namespace PluginTestKit
{
class PluginRuntimeTest : public PluginCoreTest
{
protected:
    void SetUp() override
    {
        PluginCoreTest::SetUp();
        QuarnClientAPI::ReleaseInstance();
        portFile().deleteFile();

        ASSERT_TRUE (runtime.start ({ "--publish", "port-file", "--port-file", portFile().getFullPathName(),
                                      "--event-delay-ms", "10", "--quality-interval-ms", "0" }))
            << "the reference runtime did not start";
    }

    void TearDown() override
    {
        plugins.clear();
        QuarnClientAPI::ReleaseInstance();

        if (runtime.isRunning())
        {
            runtime.control ("quit");
            runtime.waitForExit (10000);
        }

        portFile().deleteFile();
        PluginCoreTest::TearDown();
    }

    static juce::File portFile()
    {
        return juce::File (SystemUtils::getCommonDirectory()).getChildFile (SystemUtils::portFileName);
    }

    /** A plug-in as a holder makes it: created, then told it was created (which starts discovery). */
    HostedPlugin& embed (TestHost& hostToUse)
    {
        auto* plugin = plugins.add (new HostedPlugin (&hostToUse));
        (*plugin)->OnPluginCreated ("");
        return *plugin;
    }

    /** What each setup reports before anything else about the installation: nothing, since the
        runtime, the plug-in and (on Windows) the COM proxy beside them carry one version.
    */
    static std::vector<std::string> installationReports()
    {
        return {};
    }

    static std::vector<std::string> repeated (std::vector<std::string> lines, int times)
    {
        std::vector<std::string> all;

        for (int i = 0; i < times; ++i)
            all.insert (all.end(), lines.begin(), lines.end());

        return all;
    }

    /** The request texts the runtime has received, each without the client UUID in front and without
        the transaction id at the end.
    */
    juce::StringArray receivedRequests() const
    {
        juce::StringArray requests;

        for (auto text : runtime.control ("received"))
        {
            const auto xid = text.lastIndexOf (" [string:XID:");

            if (xid >= 0)
                text = text.substring (0, xid);

            requests.add (text);
        }

        return requests;
    }

    /** The received requests of one method ("StartCall"), without the leading token. */
    juce::StringArray receivedOf (const juce::String& method) const
    {
        juce::StringArray found;

        for (const auto& text : receivedRequests())
        {
            const auto body = text.fromFirstOccurrenceOf (" ", false, false);

            if (body == method || body.startsWith (method + " "))
                found.add (body);
        }

        return found;
    }

    bool waitForRequests (const juce::String& method, int count)
    {
        return pumpMessagesUntil ([&] { return receivedOf (method).size() >= count; }, 20000);
    }

    static juce::String clientUUID()
    {
        auto* client = QuarnClientAPI::getInstanceWithoutCreating();
        return client != nullptr ? client->getClientUUID() : juce::String();
    }

    RuntimeProcess runtime;
    juce::OwnedArray<HostedPlugin> plugins;
};
} // namespace PluginTestKit
