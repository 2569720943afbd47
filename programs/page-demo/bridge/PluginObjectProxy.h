#pragma once

#include <juce_core/juce_core.h>

class ScriptEngine;

/** A juce DynamicObject (the plug-in's script object, or any object it returns) as the page script
    sees it: a script Proxy whose traps ask the object at the moment of each access, so methods that
    the object publishes later (the plug-in's API after a successful setup) appear to the page then.

    - Reading a name the object has as a method gives a function that calls invokeMethod with the
      converted arguments and converts the result back; a property reads as its converted value.
      Anything else reads as on a plain object, so a missing method is undefined and calling it
      raises the script's TypeError, as in a browser.
    - Writing a property sets it on the object; `in` and `delete` ask the object.

    The proxy's target carries the id under which the engine holds the var; the target's finalizer
    gives the var back when the script has dropped the proxy and every method function read from it.
*/
class PluginObjectProxy
{
public:
    /** Pushes a new proxy for the object (a var holding a DynamicObject). */
    static void push (ScriptEngine& engine, const juce::var& object, const juce::String& label);

private:
    PluginObjectProxy() = delete;
};
