#pragma once

#include <juce_core/juce_core.h>

#include <map>

struct duk_hthread;
typedef struct duk_hthread duk_context;

class PageObjectWrapper;

/** One JavaScript heap (Duktape) in which a page script runs, and the bookkeeping that lets script
    values and juce values refer to each other.

    - Script objects handed to the host side are held in the heap stash under a reference id, one id
      per PageObjectWrapper, and given back when the wrapper goes.
    - juce objects handed to the script are held here (one var per PluginObjectProxy) until the
      script drops its proxy and the collector finalizes it, or until the engine goes.

    Everything runs on the thread that created the engine (the message thread in the demo). Wrappers
    that outlive the engine turn inert: they hold only a weak reference to it.
*/
class ScriptEngine
{
public:
    /** What the host sees of the traffic between the page and the objects on either side. */
    struct Observer
    {
        virtual ~Observer() = default;

        /** The page is calling a method of an exposed juce object (label: the name it was given under). */
        virtual void pageCallingObject (const juce::String& objectLabel, const juce::String& method,
                                        const juce::Array<juce::var>& arguments)
        {
        }

        /** The method has returned; result is what goes back to the page. */
        virtual void pageCalledObject (const juce::String& objectLabel, const juce::String& method,
                                       const juce::Array<juce::var>& arguments, const juce::var& result)
        {
        }

        /** The host side is about to call a method of a page object (found: the page has it). */
        virtual void objectCallingPage (const PageObjectWrapper& pageObject, const juce::String& method,
                                        const juce::Array<juce::var>& arguments, bool found)
        {
        }

        /** A script error that no page code caught (where: what was running). */
        virtual void uncaughtScriptError (const juce::String& where, const juce::String& message) {}
    };

    struct EvaluationResult
    {
        bool succeeded = false;
        juce::var value;    // the completion value
        juce::String error; // the error's stack text when it failed
    };

    ScriptEngine();
    ~ScriptEngine();

    void setObserver (Observer* newObserver) noexcept;
    Observer* getObserver() const noexcept;

    /** Compiles and runs script text in the global scope. Errors come back in the result and are also
        reported to the observer.
    */
    EvaluationResult evaluate (const juce::String& source, const juce::String& fileName);

    /** Makes a value a global variable of the page; a juce object becomes a proxy labelled with the name. */
    void setGlobal (const juce::String& name, const juce::var& value);

    /** A global variable's value as the host side sees it (script objects wrapped, labelled with the name). */
    juce::var getGlobal (const juce::String& name);

    /** Runs the collector (twice, so that finalizers that released further objects are followed up). */
    void collectGarbage();

    /** Script objects currently held for wrappers, and juce objects currently held for proxies. */
    int getNumHeldScriptObjects() const noexcept;
    int getNumHeldJuceObjects() const noexcept;

    //==============================================================================
    // For the bridge classes: they work on the context directly.

    duk_context* getContext() const noexcept;

    /** Duktape is single-threaded: the bridge only touches the heap on the thread that made it. */
    bool isEngineThread() const noexcept;

    /** The engine whose heap the context belongs to. */
    static ScriptEngine* fromContext (duk_context* context);

    /** Holds the script value at the index in the stash; returns its reference id. */
    int holdScriptObject (int stackIndex);

    /** Pushes a held script value; pushes undefined and returns false if the id is unknown. */
    bool pushHeldScriptObject (int referenceId);

    void releaseScriptObject (int referenceId);

    /** Holds a juce value for a proxy; returns the id the proxy's target carries. */
    int holdJuceObject (const juce::var& object, const juce::String& label);

    /** The held juce value of a proxy, or nullptr when the id is unknown. */
    const juce::var* findJuceObject (int objectId) const;
    juce::String getJuceObjectLabel (int objectId) const;

    void releaseJuceObject (int objectId);

    /** The text of the error at the index: its stack when it has one, else its string form. */
    juce::String describeError (int stackIndex);

    void reportUncaughtError (const juce::String& where, const juce::String& message);

private:
    struct HeldJuceObject
    {
        juce::var object;
        juce::String label;
    };

    struct HeapDeleter
    {
        void operator() (duk_context* context) const noexcept;
    };

    std::unique_ptr<duk_context, HeapDeleter> heap;
    const juce::Thread::ThreadID engineThread;
    Observer* observer = nullptr;
    int nextScriptReference = 1;
    int numHeldScriptObjects = 0;
    int nextJuceObjectId = 1;
    std::map<int, HeldJuceObject> heldJuceObjects;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ScriptEngine)
    JUCE_DECLARE_NON_COPYABLE (ScriptEngine)
};
