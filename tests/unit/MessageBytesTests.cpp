#include <gtest/gtest.h>

#include "protocol/MessageBytes.h"
#include "protocol/MessageFields.h"

#include <vector>

namespace
{
juce::String asText (const juce::MemoryBlock& bytes)
{
    return juce::String::createStringFromData (bytes.getData(), (int)bytes.getSize());
}

juce::String decodeText (const char* base64)
{
    return decodeMessageBytes (base64, std::strlen (base64));
}

juce::String decodeBytes (const std::vector<juce::uint8>& bytes)
{
    return decodeMessageBytes (bytes.data(), bytes.size());
}

/** The text's UTF-16LE bytes as juce knows them, for comparison with the library's own Base64. */
juce::MemoryBlock utf16LittleEndian (const juce::String& text)
{
    juce::MemoryBlock bytes;
    const auto* units = text.toUTF16().getAddress();

    for (; *units != 0; ++units)
    {
        const juce::uint8 pair[] = { (juce::uint8) (*units & 0xff), (juce::uint8) ((juce::uint16)*units >> 8) };
        bytes.append (pair, 2);
    }

    return bytes;
}

TEST (MessageBytes, KnownByteForms)
{
    const struct
    {
        const char* text;
        const char* base64;
    } cases[] = {
        { "", "" },
        { "A", "QQA=" },
        { "AB", "QQBCAA==" },
        { "ABC", "QQBCAEMA" },
        { "OnError", "TwBuAEUAcgByAG8AcgA=" },
        { "OnError [string:E1] [string:bad thing]",
          "TwBuAEUAcgByAG8AcgAgAFsAcwB0AHIAaQBuAGcAOgBFADEAXQAgAFsAcwB0AHIAaQBuAGcAOgBiAGEAZAAgAHQAaABpAG4AZwBdAA==" },
        { u8"\u00e9", "6QA=" },
        { u8"\U0001F600", "PdgA3g==" }, // a surrogate pair, high unit first
        { u8"h\u00e9\u20ac\U0001F600!", "aADpAKwgPdgA3iEA" },
    };

    for (const auto& c : cases)
    {
        const auto text = juce::String::fromUTF8 (c.text);
        const auto bytes = encodeMessageBytes (text);
        EXPECT_EQ (asText (bytes), juce::String (c.base64)) << c.text;
        EXPECT_EQ (decodeMessageBytes (bytes.getData(), bytes.getSize()), text) << c.text;
    }
}

TEST (MessageBytes, FourCharactersForEveryThreeBytesAgreeingWithJuceBase64)
{
    juce::String text;

    for (int units = 0; units <= 40; ++units)
    {
        const auto bytes = encodeMessageBytes (text);
        const auto utf16 = utf16LittleEndian (text);
        EXPECT_EQ (bytes.getSize(), (size_t)(4 * ((2 * units + 2) / 3))) << units << " units";
        EXPECT_EQ (asText (bytes), juce::Base64::toBase64 (utf16.getData(), utf16.getSize())) << units << " units";
        text << juce::String::charToString ((juce::juce_wchar) (units % 3 == 0 ? 0x20ac : 'a' + units));
    }
}

TEST (MessageBytes, TextsRoundTrip)
{
    juce::String onError ("OnError");
    appendStringField (onError, "CALL_FAILED");
    appendStringField (onError, juce::String::fromUTF8 (u8"Caf\u00e9 \u4e2d\u6587 \U0001F4DE \U00010348"));

    juce::String large;

    for (int i = 0; i < 5000; ++i) // scalar values spread over every plane, surrogate code points left out
    {
        const auto c = (juce::juce_wchar) (0x20 + (i * 7919) % 0x10ffd0);

        if (c < 0xd800 || c > 0xdfff)
            large << juce::String::charToString (c);
    }

    for (const auto& text : { onError, juce::String::fromUTF8 (u8"\U0010FFFF\uFFFD\uE000\uD7FF"), large })
    {
        const auto bytes = encodeMessageBytes (text);
        EXPECT_EQ (decodeMessageBytes (bytes.getData(), bytes.getSize()), text);
    }
}

TEST (MessageBytes, LenientDecoding)
{
    const struct
    {
        const char* base64;
        const char* text;
    } cases[] = {
        { "", "" },
        { "=", "" },
        { "QQBCAA==", "AB" },
        { "QQBCAEMA", "ABC" },
        // A character outside the alphabet counts as 0 ("B" is 1), wherever it is.
        { "QQ!CAA==", "A\x02" },
        { "QQ-CAA==", "A\x02" },
        { "QQBC AA=", "AB" },
        // Reading stops at the first "=", padded or not.
        { "QQA=QgA=", "A" },
        { "QQBC=AEMA", "A" },
        // A single leftover character yields nothing; two or three yield one or two bytes.
        { "QQBCAEMAQ", "ABC" },
        { "QQBCAEMAQQ", "ABC" },   // seven bytes: the odd last byte is no unit
        { "QQBCAEMAQQA", "ABCA" }, // eight bytes, without padding
        // The first zero unit ends the text.
        { "QQAAAEIA", "A" },
        { "AABBAA==", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (decodeText (c.base64), juce::String::fromUTF8 (c.text)) << c.base64;
}

TEST (MessageBytes, ZeroByteEndsTheText)
{
    const char bytes[] = { 'Q', 'Q', 'B', 'C', 'A', 'A', '=', '=', 0, 'Q', 'g', 'A', 'A' };
    EXPECT_EQ (decodeMessageBytes (bytes, sizeof (bytes)), "AB");

    const char early[] = { 'Q', 'Q', 'A', 0, 'Q', 'g', 'A', 'A' };
    EXPECT_EQ (decodeMessageBytes (early, sizeof (early)), "A");

    EXPECT_EQ (decodeMessageBytes ("\0QQA=", 5), juce::String());
    EXPECT_EQ (decodeMessageBytes (nullptr, 0), juce::String());
    EXPECT_EQ (encodeMessageBytes ({}).getSize(), (size_t)0);
}

TEST (MessageBytes, UnpairedSurrogatesBecomeReplacementCharacters)
{
    const struct
    {
        std::vector<juce::uint8> utf16;
        const char* text;
    } cases[] = {
        { { 0x00, 0xd8, 0x41, 0x00 }, u8"\uFFFDA" },      // high surrogate before a plain unit
        { { 0x41, 0x00, 0x3d, 0xd8 }, u8"A\uFFFD" },      // high surrogate at the end
        { { 0x00, 0xdc }, u8"\uFFFD" },                   // low surrogate alone
        { { 0x00, 0xdc, 0x00, 0xd8 }, u8"\uFFFD\uFFFD" }, // pair in the wrong order
        { { 0x3d, 0xd8, 0x3d, 0xd8, 0x00, 0xde }, u8"\uFFFD\U0001F600" },
        { { 0x3d, 0xd8, 0x00, 0xde }, u8"\U0001F600" },
        { { 0x3d, 0xd8, 0x00, 0x00, 0x00, 0xde }, u8"\uFFFD" }, // the zero unit ends the text first
    };

    for (const auto& c : cases)
    {
        const auto base64 = juce::Base64::toBase64 (c.utf16.data(), c.utf16.size());
        const auto decoded = decodeBytes (
            std::vector<juce::uint8> (base64.toRawUTF8(), base64.toRawUTF8() + base64.getNumBytesAsUTF8()));
        EXPECT_EQ (decoded, juce::String::fromUTF8 (c.text)) << base64;

        // What was decoded encodes to well-formed UTF-16 and survives another round.
        const auto again = encodeMessageBytes (decoded);
        EXPECT_EQ (decodeMessageBytes (again.getData(), again.getSize()), decoded) << base64;
    }
}

TEST (MessageBytes, CharactersThatAreNoScalarValuesEncodeAsReplacementCharacters)
{
    // Malformed UTF-8 can put surrogate code points into a juce::String; they never reach the wire.
    const char surrogateInUTF8[] = { 'a', (char)0xed, (char)0xa0, (char)0x80, 'b', 0 };
    const auto text = juce::String (juce::CharPointer_UTF8 (surrogateInUTF8));
    const auto bytes = encodeMessageBytes (text);
    EXPECT_EQ (decodeMessageBytes (bytes.getData(), bytes.getSize()), juce::String::fromUTF8 (u8"a\uFFFDb"));
}
} // namespace
