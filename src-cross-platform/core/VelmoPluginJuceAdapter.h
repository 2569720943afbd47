#pragma once

#include <juce_core/juce_core.h>

class VelmoWebPlugin;

/** The script object of one plug-in instance, as the page sees it.

    From construction it offers setup, log, heartBeat, shutdownRuntime and stopRuntime; PublishAPI()
    adds the rest once the plug-in has accepted its page. Each method checks its argument count,
    converts the arguments (ScriptValueConversion: numbers as the page's String(n) writes them), and
    acts on its plug-in object or sends a request to the runtime. shutdownRuntime and stopRuntime act
    only for a page whose address the whitelist accepts, judged as setup judges it, since the runtime is
    the user's and not the page's; log and heartBeat answer every page. A method that fails with an
    exception returns nothing (HostBoundary).

    The adapter is reference counted and may outlive its plug-in object (a host wrapper can still
    hold it); the plug-in detaches itself when it goes, and from then on every method returns nothing.
*/
class VelmoPluginJuceAdapter : public juce::DynamicObject
{
public:
    explicit VelmoPluginJuceAdapter (VelmoWebPlugin& owner);
    ~VelmoPluginJuceAdapter() override;

    /** Adds the methods a page may use once the plug-in is initialized. */
    void PublishAPI();

    /** Called by the plug-in object when it is destroyed. */
    void detachPlugin() noexcept;

private:
    using Args = juce::var::NativeFunctionArgs;
    using Method = juce::var (VelmoPluginJuceAdapter::*) (const Args&);

    void addMethod (const char* name, Method method);

    // Named after the operations their log lines carry (stopRuntime's is cancel).
    juce::var setup (const Args&);
    juce::var log (const Args&);
    juce::var heartBeat (const Args&);
    juce::var shutdownRuntime (const Args&);
    juce::var cancel (const Args&);

    juce::var tryLogin (const Args&);
    juce::var logout (const Args&);
    juce::var completeImprint (const Args&);
    juce::var startCall (const Args&);
    juce::var answerCall (const Args&);
    juce::var answeredCall (const Args&);
    juce::var awaitCall (const Args&);
    juce::var hangUp (const Args&);
    juce::var isLoggedIn (const Args&);
    juce::var isInCall (const Args&);
    juce::var isRingingIn (const Args&);
    juce::var isRingingOut (const Args&);
    juce::var getVersion (const Args&);
    juce::var getNodeInfo (const Args&);

    /** True when the page's address is one setup would accept (VelmoWebPlugin::IsAllowedDomain); otherwise
        logs the method's refusal. The methods that act on the runtime ask it first.
    */
    bool pageMayActOnRuntime (const char* method);

    /** Reports "WRONG_API_CALL" with the message to the page (the caller logs its own error line). */
    void reportWrongCount (const char* message);

    VelmoWebPlugin* plugin;

    JUCE_DECLARE_NON_COPYABLE (VelmoPluginJuceAdapter)
};
