#pragma once

#include "client/QuarnClientAPIListener.h"
#include "core/BrowserPluginComponent.h"
#include "protocol/FileVersion.h"

#include <atomic>
#include <memory>

/** One embedded plug-in: the object a page talks to through its script object, and that turns the
    runtime's events into calls of the page's callback functions.

    Every live object is held in one process-wide registry; the process-wide runtime client is
    released when the last object leaves it. The hosts create objects with createBrowserPlugin() and
    hand them back with releaseBrowserPlugin().

    Threads: the host entry operations and the script API arrive on the browser's thread, runtime
    events on the message thread (the same thread under NPAPI; under ActiveX they can differ). What
    both threads touch is guarded: the page's callback object and the pending logins by their locks,
    callEnded and the registry count as atomics. No lock of the object, of the registry or of the
    runtime client is held while a page callback runs. The registry lock is held only to read or change
    the registry (and around the last release of the client); it is taken before the client's locks.

    A page may release its plug-in from inside any callback: every operation that calls the page
    checks afterwards whether the object still exists and touches no member once it has gone.
*/
class VelmoWebPlugin : public BrowserPluginComponent, public QuarnClientAPIListener
{
public:
    /** The whitelist and the Setup value (PluginConfig.h). */
    class PluginConfig;

    /** A login callback waiting for the login state of its login id. */
    struct PendingLogin
    {
        juce::String callId, loginId;
        juce::var callback;
    };

    /** Use OccupyPlugin(), which registers the object; the constructor runs under the registry lock. */
    explicit VelmoWebPlugin (const juce::String& id);
    ~VelmoWebPlugin() override;

    //==============================================================================
    // The registry

    /** Creates an object with a random id and registers it. */
    static VelmoWebPlugin* OccupyPlugin();

    /** Unregisters the object, deletes it when deleteObject is true, and tells the runtime it is gone;
        the last one out releases the runtime client, also when the delete or the send throws. Only the
        unregistering runs under the registry lock: the delete and the send may reach the page, which
        may create or release plug-ins meanwhile.
    */
    static void ReleasePlugin (VelmoWebPlugin* plugin, bool deleteObject);

    /** The live plug-in object (registered, or deactivated but not yet released) that is this
        component, or nullptr for any other pointer, a deleted object's included.
    */
    static VelmoWebPlugin* findLivePlugin (const BrowserPluginComponent* component);

    /** The number of registered objects. Read without the registry lock (Initialize may ask while the
        runtime client's listener lock is held, and the registry lock is taken before that lock).
    */
    static int getRegisteredCount() noexcept;

    //==============================================================================
    // Host entry operations

    juce::var getJavascriptObject() override;
    void OnPluginReady() override;
    void OnPluginCreated (const juce::String& embedParameter) override;
    void OnDeactivate() override;

    //==============================================================================
    // Used by the script object

    /** Keeps the page's callback object (a later setup() replaces the earlier one). */
    void setJavascriptObjectFromBrowser (const juce::var& callbacks);

    /** Makes the plug-in ready for its page; false while it is not (see the implementation). */
    bool Initialize (const juce::String& first, const juce::String& third);

    /** Unregisters from the runtime client and drops the configuration. */
    void Deinitialize();

    /** Counts 1, 2, ..., 1001, 1, ...; the first call after OnDeactivate() returns 0. */
    int advanceHeartBeat() noexcept;

    const juce::String& getPluginId() const noexcept
    {
        return pluginId;
    }

    bool isInitialized() const noexcept
    {
        return initialized;
    }

    /** Records a pending login and asks the runtime to log in. */
    void tryLogin (const juce::String& callId, const juce::String& loginId, const juce::var& callback);

    /** Records a pending login and sends the imprint to the runtime. */
    void completeImprint (const juce::String& callId, const juce::String& loginId, const juce::String& third,
                          const juce::var& callback);

    /** Calls, in order, and then forgets every pending login callback of the login id, compared in the
        form a request field carries it (fieldValueText), which is what the runtime echoes.
    */
    void notifyLoginState (const juce::String& loginId, const juce::String& result, const juce::String& data);

    //==============================================================================
    // Versions and installation

    static FileVersion getPluginVersion();
    static FileVersion getServerVersion();
    static FileVersion getProxyVersion();

    /** The runtime executable's owner, group and other permission digits ("755"), or "0". */
    static juce::String getServerPermissions();

    static bool isServerExist();

    /** True when the runtime's version is the plug-in's (and, where there is a proxy, the proxy's). */
    static bool verifyVersion();

    //==============================================================================
    /** Whether the embedding page's host is on the whitelist; false without a configuration. */
    bool IsAllowedDomain();

    //==============================================================================
    // Runtime events

    void OnLoginStatusChange (int status, const juce::String& loginId) override;
    void OnCallStatusChange (int status, const juce::String& callId, const juce::String& second) override;
    void OnCallMyVideoChange (bool flag) override;
    void OnExternalLoginRequest (const juce::String& loginId, const juce::String& data) override;
    void OnClientConnected() override;
    void OnClientDisconnected() override;
    void OnError (const juce::String& code, const juce::String& message) override;
    void OnCallEndQualityStats (const juce::String& stats) override;
    void OnCallQuality (const juce::String& first, const juce::String& second) override;

private:
    /** Releases the runtime client when no plug-in is registered (under the registry lock). */
    static void releaseClientIfNoneRegistered();

    /** Calls the named function of the page's callback object, if there is one. */
    void invokeCallback (const char* name, const juce::Array<juce::var>& arguments = {});

    void appendPendingLogin (const juce::String& callId, const juce::String& loginId, const juce::var& callback);

    /** Becomes null once the object has been deleted: checked after every call into the page. */
    using AliveCheck = juce::Component::SafePointer<VelmoWebPlugin>;

    std::unique_ptr<PluginConfig> config;
    bool deactivated = false;
    std::atomic<bool> callEnded { false };
    juce::String pluginId;
    juce::var javascriptObject;
    juce::var browserCallbacks;
    bool initialized = false;
    int heartBeatCounter = 0;
    int lastCallStatus = 100;
    int lastLoginStatus = 100;
    juce::String userAgent;
    juce::OwnedArray<PendingLogin> pendingLogins;

    // pendingLogins is changed on the script thread and on the message thread, which differ under
    // ActiveX; held only around list changes, never while a callback runs.
    juce::CriticalSection pendingLoginsLock;

    // browserCallbacks is replaced by setup() on the script thread and read by every event on the
    // message thread; held only to copy or replace the value, never while a callback runs.
    juce::CriticalSection browserCallbacksLock;

    JUCE_DECLARE_NON_COPYABLE (VelmoWebPlugin)
};
