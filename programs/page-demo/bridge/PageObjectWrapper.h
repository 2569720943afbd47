#pragma once

#include <juce_core/juce_core.h>

#include <map>

class ScriptEngine;

/** A page script object or function as the plug-in sees it: a DynamicObject whose every operation
    asks the script object (it keeps no properties of its own).

    - hasMethod: the script property is callable. invokeMethod calls it with the script object as
      `this`. A function's "call" method is the script's own Function.prototype.call, so
      invokeMethod ("call", { receiver, a, b }) runs the function with receiver as `this`, the way
      the plug-in calls login callbacks.
    - Errors thrown by page code are caught, reported to the engine's observer, and give void.

    The script object stays reachable (held in the heap stash) as long as the wrapper lives. A
    wrapper that outlives its engine answers nothing and returns void.
*/
class PageObjectWrapper : public juce::DynamicObject
{
public:
    /** Wraps the object or function at the stack index. */
    static juce::var wrap (ScriptEngine& engine, int stackIndex, const juce::String& label);

    ~PageObjectWrapper() override;

    bool hasProperty (const juce::Identifier& propertyName) const override;
    const juce::var& getProperty (const juce::Identifier& propertyName) const override;
    void setProperty (const juce::Identifier& propertyName, const juce::var& newValue) override;
    void removeProperty (const juce::Identifier& propertyName) override;
    bool hasMethod (const juce::Identifier& methodName) const override;
    juce::var invokeMethod (juce::Identifier methodName, const juce::var::NativeFunctionArgs& args) override;

    const juce::String& getLabel() const noexcept;
    bool isFunction() const noexcept;

    /** "function name", "function" or "object", for the transcript. */
    juce::String describe() const;

private:
    PageObjectWrapper (ScriptEngine& engine, int referenceId, const juce::String& label, bool isFunction,
                       const juce::String& functionName);

    /** The engine when it still exists and this is its thread; otherwise nullptr. */
    ScriptEngine* getUsableEngine() const;

    juce::WeakReference<ScriptEngine> engine;
    const int referenceId;
    const juce::String label;
    const bool function;
    const juce::String functionName;

    // getProperty hands out references: each name's latest value is kept here.
    mutable std::map<juce::String, juce::var> propertyValues;

    JUCE_DECLARE_NON_COPYABLE (PageObjectWrapper)
};
