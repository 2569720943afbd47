#pragma once

#include <juce_core/juce_core.h>

#include "win/npapi/NPAPIDeclarations.h"

class BrowserPluginHolderComponent;

/** One NPAPI instance, stored in its NPP's plug-in data field from NPP_New to NPP_Destroy.

    It owns the instance's holder (and through it the plug-in object) and the creation reference of the scriptable
    object it hands the browser: each answer carries one more reference for the browser (balanced by the browser's
    release), and the instance gives its own back when it forgets the object (setWindow (none), and so its
    destruction). A page that still holds the object keeps it alive; a call on it then does nothing.

    Threads: the browser's plug-in thread only.
*/
class JucePluginInstance
{
public:
    /** Takes the last embed parameter NPP_New saw and creates the holder with it. */
    explicit JucePluginInstance (NPP instance);

    /** Destroys the holder, which releases the plug-in. */
    ~JucePluginInstance();

    /** With a window, follows it (creating a holder first if there is none); with none, destroys the holder and
        releases and forgets the scriptable object. Always true.
    */
    bool setWindow (const NPWindow* window);

    /** The scriptable object, made once on first request and the same until setWindow (none); null only when
        the browser creates no object. Carries a reference for the browser unless the browser is an old WebKit.
    */
    NPObject* getScriptableObject();

    /** False for a WebKit older than 420, which takes no reference of its own on the answer; true for every other
        browser (shouldRetainForUserAgent on the browser's user agent).
    */
    bool shouldRetainBrowserObject();

    /** NPP_Destroy's work before the instance is deleted (at once, or once the browser query that destroyed it has
        returned): breaks the page's reference cycles through the scriptable object (dropPageValues), gives the
        creation reference back, and from then on asks the browser nothing for this instance.
    */
    void browserDestroyed();

    /** The embed parameter this instance handed its plug-in. */
    const juce::String& getEmbedParameter() const noexcept
    {
        return embedParameter;
    }

    BrowserPluginHolderComponent* getHolder() const noexcept
    {
        return holder.get();
    }

private:
    const NPP npp;
    const juce::String embedParameter;
    std::unique_ptr<BrowserPluginHolderComponent> holder;
    NPObject* scriptObject = nullptr;

    JUCE_DECLARE_NON_COPYABLE (JucePluginInstance)
};
