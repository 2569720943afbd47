/*
 * Turns script values into the text and the flag a page's script would make of them. text() sends
 * doubles to numberText(), which takes the shortest digits from std::to_chars and places the
 * decimal point itself; other types use JUCE's conversions.
 */
#include "core/ScriptValueConversion.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

juce::String ScriptValueConversion::numberText (double number)
{
    if (std::isnan (number))
        return "NaN";

    if (std::isinf (number))
        return number < 0 ? "-Infinity" : "Infinity";

    if (number == 0)
        return "0"; // -0 too, as in the page

    // The shortest digits that read back to the same double, with their decimal exponent.
    char buffer[64];
    const auto result =
        std::to_chars (buffer, buffer + sizeof (buffer), std::fabs (number), std::chars_format::scientific);
    const std::string scientific (buffer, result.ptr);
    const auto e = scientific.find ('e');

    std::string digits;

    for (size_t i = 0; i < e; ++i)
        if (scientific[i] != '.')
            digits += scientific[i];

    const auto k = (int)digits.size();
    // 123.45 is written as "1.2345e+02": digits is "12345", k is 5 and n is 2 + 1 = 3, which gives
    // "123" and "45".
    const auto n = std::atoi (scientific.c_str() + e + 1) + 1; // the decimal point follows n digits

    // The number-to-text steps of the page's script language (ECMAScript's Number::toString).
    std::string text;

    // 1e20 has n = 21 and becomes 1 with 20 zeros; 1e21 has n = 22 and falls through to "1e+21".
    if (k <= n && n <= 21)
    {
        text = digits + std::string ((size_t)(n - k), '0');
    }
    else if (0 < n && n <= 21)
    {
        text = digits.substr (0, (size_t)n) + "." + digits.substr ((size_t)n);
    }
    else if (-6 < n && n <= 0)
    {
        // 0.000001 has n = -5: five zeros, then "1". 1e-7 has n = -6 and takes the exponent form.
        text = "0." + std::string ((size_t)-n, '0') + digits;
    }
    else
    {
        const auto exponent = n - 1;
        text = digits.substr (0, 1) + (k > 1 ? "." + digits.substr (1) : std::string()) + "e" +
               (exponent < 0 ? "-" : "+") + std::to_string (std::abs (exponent));
    }

    return juce::String ((number < 0 ? "-" : "") + text);
}

juce::String ScriptValueConversion::text (const juce::var& value)
{
    if (value.isDouble())
        return numberText ((double)value);

    return value.toString();
}

bool ScriptValueConversion::flag (const juce::var& value)
{
    if (value.isDouble() && std::isnan ((double)value))
        return false;

    return (bool)value;
}
