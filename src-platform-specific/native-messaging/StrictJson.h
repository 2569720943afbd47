#pragma once

#include <juce_core/juce_core.h>

/** JSON as the browsers' native messaging speaks it (RFC 8259, UTF-8), read strictly and written so that
    every browser accepts it.

    JUCE's own parser is lenient (single quotes, trailing text, unpaired surrogates, unlimited nesting on
    the call stack), which is right for settings files but not for input from outside the process, so the
    bridge reads with this one: one value, whitespace around it, nothing else; valid UTF-8 only; strings
    without U+0000 (a juce::String cannot hold it); nesting limited before any recursion goes deeper.
    Objects become juce::DynamicObject values with their members in order (a repeated name is an error),
    arrays juce::Array<var>, integers that fit 53 bits int64, other numbers double (a number that
    overflows a double is an error), null a void var.

    The writer gives one line of UTF-8: void and undefined become null, a non-finite double null, an
    object its properties (methods are left out); characters below U+0020, '"' and '\' are escaped, and
    text that is not valid Unicode is written with U+FFFD in its place.

    Threads: stateless; any thread.
*/
struct StrictJson
{
    struct Limits
    {
        int maximumDepth = 8;     // an array or object counts one level
        int maximumMembers = 256; // per array or object
    };

    /** Reads the bytes as one JSON value; on failure the result says where and why. */
    static juce::Result parse (const void* data, size_t size, juce::var& result, const Limits& limits);

    /** One line of JSON for the value. */
    static juce::String write (const juce::var& value);
};
