/*
 * Checks how script values turn into text and into flags: numbers must come out as JavaScript
 * would write them, whichever of the two text functions is used, and other values keep their usual
 * text.
 */
#include "core/ScriptValueConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST (ScriptValueConversion, NumbersBecomeThePagesOwnText)
{
    struct Case
    {
        double number;
        const char* text;
    };

    const auto infinity = std::numeric_limits<double>::infinity();

    // The pairs around the limits matter most: 1e20 is written out in full but 1e21 with an
    // exponent, and 0.000001 in full but 1e-7 with an exponent. Fractions need the fewest digits
    // that still read back as the same double, hence 0.1 but 0.30000000000000004.
    const Case cases[] = {
        { 5551234567.0, "5551234567" },
        { 3.0, "3" },
        { 12345.0, "12345" },
        { -0.0, "0" },
        { 0.0, "0" },
        { -7.0, "-7" },
        { std::nan (""), "NaN" },
        { infinity, "Infinity" },
        { -infinity, "-Infinity" },
        { 1e21, "1e+21" },
        { 1e20, "100000000000000000000" },
        { 123456789012345680000.0, "123456789012345680000" },
        { 9007199254740992.0, "9007199254740992" }, // 2^53
        { 9007199254740993.0, "9007199254740992" }, // reads as 2^53
        { 1e-7, "1e-7" },
        { 1e-6, "0.000001" },
        { 1.5e-7, "1.5e-7" },
        { 0.1, "0.1" },
        { 0.1 + 0.2, "0.30000000000000004" },
        { -2.5, "-2.5" },
        { 123.456, "123.456" },
        { 1.7976931348623157e308, "1.7976931348623157e+308" },
        { 5e-324, "5e-324" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (ScriptValueConversion::numberText (c.number), c.text) << c.text;
        EXPECT_EQ (ScriptValueConversion::text (juce::var (c.number)), c.text) << c.text;
    }
}

TEST (ScriptValueConversion, OtherValuesKeepTheirText)
{
    EXPECT_EQ (ScriptValueConversion::text (juce::var (42)), "42");
    // Too large for 32 bits, so the text shows that the wide integer is not cut.
    EXPECT_EQ (ScriptValueConversion::text (juce::var ((juce::int64)5551234567)), "5551234567");
    EXPECT_EQ (ScriptValueConversion::text (juce::var ("al]ice")), "al]ice");
    // Compared with the var's own text, so the test does not fix how a boolean is spelt.
    EXPECT_EQ (ScriptValueConversion::text (juce::var (true)), juce::var (true).toString());
    EXPECT_EQ (ScriptValueConversion::text (juce::var (false)), juce::var (false).toString());
    EXPECT_EQ (ScriptValueConversion::text (juce::var()), "");
}

TEST (ScriptValueConversion, FlagsFollowThePageAndNaNIsFalse)
{
    struct Case
    {
        juce::var value;
        bool flag;
    };

    // 0.5 must not be rounded to 0 on the way. Text is not true merely for being non-empty: "true"
    // gives true, "no" gives false.
    const Case cases[] = {
        { std::nan (""), false },
        { 0.0, false },
        { -0.0, false },
        { 0.5, true },
        { 1, true },
        { 0, false },
        { true, true },
        { false, false },
        { "true", true },
        { "no", false },
        { juce::var(), false },
        { std::numeric_limits<double>::infinity(), true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ScriptValueConversion::flag (c.value), c.flag) << c.value.toString();
}
