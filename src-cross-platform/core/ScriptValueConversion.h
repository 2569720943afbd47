#pragma once

#include <juce_core/juce_core.h>

/** How the script API reads a page's argument values: the one place where every script method gets the
    text and the flag of an argument, so that the runtime is told what the page's own script would make
    of the value.

    A number becomes the text the page's String(n) gives: integral values up to 1e21 as plain decimal
    digits (no exponent, no ".0"), other values in the shortest form that reads back to the same double,
    "NaN", "Infinity", "-Infinity", and -0 as "0". Browsers of WebKit's rule hand every number over as a
    double, so 12345 must not become "12345.0" there. Every other value keeps JUCE's string conversion.

    A flag is the value's boolean conversion, except that NaN is false, as a page's Boolean(NaN) is.

    Pure functions; any thread.
*/
class ScriptValueConversion
{
public:
    /** The text of a script value (numbers as a page's String(n)). */
    static juce::String text (const juce::var& value);

    /** The text of a double as a page's String(n) gives it. */
    static juce::String numberText (double number);

    /** The boolean conversion of a script value, with NaN false. */
    static bool flag (const juce::var& value);

private:
    ScriptValueConversion() = delete;
};
