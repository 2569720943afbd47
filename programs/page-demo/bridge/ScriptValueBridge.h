#pragma once

#include <juce_core/juce_core.h>

#include <string>

class ScriptEngine;

/** Converts values between the page script (Duktape) and juce, the way a browser's plug-in bridge
    does:

    script -> juce: undefined and null -> void; boolean -> bool; number -> int when it is integral
    and fits 32 bits, else double; string -> String (cut at a zero character); any object or function
    -> a PageObjectWrapper.

    juce -> script: void, undefined, methods and binary data -> undefined; bool -> boolean; int,
    int64, double -> number; String -> string; array -> a new array of converted elements; any object
    -> a PluginObjectProxy.

    Like the browser hosts' bridges, neither direction recognises its own wrappers: an object that
    crossed once and comes back is wrapped again (a page function handed back to the page arrives as
    a proxy of its wrapper, not as the function itself), so a page here sees what it sees in a browser.

    Labels name where a value came from (for example "plugin.setup argument 2"); the wrappers and
    proxies made for it keep the label for the host's transcript.
*/
class ScriptValueBridge
{
public:
    /** The value at the stack index as juce sees it. Leaves the stack as it was. */
    static juce::var toVar (ScriptEngine& engine, int stackIndex, const juce::String& label);

    /** Pushes the value as the script sees it. */
    static void push (ScriptEngine& engine, const juce::var& value, const juce::String& label);

    /** Duktape strings are CESU-8 (characters beyond U+FFFF as two encoded surrogates): this joins
        surrogate pairs into UTF-8, turns lone surrogates into U+FFFD and stops at a zero byte.
    */
    static juce::String fromEngineString (const char* bytes, size_t numBytes);

    /** The reverse: UTF-8 with characters beyond U+FFFF written as surrogate pairs, so that the
        script sees them as two UTF-16 units, as a browser does.
    */
    static std::string toEngineString (const juce::String& text);

    /** A short readable form of a value for the transcript: strings quoted, objects named. */
    static juce::String describe (const juce::var& value);

    /** The values separated by ", " as describe() writes them. */
    static juce::String describeList (const juce::var* values, int numValues);

private:
    static void pushWithDepth (ScriptEngine& engine, const juce::var& value, const juce::String& label, int depth);

    ScriptValueBridge() = delete;
};
