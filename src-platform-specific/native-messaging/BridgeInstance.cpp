/*
 * Runs one plug-in on a thread of its own, fed through a queue. post() and close() change the
 * queue and the closing flag under queueLock and then signal the event. serve(), on the worker
 * thread, creates the plug-in, takes one message at a time and releases the plug-in once the queue
 * is empty and closing is set. Answers, errors and the created and destroyed notices leave through
 * the shared BridgeOutput. The plug-in pointer is used only on the worker thread, so it needs no
 * lock.
 */
#include "native-messaging/BridgeInstance.h"
#include "native-messaging/BridgeOutput.h"
#include "native-messaging/PageObjectHandle.h"

#include "core/VelmoWebPlugin.h"
#include "diagnostics/Log.h"
#include "diagnostics/LoggerRegistry.h"
#include "diagnostics/MyFileLogger.h"

namespace
{
/** As the other hosts do for the parameter "L": the plug-in log, once per process. */
void registerPluginLog()
{
    static std::once_flag registered;
    // Instances start on separate threads, so two may arrive here together. One adds the logger
    // while the other waits until it is there, and later instances add nothing.
    std::call_once (registered,
                    []
                    {
                        LoggerRegistry::getInstance()->addLogger (std::make_unique<MyFileLogger> ("webplugin"),
                                                                  LoggerRegistry::defaultMask);
                    });
}

bool actsOnRuntime (const juce::String& method)
{
    return method == "shutdownRuntime" || method == "stopRuntime";
}
} // namespace

//==============================================================================
class BridgeInstance::Worker : public juce::Thread
{
public:
    explicit Worker (BridgeInstance& ownerToServe)
        : juce::Thread ("page instance " + ownerToServe.getId())
        , owner (ownerToServe)
    {
    }

    void run() override
    {
        owner.serve();
    }

private:
    // Stays valid while the thread runs, because the instance's destructor waits for the thread
    // before its members go.
    BridgeInstance& owner;
};

void BridgeInstance::PluginReleaser::operator() (BrowserPluginComponent* pluginToRelease) const
{
    releaseBrowserPlugin (pluginToRelease);
}

//==============================================================================
BridgeInstance::BridgeInstance (const BridgeMessage& createMessage, BridgeOutput& outputToUse)
    : id (createMessage.instance)
    , page (createMessage.pageURL)
    , agent (createMessage.userAgent)
    , logToken (createMessage.logToken)
    , output (outputToUse)
    , worker (std::make_unique<Worker> (*this))
{
    // Started in the body, after every member is initialised, since serve() uses the queue, the
    // output and the id from the new thread at once.
    worker->startThread();
}

BridgeInstance::~BridgeInstance()
{
    close (true);
    waitUntilFinished();
}

void BridgeInstance::post (const BridgeMessage& message)
{
    {
        const juce::ScopedLock sl (queueLock);

        // A call that comes after close() is dropped without a reply, so nothing can be queued
        // behind the release.
        if (closing)
            return;

        calls.push_back (message);
    }

    queued.signal();
}

void BridgeInstance::close (bool dropQueued)
{
    {
        const juce::ScopedLock sl (queueLock);
        closing = true;

        // Only waiting calls go; one that is already running finishes. With three calls waiting,
        // close (false) still runs all three before the release, and close (true) runs none of
        // them.
        if (dropQueued)
            calls.clear();
    }

    queued.signal();
}

bool BridgeInstance::isFinished() const
{
    return ! worker->isThreadRunning();
}

void BridgeInstance::waitUntilFinished()
{
    // No timeout: a call still running in the plug-in holds the caller here until it returns. On
    // the instance's own thread this would wait for itself.
    worker->waitForThreadToExit (-1);
}

//==============================================================================
void BridgeInstance::serve()
{
    create();

    for (;;)
    {
        BridgeMessage next;
        bool haveCall = false, release = false;

        {
            const juce::ScopedLock sl (queueLock);

            if (! calls.empty())
            {
                next = std::move (calls.front());
                calls.pop_front();
                haveCall = true;
            }
            else
            {
                release = closing;
            }
        }

        // The lock is free by now, so post() and close() don't wait for a running call. A signal
        // sent between the unlock and the wait is kept by the event, so the wait returns at once
        // and the loop looks again.
        if (haveCall)
            call (next);
        else if (release)
            break;
        else
            queued.wait (-1);
    }

    this->release();
}

void BridgeInstance::create()
{
    if (logToken.isNotEmpty())
        registerPluginLog();

    plugin.reset (createBrowserPlugin());

    // The thread goes on without a plug-in: each later call gets the same error code, and the
    // instance still ends through close().
    if (plugin == nullptr)
    {
        output.sendError (BridgeMessage::pluginUnavailable, "the plug-in could not be made", id, -1);
        return;
    }

    // The slot of the hosts that are not ActiveX: one host kind per process, and this process has no other.
    plugin->setHostQueries (BrowserPluginComponent::HostKind::npapi, this);
    // The page queries are in place before this call, so the plug-in can ask for the page's
    // address from its first step on.
    plugin->OnPluginCreated (logToken);
    plugin->OnPluginReady();

    HY_LOG_TRACE ("Bridge: instance " + id + " created for " + page);
    output.send (BridgeMessage::created (id), id, -1, "created");
}

void BridgeInstance::call (const BridgeMessage& message)
{
    if (plugin == nullptr)
    {
        output.sendError (BridgeMessage::pluginUnavailable, "the plug-in could not be made", id, message.call);
        return;
    }

    // Holds the script object for the whole call, because methods is a plain pointer to it.
    const auto scriptObject = plugin->getJavascriptObject();
    auto* methods = scriptObject.getDynamicObject();
    const juce::Identifier name (message.method);

    if (methods == nullptr || ! methods->hasMethod (name))
    {
        output.sendError (BridgeMessage::noSuchMethod,
                          "plugin." + message.method +
                              " is not a method (before setup() has returned true only "
                              "setup, log, heartBeat, shutdownRuntime and stopRuntime are)",
                          id, message.call);
        return;
    }

    // The page's own address decides, as the browser reported it; the extension only runs its page script on
    // the whitelist's sites, and this holds for any page the browser might still route here.
    if (actsOnRuntime (message.method))
    {
        auto* webPlugin = dynamic_cast<VelmoWebPlugin*> (plugin.get());

        // A plug-in of another type has no whitelist to ask, and is refused like a page that is
        // not on it.
        if (webPlugin == nullptr || ! webPlugin->IsAllowedDomain())
        {
            output.sendError (BridgeMessage::notAllowed,
                              "plugin." + message.method +
                                  " acts on the runtime and answers only pages on the "
                                  "whitelist, not " +
                                  page,
                              id, message.call);
            return;
        }
    }

    juce::Array<juce::var> arguments;

    for (const auto& argument : message.arguments)
    {
        // A page object arrives as a number: {"object": 7} becomes a handle made with 7, this
        // instance's id and the output. A plain value passes unchanged.
        if (argument.pageObject >= 0)
            arguments.add (juce::var (new PageObjectHandle (output, id, argument.pageObject)));
        else
            arguments.add (argument.value);
    }

    const auto value =
        methods->invokeMethod (name, juce::var::NativeFunctionArgs (scriptObject, arguments.begin(), arguments.size()));

    if (message.method == "setup")
    {
        // The methods the page may call from now on: the rest appear once setup has returned true.
        juce::StringArray names;

        for (const auto& property : methods->getProperties())
            if (property.value.isMethod())
                names.add (property.name.toString());

        output.send (BridgeMessage::result (id, message.call, value, &names), id, message.call,
                     "the answer of plugin.setup");
        return;
    }

    output.send (BridgeMessage::result (id, message.call, value, nullptr), id, message.call,
                 "the answer of plugin." + message.method);
}

void BridgeInstance::release()
{
    if (plugin != nullptr)
    {
        // Taken away first, so the plug-in can't query this instance while it is being released.
        plugin->setHostQueries (BrowserPluginComponent::HostKind::npapi, nullptr);
        plugin.reset();
    }

    HY_LOG_TRACE ("Bridge: instance " + id + " released");
    // Sent even when no plug-in could be made, so the end of an instance is reported in either
    // case.
    output.send (BridgeMessage::destroyed (id), id, -1, "destroyed");
}

//==============================================================================
juce::String BridgeInstance::pageURL()
{
    // page and agent are const and set before the thread starts, so they can be read from any
    // thread without the lock.
    return page;
}

juce::String BridgeInstance::userAgent()
{
    return agent;
}
