/*
 * Plays a single page session. run() loads the script, creates the plug-in, evaluates the page in
 * a ScriptEngine and then pumps messages until `finished` is set or the deadline passes. Traffic
 * between page and plug-in arrives through the observer methods, which pass it to the transcript.
 * The verdict lives in `finished`, `succeeded` and `outcome`, which finish() alone changes.
 * Teardown has a fixed order (timers, engine, plug-in) and can run twice, from run() and from the
 * destructor.
 */
#include "PageHost.h"
#include "DefaultPage.h"
#include "bridge/PageObjectWrapper.h"
#include "bridge/ScriptValueBridge.h"

#include "core/VelmoWebPlugin.h"
#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyFileLogger.h"
#include "protocol/SystemUtils.h"

namespace
{
// What a browser gives every page besides the plug-in, on top of the host object.
const char* const browserPrelude = R"js(
var setTimeout = function (callback, delay) {
    if (typeof callback !== "function")
        throw new TypeError ("setTimeout takes a function");
    delay = Number (delay);
    return host.setTimeout (callback, delay > 0 ? Math.min (delay, 2147483647) : 0);
};
var clearTimeout = function (id) {
    host.clearTimeout (id);
};
var print = function () {
    host.print (Array.prototype.join.call (arguments, " "));
};
var console = { log: print, info: print, warn: print, error: print };
)js";

// The plug-in's calls into the page come from these labels (the arguments of plug-in methods).
const juce::String pluginLabel ("plugin");

// The dot keeps mere look-alikes out: "plugin" and "plugin.setup" pass, "plugins" does not.
bool comesFromPlugin (const juce::String& label)
{
    return label == pluginLabel || label.startsWith (pluginLabel + ".");
}

} // namespace

//==============================================================================
void PageHost::PluginReleaser::operator() (BrowserPluginComponent* pluginToRelease) const
{
    // unique_ptr calls this only for a non-null pointer. The plug-in goes back through its own
    // release function, not through delete.
    releaseBrowserPlugin (pluginToRelease);
}

// Options and transcript are kept by reference, so both must outlive the host. The start time is
// taken here, before the plug-in exists, because reportLogFile() uses it to tell this run's log
// from older ones.
PageHost::PageHost (const DemoOptions& optionsToUse, Transcript& transcriptToUse)
    : options (optionsToUse)
    , transcript (transcriptToUse)
    , startTime (juce::Time::getCurrentTime())
{
}

PageHost::~PageHost()
{
    // Covers the ways out of run() that return early. After a full run the engine and the plug-in
    // are already gone, and the call finds nothing left to release.
    removePlugin();
}

//==============================================================================
int PageHost::run()
{
    juce::String source, fileName;

    // loadPage() has already written the reason to the transcript. Nothing has been created yet,
    // so there is nothing to undo.
    if (! loadPage (source, fileName))
        return 1;

    const auto runtime = juce::File (SystemUtils::getRuntimeExePath());
    say ("host: page address " + options.pageURL + ", user agent \"" + DemoOptions::defaultUserAgent + "\"");
    say ("host: plug-in folder " + SystemUtils::getModuleDirectory() + ", runtime " + runtime.getFullPathName() +
         (runtime.existsAsFile() ? "" : " (missing)") + ", connectivity folder " + SystemUtils::getCommonDirectory());

    if (! embedPlugin())
    {
        say ("host: SCENARIO FAILED: createBrowserPlugin() gave no plug-in");
        return 1;
    }

    // The engine comes after the plug-in because the page's `plugin` global is the plug-in's
    // script object. The observer is set before any script runs, and the prelude is evaluated
    // before the page, which may use setTimeout or print in its first line.
    engine = std::make_unique<ScriptEngine>();
    engine->setObserver (this);
    engine->setGlobal (pluginLabel, plugin->getJavascriptObject());
    engine->setGlobal ("host", makeHostObject());
    engine->evaluate (browserPrelude, "browser-prelude.js");

    say ("host: running page script " + fileName);
    // The page may call host.finish() while this runs, and then the loop below is never entered.
    // The deadline is computed afterwards, so the time spent in this first evaluation does not
    // count against it.
    engine->evaluate (source, fileName);

    // The counter is an unsigned 32-bit number of milliseconds that wraps after about 49.7 days,
    // and the sum may wrap with it. The default of 30 seconds adds 30000.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)options.timeoutSeconds * 1000u;

    while (! finished)
    {
        // The signed difference stays right across a wrap. With the deadline at 1000 and the
        // counter at 4294967000, it is -1296, so 1296 ms remain; a plain comparison would report a
        // timeout at once. This holds for timeouts below 2^31 ms, about 24.8 days.
        if ((juce::int32) (juce::Time::getMillisecondCounter() - deadline) >= 0)
        {
            finish (false, "timed out after " + juce::String (options.timeoutSeconds) +
                               " s: the page did not finish its scenario");
            break;
        }

        // Page timers and messages for the plug-in are delivered in here. The 20 ms slices bring
        // control back to check `finished` and the deadline, so a callback that runs long delays
        // the timeout by as much.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }

    // Both ways out of the loop have set `finished`, so a script error during removal is still
    // printed but cannot change the verdict. The reports follow the release and so describe what
    // the plug-in leaves behind.
    removePlugin();
    reportLogFile();
    reportRuntime();

    if (succeeded)
        say ("host: scenario completed: " + outcome);
    else
        say ("host: SCENARIO FAILED: " + outcome);

    return succeeded ? 0 : 1;
}

// Fails only when a named file does not exist. A file that is empty or cannot be read gives an
// empty script, which never calls host.finish() and so ends in the timeout.
bool PageHost::loadPage (juce::String& source, juce::String& fileName)
{
    if (options.pageFile.isEmpty())
    {
        source = juce::String::fromUTF8 (DefaultPage::getText());
        fileName = DefaultPage::getFileName();
        return true;
    }

    // getChildFile() takes an absolute path as it is; only a relative one is resolved against the
    // working directory.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (options.pageFile);

    if (! file.existsAsFile())
    {
        say ("host: SCENARIO FAILED: the page file " + file.getFullPathName() + " does not exist");
        return false;
    }

    source = file.loadFileAsString();
    fileName = file.getFileName();
    return true;
}

bool PageHost::embedPlugin()
{
    // As the hosts do: the parameter "L" registers the plug-in log, and its value goes to the plug-in.
    if (options.logging)
    {
        // The logger is registered before the plug-in is created, so that it is in place for
        // whatever creation logs. The registry receives ownership.
        LoggerRegistry::getInstance()->addLogger (
            std::make_unique<MyFileLogger> ("webplugin", MyFileLogger::defaultMaximumPendingBytes,
                                            MyFileLogger::pluginFlushIntervalMs),
            LoggerRegistry::defaultMask);
        say ("host: embed parameter L=" + juce::String (DemoOptions::logParameter) +
             ": logger \"webplugin\" registered");
    }

    // From here the holder owns the plug-in and PluginReleaser hands it back on every path.
    plugin.reset (createBrowserPlugin());

    // A holder that gets none stays empty and tells the plug-in nothing.
    if (plugin == nullptr)
        return false;

    // Set before OnPluginCreated(), so that the plug-in can already ask for the page address and
    // user agent during that call. It receives a plain pointer to this host, which removePlugin()
    // takes back.
    plugin->setHostQueries (BrowserPluginComponent::HostKind::npapi, this);

    const juce::String embedParameter (options.logging ? DemoOptions::logParameter : "");
    plugin->OnPluginCreated (embedParameter);

    // The id is read through VelmoWebPlugin, so any other component type is shown as "?".
    const auto* webPlugin = dynamic_cast<VelmoWebPlugin*> (plugin.get());
    say ("host: createBrowserPlugin() made plug-in " +
         (webPlugin != nullptr ? webPlugin->getPluginId() : juce::String ("?")) + "; OnPluginCreated (\"" +
         embedParameter + "\")");

    // As the NPAPI holder does when the browser first hands it its window.
    plugin->OnPluginReady();
    say ("host: OnPluginReady() (the page's window)");
    return true;
}

void PageHost::removePlugin()
{
    // The page goes first, as when a browser closes a tab: its timers, then its script heap.
    timers.cancelAll();
    // The plug-in may still hold page objects. Their weak engine reference becomes null here, so a
    // callback made while the plug-in detaches returns void and does not enter a destroyed heap.
    engine.reset();

    // Empty when embedding failed or when an earlier call has already done the work.
    if (plugin != nullptr)
    {
        // As the NPAPI holder does when it detaches from the browser's window, before the release.
        plugin->OnPluginReady();
        say ("host: OnPluginReady() (detached from the window)");

        // The host pointer is cleared before the release, so that the plug-in's last steps cannot
        // call back into a host that may be in its destructor.
        plugin->setHostQueries (BrowserPluginComponent::HostKind::npapi, nullptr);
        plugin.reset();
        say ("host: releaseBrowserPlugin() done");
    }
}

void PageHost::reportLogFile()
{
    if (! options.logging)
    {
        say ("host: no plug-in log (--no-log: the page gave no parameter \"L\")");
        return;
    }

    // The plug-in names its log after the runtime it starts: webplugin-<pid>.log in its folder.
    juce::File newest;

    for (const auto& entry :
         juce::RangedDirectoryIterator (SystemUtils::getModuleDirectory(), false, "webplugin-*.log"))
    {
        const auto& file = entry.getFile();

        // The second of slack allows for file times coarser than the clock: a run started at 10.4
        // s accepts files from 9.4 s on, so a log stamped 10.0 still counts. Of several matches
        // the latest wins.
        if (file.getLastModificationTime() >= startTime - juce::RelativeTime::seconds (1) &&
            (newest == juce::File() || file.getLastModificationTime() > newest.getLastModificationTime()))
            newest = file;
    }

    if (newest != juce::File())
        say ("host: plug-in log file " + newest.getFullPathName());
    else
        say ("host: no plug-in log file was written (the plug-in opens it only when it starts the "
             "runtime itself; it found one already running)");
}

void PageHost::reportRuntime()
{
    // The plug-in never stops the runtime; only a page's shutdownRuntime does.
    const auto info = SystemUtils::readFirstLine (SystemUtils::getCommonDirectory() + SystemUtils::portFileName);
    // The process id is the text before the first colon: "4312:5000" gives 4312. Empty text gives
    // 0 and prints nothing. The file can outlast its process, hence the check that it is running.
    const auto processId = info.upToFirstOccurrenceOf (":", false, false).getIntValue();

    if (processId > 0 && SystemUtils::isProcessRunning (processId))
        say ("host: the runtime (process " + juce::String (processId) +
             ") is still running; a page stops it "
             "with plugin.shutdownRuntime()");
}

//==============================================================================
juce::var PageHost::makeHostObject()
{
    // The methods below capture this host as a plain pointer. They must not run after it is gone,
    // which removePlugin() ensures by destroying the engine first.
    juce::DynamicObject::Ptr hostObject (new juce::DynamicObject());
    hostObject->setProperty ("url", options.pageURL);
    hostObject->setProperty ("userAgent", DemoOptions::defaultUserAgent);

    hostObject->setMethod ("print",
                           [this] (const juce::var::NativeFunctionArgs& args)
                           {
                               say ("page: " + (args.numArguments > 0 ? args.arguments[0].toString() : juce::String()));
                               return juce::var();
                           });

    hostObject->setMethod ("setTimeout",
                           [this] (const juce::var::NativeFunctionArgs& args)
                           {
                               if (args.numArguments < 1)
                                   return juce::var (0);

                               // The prelude has already limited the delay to 0..2147483647, so it
                               // fits an int: 5e9 arrives as 2147483647, and "abc", which becomes
                               // NaN, arrives as 0.
                               const int delay = args.numArguments > 1 ? (int)args.arguments[1] : 0;
                               return juce::var (timers.add (args.arguments[0], delay));
                           });

    hostObject->setMethod ("clearTimeout",
                           [this] (const juce::var::NativeFunctionArgs& args)
                           {
                               if (args.numArguments > 0)
                                   timers.cancel ((int)args.arguments[0]);

                               return juce::var();
                           });

    hostObject->setMethod ("finish",
                           [this] (const juce::var::NativeFunctionArgs& args)
                           {
                               // Success has to be stated: host.finish() without arguments counts
                               // as failure.
                               const bool ok = args.numArguments > 0 && (bool)args.arguments[0];
                               finish (ok, args.numArguments > 1 ? args.arguments[1].toString() : juce::String());
                               return juce::var();
                           });

    // The var takes its own reference, so the object survives the local pointer.
    return juce::var (hostObject.get());
}

void PageHost::finish (bool pageSucceeded, const juce::String& message)
{
    // The first verdict stands. A page that has reported success stays successful even if a later
    // callback throws.
    if (finished)
        return;

    finished = true;
    succeeded = pageSucceeded;
    outcome = message.isNotEmpty()
                  ? message
                  : juce::String (pageSucceeded ? "the page reported success" : "the page reported failure");
}

//==============================================================================
juce::String PageHost::pageURL()
{
    return options.pageURL;
}

juce::String PageHost::userAgent()
{
    return DemoOptions::defaultUserAgent;
}

//==============================================================================
void PageHost::pageCallingObject (const juce::String& objectLabel, const juce::String& method,
                                  const juce::Array<juce::var>& arguments)
{
    // The test must match the one in pageCalledObject(), so that each beginCall() gets its
    // endCall(). Calls on other objects, such as `host`, are not shown.
    if (objectLabel == pluginLabel)
        transcript.beginCall ("page -> plugin." + method + "(" +
                              ScriptValueBridge::describeList (arguments.begin(), arguments.size()) + ")");
}

void PageHost::pageCalledObject (const juce::String& objectLabel, const juce::String& method,
                                 const juce::Array<juce::var>&, const juce::var& result)
{
    if (objectLabel == pluginLabel)
        transcript.endCall ("page <- plugin." + method + " returned",
                            result.isVoid() ? juce::String() : ScriptValueBridge::describe (result));
}

void PageHost::say (const juce::String& text)
{
    transcript.say (text);
}

void PageHost::objectCallingPage (const PageObjectWrapper& pageObject, const juce::String& method,
                                  const juce::Array<juce::var>& arguments, bool found)
{
    // The label tells where the page handed the object over, so page objects that did not come
    // through the plug-in stay out of the transcript.
    if (! comesFromPlugin (pageObject.getLabel()))
        return;

    const auto argumentText = ScriptValueBridge::describeList (arguments.begin(), arguments.size());

    // A login callback is called through its "call" method, with the function itself as `this`.
    if (pageObject.isFunction() && method == "call")
        say ("plugin -> page " + pageObject.describe() + ".call(" + argumentText + ")");
    else
        say ("plugin -> page " + method + "(" + argumentText + ")" +
             (found ? "" : "   (the page has no such function)"));
}

void PageHost::uncaughtScriptError (const juce::String& where, const juce::String& message)
{
    say ("page error in " + where + ": " + message);
    // The transcript gets the whole message with its stack, the outcome only the first line:
    // "TypeError: x\n at f" becomes "TypeError: x".
    finish (false,
            "the page script raised an error in " + where + ": " + message.upToFirstOccurrenceOf ("\n", false, false));
}
