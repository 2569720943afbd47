#pragma once

#include "BrowserTable.h"
#include "bridge/Transcript.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>

struct duk_hthread;
typedef struct duk_hthread duk_context;

/** The page's script engine (Duktape) and the browser's half of NPAPI scripting.

    The page sees a small DOM: `window` (the global object) with `location.href`, `navigator.userAgent`,
    `document.getElementById`, `setTimeout`/`clearTimeout`, `console.log` and `close()`. A plug-in element's
    object is a Proxy around the plug-in's scriptable NPObject: reading a name asks the NPClass's hasMethod,
    then hasProperty and getProperty; writing calls setProperty, `delete` calls removeProperty, and calling a
    method read from it calls invoke. A method the plug-in reports as failed throws an Error in the page.

    Page values handed to the plug-in (functions, objects, the window) become NPObjects of the browser's own
    class, whose entries run page code: invoke calls the named function with the object as `this`, so a
    plug-in calling "call" on a page function calls it. Following NPAPI's wrapping rules, a page value that
    comes back from the plug-in as the browser's own NPObject is unwrapped to the page value, and anything
    else the plug-in hands over is wrapped again (a new Proxy holding one reference). Numbers go out as Int32
    when integral and within 32 bits, else as Double; with numbersAsDoubles, always as Double (WebKit's rule).

    Errors thrown by page code that no page code catches are shown in the transcript and counted. Everything
    runs on the browser's thread. NPObjects of the browser's class that the plug-in still holds when the
    engine goes turn inert (every entry answers false).
*/
class PageScript
{
public:
    /** What the page script needs from the browser. */
    struct Host
    {
        virtual ~Host() = default;

        /** The scriptable NPObject of the plug-in element with this id (borrowed), null when the element is
            not a plug-in or has no scriptable object; found tells whether the page has such an element.
        */
        virtual NPObject* elementObject (const juce::String& id, bool& found, juce::String& tag) = 0;

        /** Runs runTimer (timerId) after the delay, on the window's message loop. */
        virtual void startTimer (int timerId, int delayMs) = 0;
        virtual void stopTimer (int timerId) = 0;

        /** The page called window.close(). */
        virtual void pageClosed() = 0;
    };

    PageScript (Host& host, BrowserTable& browser, Transcript& transcript, NPP pageInstance,
                const juce::String& pageURL, const juce::String& userAgent);
    ~PageScript();

    /** Every number from now on goes to the plug-in as a Double. */
    void setNumbersAsDoubles (bool shouldBeDoubles) noexcept
    {
        numbersAsDoubles = shouldBeDoubles;
    }

    /** Runs one script block; false when it threw. */
    bool run (const juce::String& source, const juce::String& fileName);

    /** A timer the page set is due. */
    void runTimer (int timerId);

    /** The window object as an NPObject of the browser's class, with a new reference. */
    NPObject* windowObject();

    /** The browser's NPClass for page values. */
    static const NPClass& getPageObjectClass() noexcept;

    int getNumScriptErrors() const noexcept
    {
        return scriptErrors;
    }

    /** Drops the page's timers and runs the collector, so that proxies the page no longer reaches give
        their references back now.
    */
    void collectGarbage();

    //==============================================================================
    // For the engine's C functions.

    static PageScript* fromContext (duk_context* context);

    /** A string of the engine as text (CESU-8 joined into UTF-16), and the reverse. */
    static juce::String textAt (duk_context* context, int stackIndex);
    static void pushText (duk_context* context, const juce::String& text);
    duk_context* getContext() const noexcept
    {
        return context;
    }
    Host& getHost() noexcept
    {
        return host;
    }
    BrowserTable& getBrowser() noexcept
    {
        return browser;
    }
    Transcript& getTranscript() noexcept
    {
        return transcript;
    }

    /** Converts the value at the index to a variant owned by the caller (release it with the browser). */
    NPVariant toVariant (int stackIndex);

    /** Pushes the variant as a page value (the variant stays the caller's). */
    void pushVariant (const NPVariant& variant);

    /** Pushes a Proxy for a plug-in NPObject, which takes one reference of its own. */
    void pushPluginObject (NPObject* object, const juce::String& label);

    /** The transcript text of a value. */
    juce::String describe (const NPVariant& variant);
    juce::String describeValue (int stackIndex);

    void reportError (const juce::String& where);

    /** Page values handed out as NPObjects: stash slots, and the objects that point at them. */
    int holdValue (int stackIndex);
    bool pushHeldValue (int slot);
    void releaseValue (int slot);

    /** A proxy target's finalizer gives back its reference. */
    void proxyFinalized (NPObject* object);

    void noteProxyReference (NPObject* object);

private:
    bool numbersAsDoubles = false;
    Host& host;
    BrowserTable& browser;
    Transcript& transcript;
    const NPP instance;
    duk_context* context = nullptr;
    int nextSlot = 1;
    int scriptErrors = 0;
    std::map<NPObject*, int> proxyReferences; // references the page's proxies hold, per object

    JUCE_DECLARE_NON_COPYABLE (PageScript)
};
