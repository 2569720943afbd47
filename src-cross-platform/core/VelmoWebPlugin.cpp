#include "core/VelmoWebPlugin.h"

#include "client/PluginVersion.h"
#include "client/QuarnClientAPI.h"
#include "core/FileModeBits.h"
#include "core/HostBoundary.h"
#include "core/PageCallbackNames.h"
#include "core/PluginConfig.h"
#include "core/VelmoPluginJuceAdapter.h"
#include "diagnostics/Log.h"
#include "diagnostics/LoggerRegistry.h"
#include "protocol/MessageFields.h"
#include "protocol/StatusCodes.h"
#include "protocol/SystemUtils.h"

namespace
{
/** Every live plug-in object of the process, and what guards it. */
struct PluginRegistry
{
    juce::CriticalSection lock;
    juce::SortedSet<VelmoWebPlugin*> plugins;

    // Objects that OnDeactivate took out of the registry while their host still owns them: a later
    // release may still delete these, but never a pointer that is in neither set (released twice, or
    // never made here), which would be a dangling one.
    juce::SortedSet<VelmoWebPlugin*> deactivated;

    juce::Random idGenerator { juce::Time::currentTimeMillis() };

    // plugins.size(), kept beside it under the lock, for readers that must not take the lock.
    std::atomic<int> count { 0 };

    void updateCount() noexcept
    {
        count.store (plugins.size(), std::memory_order_release);
    }
};

PluginRegistry& registry()
{
    static PluginRegistry instance;
    return instance;
}

juce::String versionText (const FileVersion& version)
{
    return SystemUtils::versionToString (version, ".");
}

using namespace PageCallbackNames;
} // namespace

//==============================================================================
BrowserPluginComponent* createBrowserPlugin() noexcept
{
    return HostBoundary::guard ("Plugin: createBrowserPlugin", (BrowserPluginComponent*)nullptr,
                                []() -> BrowserPluginComponent*
                                {
                                    HY_SCOPE_TRACE;
                                    return VelmoWebPlugin::OccupyPlugin();
                                });
}

void releaseBrowserPlugin (BrowserPluginComponent* plugin) noexcept
{
    HostBoundary::guard ("Plugin: releaseBrowserPlugin",
                         [plugin]
                         {
                             HY_SCOPE_TRACE;
                             VelmoWebPlugin::ReleasePlugin (VelmoWebPlugin::findLivePlugin (plugin), true);
                         });
}

//==============================================================================
VelmoWebPlugin::VelmoWebPlugin (const juce::String& id)
    : pluginId (id)
{
    javascriptObject = juce::var (new VelmoPluginJuceAdapter (*this));
    config = std::make_unique<PluginConfig>();
}

VelmoWebPlugin::~VelmoWebPlugin()
{
    const LoggingNeverThrows quiet; // a destructor: a failed log line must not end the process here
    HY_SCOPE_TRACE;

    {
        // Never leave a dangling pointer behind, however the object came to be deleted.
        auto& r = registry();
        const juce::ScopedLock sl (r.lock);
        r.plugins.removeValue (this);
        r.deactivated.removeValue (this);
        r.updateCount();
    }

    // A host wrapper may keep the script object alive; it must not reach this object any more.
    if (auto* adapter = dynamic_cast<VelmoPluginJuceAdapter*> (javascriptObject.getDynamicObject()))
        adapter->detachPlugin();

    Deinitialize();

    auto* loggers = LoggerRegistry::getInstance();
    loggers->flushAll();
    loggers->closeAll();

    deactivated = true;

    // Nothing reads the page's callback object any more, and keeping it would keep the page's objects.
    setJavascriptObjectFromBrowser ({});

    // The members then go in reverse order: pending logins with their callbacks, the user agent, the
    // script object (the adapter goes with its last reference), the id, the component.
}

//==============================================================================
VelmoWebPlugin* VelmoWebPlugin::OccupyPlugin()
{
    HY_SCOPE_TRACE;

    auto& r = registry();
    const juce::ScopedLock sl (r.lock);

    HY_LOG_TRACE ("Plugin: Creating instance of plugin");

    // Two 32-bit draws, the first one the high half, read as one signed 64-bit number.
    const auto high = (juce::uint64) (juce::uint32)r.idGenerator.nextInt();
    const auto low = (juce::uint64) (juce::uint32)r.idGenerator.nextInt();
    const auto id = juce::String ((juce::int64) ((high << 32) | low));

    auto plugin = std::make_unique<VelmoWebPlugin> (id);
    r.plugins.add (plugin.get());
    r.updateCount();

    HY_LOG_TRACE ("Plugin: Created new plugin with id = " + id + ", new count: " + juce::String (r.plugins.size()));
    return plugin.release();
}

void VelmoWebPlugin::ReleasePlugin (VelmoWebPlugin* plugin, bool deleteObject)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("Plugin: Trying to release plugin");

    auto& r = registry();
    juce::String id;

    {
        const juce::ScopedLock sl (r.lock);

        if (r.plugins.isEmpty())
        {
            HY_LOG_ERROR ("Plugin: Releasing of not existed plugin");
            return;
        }

        const auto wasRegistered = r.plugins.contains (plugin);

        if (! wasRegistered && ! r.deactivated.contains (plugin))
        {
            HY_LOG_ERROR ("Plugin: Releasing of not existed plugin");
            return;
        }

        id = plugin->pluginId;
        r.plugins.removeValue (plugin);
        r.updateCount();

        if (deleteObject)
            r.deactivated.removeValue (plugin);
        else
            r.deactivated.add (plugin);
    }

    // The rest runs without the registry lock: the destructor and a failed "DestroyClient" send reach
    // the page, which may create or release plug-ins from its callback. The last one out releases the
    // client even when something here throws.
    try
    {
        if (deleteObject)
            std::unique_ptr<VelmoWebPlugin> (plugin).reset();

        QuarnClientAPI::GetInstance()->Destroy (id);
        HY_LOG_TRACE ("Plugin: Removed plugin with id = " + id + ", new count: " + juce::String (getRegisteredCount()));
    }
    catch (...)
    {
        releaseClientIfNoneRegistered();
        throw;
    }

    releaseClientIfNoneRegistered();
}

void VelmoWebPlugin::releaseClientIfNoneRegistered()
{
    auto& r = registry();
    const juce::ScopedLock sl (r.lock);

    // Under the lock, so that no plug-in registers between the check and the release.
    if (r.plugins.isEmpty())
        QuarnClientAPI::ReleaseInstance();
}

VelmoWebPlugin* VelmoWebPlugin::findLivePlugin (const BrowserPluginComponent* component)
{
    auto& r = registry();
    const juce::ScopedLock sl (r.lock);

    // Only live objects are converted, so a stale pointer is compared but never used.
    for (auto* set : { &r.plugins, &r.deactivated })
        for (auto* plugin : *set)
            if (static_cast<const BrowserPluginComponent*> (plugin) == component)
                return plugin;

    return nullptr;
}

int VelmoWebPlugin::getRegisteredCount() noexcept
{
    return registry().count.load (std::memory_order_acquire);
}

//==============================================================================
// The host entry operations: each fails on its own, without throwing into the host.
juce::var VelmoWebPlugin::getJavascriptObject()
{
    return HostBoundary::guard ("Plugin: getJavascriptObject", juce::var(),
                                [this]
                                {
                                    HY_SCOPE_TRACE;
                                    return javascriptObject;
                                });
}

void VelmoWebPlugin::OnPluginReady()
{
    HostBoundary::guard ("Plugin: OnPluginReady",
                         [this]
                         {
                             HY_SCOPE_TRACE;
                             HY_LOG_TRACE ("Plugin: Embedded in " + getBrowserURL());
                         });
}

void VelmoWebPlugin::OnPluginCreated (const juce::String& embedParameter)
{
    HostBoundary::guard ("Plugin: OnPluginCreated",
                         [this, &embedParameter]
                         {
                             HY_SCOPE_TRACE;
                             HY_LOG_TRACE ("Plugin: OnPluginCreated: " + embedParameter + "id=" + pluginId);

                             // The page hears of a mismatch when it calls setup().
                             if (! verifyVersion())
                                 HY_LOG_ERROR ("Plugin: Plugin and server versions do not match");

                             QuarnClientAPI::GetInstance()->tryConnect (embedParameter);
                         });
}

void VelmoWebPlugin::OnDeactivate()
{
    HostBoundary::guard ("Plugin: OnDeactivate",
                         [this]
                         {
                             HY_SCOPE_TRACE;

                             deactivated = true;
                             HY_LOG_TRACE ("Plugin: Setting heartBeat to -1 OnDeactivate has been called. id=" +
                                           pluginId);
                             heartBeatCounter = -1;

                             // Out of the registry but alive: the host still owns the object and releases it later.
                             ReleasePlugin (this, false);
                         });
}

//==============================================================================
void VelmoWebPlugin::setJavascriptObjectFromBrowser (const juce::var& callbacks)
{
    HY_SCOPE_TRACE;

    // The replaced object is let go outside the lock: releasing a page object may call into the page.
    juce::var replaced (callbacks);

    const juce::ScopedLock sl (browserCallbacksLock);
    std::swap (browserCallbacks, replaced);
}

int VelmoWebPlugin::advanceHeartBeat() noexcept
{
    if (heartBeatCounter > 1000)
        heartBeatCounter = 1;
    else
        ++heartBeatCounter;

    return heartBeatCounter;
}

bool VelmoWebPlugin::Initialize (const juce::String& first, const juce::String& third)
{
    HY_SCOPE_TRACE;

    if (deactivated)
        return false;

    const AliveCheck alive (this);

    // Installation problems are reported to the page, but do not stop initialisation.
    if (! isServerExist())
    {
        HY_LOG_ERROR ("Plugin: missing RS executable!");
        OnError (ErrorCode::serverNotFound, ErrorCode::serverNotFoundMessage);
    }
    else if (! verifyVersion())
    {
        HY_LOG_ERROR ("Plugin: Plugin and server versions do not match, shutting down plugin!");

        const auto message = "Plugin(version: " + versionText (getPluginVersion()) +
                             ") and Server(version: " + versionText (getServerVersion()) +
                             " mode: " + getServerPermissions() + ") versions does not match.";
        OnError (ErrorCode::wrongVersion, message);
    }

    // The page's onError may have released this plug-in.
    if (alive == nullptr)
        return false;

    auto* client = QuarnClientAPI::GetInstance();
    client->getTimer().tickNow();

    if (userAgent.isEmpty())
    {
        userAgent = getUserAgent();
        HY_LOG_TRACE ("Plugin: UserAgent: " + userAgent);
    }

    if (! client->isConnected())
    {
        HY_LOG_TRACE ("Plugin: not ready ( not connected yet)");
        return false;
    }

    if (config == nullptr)
    {
        HY_LOG_TRACE ("Plugin: not ready yet (no config)");
        return false;
    }

    if (initialized)
    {
        HY_LOG_WARNING ("Plugin: ready, and already initialized");
        OnClientConnected();
        return true;
    }

    if (! IsAllowedDomain())
    {
        HY_LOG_TRACE ("Plugin: Unable to embed, shutting down plugin!");
        Deinitialize();

        if (getRegisteredCount() <= 1)
        {
            HY_LOG_TRACE ("Plugin: Release the connection");
            QuarnClientAPI::ReleaseInstance();
        }

        return false;
    }

    client->AddListener (this);

    if (auto* adapter = dynamic_cast<VelmoPluginJuceAdapter*> (javascriptObject.getDynamicObject()))
    {
        adapter->PublishAPI();

        // Marked first: a failed send reaches the page's onError, which may release this plug-in, and
        // its destructor must then find the listener registration to remove.
        initialized = true;
        const auto id = pluginId;
        client->Setup (first, third, config->setupValue, getBrowserURL(), userAgent, id);

        if (alive == nullptr)
            return false;

        HY_LOG_TRACE ("Plugin: initialization succeded");
        return true;
    }

    HY_LOG_ERROR ("Plugin: Fatal error, JS object is null");

    // Not covered by `initialized`, so Deinitialize would leave this registration behind.
    client->RemoveListener (this);
    return false;
}

void VelmoWebPlugin::Deinitialize()
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("Plugin: Deinitialize");

    if (initialized)
    {
        // A released client took its listener set with it; no new client is made just to remove us.
        if (auto* client = QuarnClientAPI::getInstanceWithoutCreating())
            client->RemoveListener (this);

        initialized = false;
    }

    config.reset();
}

//==============================================================================
FileVersion VelmoWebPlugin::getPluginVersion()
{
    return SystemUtils::parseVersion (pluginVersion);
}

FileVersion VelmoWebPlugin::getServerVersion()
{
    return SystemUtils::getFileVersion (SystemUtils::getRuntimeExePath());
}

FileVersion VelmoWebPlugin::getProxyVersion()
{
    return SystemUtils::getFileVersion (SystemUtils::getProxyExePath());
}

juce::String VelmoWebPlugin::getServerPermissions()
{
    HY_SCOPE_TRACE;

    int mode = 0;

    if (! FileModeBits::read (SystemUtils::getRuntimeExePath(), mode))
        return "0";

    return juce::String (((mode >> 6) & 7) * 100 + ((mode >> 3) & 7) * 10 + (mode & 7));
}

bool VelmoWebPlugin::isServerExist()
{
    HY_SCOPE_TRACE;

    int mode = 0;
    return FileModeBits::read (SystemUtils::getRuntimeExePath(), mode);
}

bool VelmoWebPlugin::verifyVersion()
{
    HY_SCOPE_TRACE;

    const auto server = getServerVersion();
    HY_LOG_TRACE ("Plugin: Server version: " + versionText (server));

    const auto plugin = getPluginVersion();
    HY_LOG_TRACE ("Plugin: plugin version: " + versionText (plugin));

#if JUCE_WINDOWS
    const auto proxy = getProxyVersion();
    HY_LOG_TRACE ("Plugin: Proxy version: " + versionText (proxy));

    return SystemUtils::versionsEqual (server, plugin) && SystemUtils::versionsEqual (server, proxy);
#else
    // Only Windows has the COM proxy; elsewhere the runtime alone has to match the plug-in.
    return SystemUtils::versionsEqual (server, plugin);
#endif
}

//==============================================================================
bool VelmoWebPlugin::IsAllowedDomain()
{
    HY_SCOPE_TRACE;

    // The address as the browser gave it: unescaping first could turn "host%2F@attacker.example"
    // into a path and hand the check a host that the browser never loaded.
    const auto url = getRawBrowserURL();
    HY_LOG_TRACE ("Plugin: Browser URL: " + url);

    const auto host = PluginConfig::hostOfAddress (url);
    HY_LOG_TRACE ("Plugin: Checking " + host + " against the config whitelist");

    if (! PluginConfig::isPlainHostName (host))
    {
        HY_LOG_TRACE ("Plugin: Refusing " + host + ": a host holds only letters, digits, \"-\", \"_\" and \".\"");
        return false;
    }

    if (PluginConfig::hasQueryOrFragmentRightAfterHost (url))
    {
        HY_LOG_TRACE ("Plugin: Refusing " + url + ": a query or fragment right after the host");
        return false;
    }

    return config != nullptr && config->IsAllowedDomain (host);
}

//==============================================================================
void VelmoWebPlugin::invokeCallback (const char* name, const juce::Array<juce::var>& arguments)
{
    // A local reference: the page may replace its callback object, or release this plug-in, from
    // inside the call.
    juce::var callbacks;

    {
        const juce::ScopedLock sl (browserCallbacksLock);
        callbacks = browserCallbacks;
    }

    if (auto* object = callbacks.getDynamicObject())
        object->invokeMethod (name, juce::var::NativeFunctionArgs (callbacks, arguments.begin(), arguments.size()));
}

void VelmoWebPlugin::OnLoginStatusChange (int status, const juce::String& loginId)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("Plugin: Login status changed from " + juce::String (lastLoginStatus) + " [" +
                  loginStatusName (lastLoginStatus) + "] to " + juce::String (status) + " [" +
                  loginStatusName (status) + "]");

    lastLoginStatus = status;

    const char* result = nullptr;

    switch (status)
    {
        case LoginStatus::loggedIn:
            HY_LOG_TRACE ("QuarnClientAPIListener::loggedIn");
            result = "SUCCESS";
            break;

        case LoginStatus::loginFailAlreadyLoggedIn:
            HY_LOG_TRACE ("QuarnClientAPIListener::loginFailAlreadyLoggedIn");
            result = "LOGGED_IN_WITH_DIFFERENT_USER";
            break;

        case LoginStatus::loginFailed:
            HY_LOG_TRACE ("QuarnClientAPIListener::loginFailed");
            result = "FAILED";
            break;

        default:
            return;
    }

    notifyLoginState (loginId, result, juce::String (status));
}

void VelmoWebPlugin::OnCallStatusChange (int status, const juce::String& callId, const juce::String& second)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("Plugin: Call status changed to " + juce::String (status) + " [" + callStatusName (status) +
                  "] for callid: " + callId);

    if (status == lastCallStatus)
        return;

    lastCallStatus = status;

    switch (status)
    {
        case CallStatus::ringingIn:
            HY_LOG_TRACE (onIncomingCall);
            invokeCallback (onIncomingCall, { callId, second });
            break;

        case CallStatus::ringingOut:
            HY_LOG_TRACE (onOutGoingCall);
            invokeCallback (onOutGoingCall, { callId });
            break;

        case CallStatus::inProgress:
            HY_LOG_TRACE (onCallConnected);
            invokeCallback (onCallConnected, { callId });
            break;

        case CallStatus::finished:
            callEnded = true;
            HY_LOG_TRACE (onCallFinished);
            invokeCallback (onCallFinished, { callId });
            break;

        case CallStatus::canceled:
            callEnded = true;
            HY_LOG_TRACE (onCallCanceled);
            invokeCallback (onCallCanceled, { callId });
            break;

        case CallStatus::confirming:
            HY_LOG_TRACE (onCallConfirmation);
            invokeCallback (onCallConfirmation, { callId });
            break;

        default:
            break;
    }
}

void VelmoWebPlugin::OnCallMyVideoChange (bool flag)
{
    HY_SCOPE_TRACE;
    invokeCallback (onCallMyVideoChange, { flag });
}

void VelmoWebPlugin::OnExternalLoginRequest (const juce::String& loginId, const juce::String& data)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("Plugin: External Login request for " + loginId);
    notifyLoginState (loginId, "NEED_IMPRINT", data);
}

void VelmoWebPlugin::OnClientConnected()
{
    HY_SCOPE_TRACE;

    auto* client = QuarnClientAPI::getInstanceWithoutCreating();

    if (client != nullptr && client->isConnected())
    {
        HY_LOG_TRACE (onConnected);
        invokeCallback (onConnected);
    }
}

void VelmoWebPlugin::OnClientDisconnected()
{
    HY_SCOPE_TRACE;
    OnError (ErrorCode::pluginDisconnected, ErrorCode::pluginDisconnectedMessage);
}

void VelmoWebPlugin::OnError (const juce::String& code, const juce::String& message)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE (juce::String ("Plugin: ") + onError + "  " + code + ":" + message);

    // Once a call has ended, failed sends are the expected noise of a runtime going away.
    if (callEnded && code == ErrorCode::apiCallFailed)
    {
        HY_LOG_TRACE ("Eating error because we are already shutting down");
        return;
    }

    invokeCallback (onError, { code, message });
}

void VelmoWebPlugin::OnCallEndQualityStats (const juce::String& stats)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("Plugin: Got End of Call Quality Stats: " + stats + " id=" + pluginId);
    invokeCallback (onCallEndQualityStats, { stats });
}

void VelmoWebPlugin::OnCallQuality (const juce::String& first, const juce::String& second)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("Plugin: On Call Quality : " + second + " id=" + pluginId);
    invokeCallback (onCallQuality, { first, second });
}

//==============================================================================
void VelmoWebPlugin::appendPendingLogin (const juce::String& callId, const juce::String& loginId,
                                         const juce::var& callback)
{
    const juce::ScopedLock sl (pendingLoginsLock);
    pendingLogins.add (new PendingLogin { callId, loginId, callback });
}

void VelmoWebPlugin::tryLogin (const juce::String& callId, const juce::String& loginId, const juce::var& callback)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("Plugin: try login for : " + loginId + " with callID: " + callId);

    appendPendingLogin (callId, loginId, callback);

    // Copies: a failed send reaches the page, which may release this plug-in meanwhile.
    const auto id = pluginId;
    QuarnClientAPI::GetInstance()->TryLogin (callId, loginId, getBrowserURL(), id);
}

void VelmoWebPlugin::completeImprint (const juce::String& callId, const juce::String& loginId,
                                      const juce::String& third, const juce::var& callback)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("Plugin: complete imprint for : " + loginId + " with callID: " + callId);

    appendPendingLogin (callId, loginId, callback);

    const auto id = pluginId;
    QuarnClientAPI::GetInstance()->CompleteImprint (callId, loginId, third, id);
}

void VelmoWebPlugin::notifyLoginState (const juce::String& loginId, const juce::String& result,
                                       const juce::String& data)
{
    HY_SCOPE_TRACE;

    const auto bytes = data.toStdString();
    HY_LOG_TRACE ("Plugin: Notifying login state change for: " + loginId + " method: " + result +
                  " data: " + juce::String::toHexString (bytes.data(), (int)bytes.size()));

    // The matching records leave the list before any callback runs, so a callback may log in again.
    juce::OwnedArray<PendingLogin> due;

    {
        const juce::ScopedLock sl (pendingLoginsLock);
        HY_LOG_TRACE ("Plugin: login callbacks before notify: " + juce::String (pendingLogins.size()));

        // In the form the request carried it: the runtime echoes that (a "]" as its stand-in).
        const auto echoed = fieldValueText (loginId);

        for (int i = 0; i < pendingLogins.size();)
        {
            if (fieldValueText (pendingLogins.getUnchecked (i)->loginId) == echoed)
                due.add (pendingLogins.removeAndReturn (i));
            else
                ++i;
        }
    }

    const AliveCheck alive (this);

    for (auto* login : due)
    {
        // A callback released the plug-in: the rest belonged to it and are dropped with it.
        if (alive == nullptr)
            return;

        HY_LOG_TRACE ("Plugin: Calling login callback with login id: " + loginId);

        const auto& callback = login->callback;

        if (auto* function = callback.getDynamicObject())
        {
            const juce::var arguments[] = { callback, result, data };
            function->invokeMethod ("call", juce::var::NativeFunctionArgs (callback, arguments, 3));
        }
    }

    if (alive == nullptr)
        return;

    const juce::ScopedLock sl (pendingLoginsLock);
    HY_LOG_TRACE ("Plugin: login callbacks left: " + juce::String (pendingLogins.size()));
}
