#pragma once

#include "core/BrowserPluginComponent.h"
#include "native-messaging/BridgeMessage.h"

#include <deque>
#include <memory>

class BridgeOutput;

/** One plug-in instance the page created through the extension: what the NPAPI holder is for an embed
    element. It creates the plug-in with createBrowserPlugin(), answers its page queries with the frame's
    address that the browser gave the extension (never one the page wrote), runs the page's calls on the
    script object and releases the plug-in with releaseBrowserPlugin(), as a page's destroy does.

    Threads: every message of the instance runs on the instance's own thread, in arrival order, so a call
    that waits for the runtime holds up only this page element; the runtime's events reach the page from
    the message thread meanwhile. post() and close() come from the bridge's reading thread. After close()
    the thread releases the plug-in and ends; the owner deletes the instance once isFinished().
*/
class BridgeInstance : private BrowserHostQueries
{
public:
    BridgeInstance (const BridgeMessage& create, BridgeOutput& output);
    ~BridgeInstance() override;

    const juce::String& getId() const noexcept
    {
        return id;
    }

    /** Queues a call. */
    void post (const BridgeMessage& call);

    /** Queues the release and ends the thread after it. With dropQueued the calls not yet begun are
        dropped (the browser has gone and nobody waits for their answers).
    */
    void close (bool dropQueued);

    /** True once the plug-in has been released and the thread has ended. */
    bool isFinished() const;

    /** Waits for the thread to end. */
    void waitUntilFinished();

private:
    class Worker;

    struct PluginReleaser
    {
        void operator() (BrowserPluginComponent* plugin) const;
    };

    // BrowserHostQueries
    juce::String pageURL() override;
    juce::String userAgent() override;

    void create();
    void call (const BridgeMessage& message);
    void release();

    /** Runs queued messages until the release; on the instance's thread. */
    void serve();

    const juce::String id, page, agent, logToken;
    BridgeOutput& output;
    std::unique_ptr<BrowserPluginComponent, PluginReleaser> plugin;

    juce::CriticalSection queueLock;
    juce::WaitableEvent queued;
    std::deque<BridgeMessage> calls;
    bool closing = false;

    std::unique_ptr<Worker> worker;

    JUCE_DECLARE_NON_COPYABLE (BridgeInstance)
};
