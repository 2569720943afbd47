#pragma once

#include "DemoOptions.h"
#include "bridge/PageTimers.h"
#include "bridge/Transcript.h"
#include "bridge/ScriptEngine.h"
#include "core/BrowserPluginComponent.h"

#include <memory>

/** Plays the browser for one embedded plug-in, as the NPAPI host does: registers the plug-in log
    when the page gives "L", creates the plug-in, answers its questions about the page, hands its
    script object to the page script as `plugin`, and runs the message loop until the page says it
    is done (host.finish) or the time is up. The transcript shows every call between the page and
    the plug-in.

    The plug-in's folder is the folder of this program (the plug-in core finds its folder as that of
    the running code): the runtime it starts is the HalcyraVideoCalling beside it, the connectivity
    file is ../Common/port, and the log file webplugin-<runtime pid>.log is written beside it.
*/
class PageHost : private BrowserHostQueries, private ScriptEngine::Observer
{
public:
    PageHost (const DemoOptions& options, Transcript& transcript);
    ~PageHost() override;

    /** Runs the page; returns the exit code (0: the page finished and reported success). */
    int run();

private:
    struct PluginReleaser
    {
        void operator() (BrowserPluginComponent* plugin) const;
    };

    // BrowserHostQueries
    juce::String pageURL() override;
    juce::String userAgent() override;

    // ScriptEngine::Observer
    void pageCallingObject (const juce::String& objectLabel, const juce::String& method,
                            const juce::Array<juce::var>& arguments) override;
    void pageCalledObject (const juce::String& objectLabel, const juce::String& method,
                           const juce::Array<juce::var>& arguments, const juce::var& result) override;
    void objectCallingPage (const PageObjectWrapper& pageObject, const juce::String& method,
                            const juce::Array<juce::var>& arguments, bool found) override;
    void uncaughtScriptError (const juce::String& where, const juce::String& message) override;

    /** One transcript line, indented under the page's open plug-in calls. */
    void say (const juce::String& text);

    bool loadPage (juce::String& source, juce::String& fileName);
    juce::var makeHostObject();
    void finish (bool succeeded, const juce::String& message);
    bool embedPlugin();
    void removePlugin();
    void reportLogFile();
    void reportRuntime();

    const DemoOptions& options;
    Transcript& transcript;
    const juce::Time startTime;

    std::unique_ptr<BrowserPluginComponent, PluginReleaser> plugin;
    PageTimers timers;
    std::unique_ptr<ScriptEngine> engine;

    bool finished = false;
    bool succeeded = false;
    juce::String outcome;

    JUCE_DECLARE_NON_COPYABLE (PageHost)
};
