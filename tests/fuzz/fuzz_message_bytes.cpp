// The byte form under arbitrary input. Mode 0: arbitrary bytes (mode 2: arbitrary bytes as canonical Base64) are
// decoded leniently; the text must be well-formed, re-encode to canonical Base64 of its UTF-16LE units and decode back
// to itself, and for canonical Base64 without surrogates agree with juce's own Base64 and UTF-16 reading. Mode 1:
// arbitrary Unicode texts encode to juce's Base64 of their UTF-16LE units and decode back unchanged.

#include "protocol/MessageBytes.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "fuzz_message_bytes: %s\n", what);
        std::abort();
    }
}

/** The text's UTF-16 units, counted from its characters (no surrogate code points expected). */
std::vector<std::uint16_t> utf16Units (const juce::String& text)
{
    std::vector<std::uint16_t> units;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = (std::uint32_t)p.getAndAdvance();
        check (c != 0 && c <= 0x10ffff && (c < 0xd800 || c > 0xdfff), "text holds no scalar value");

        if (c >= 0x10000)
        {
            units.push_back ((std::uint16_t) (0xd800 + ((c - 0x10000) >> 10)));
            units.push_back ((std::uint16_t) (0xdc00 + ((c - 0x10000) & 0x3ff)));
        }
        else
        {
            units.push_back ((std::uint16_t)c);
        }
    }

    return units;
}

juce::String juceBase64OfUnits (const std::vector<std::uint16_t>& units)
{
    juce::MemoryBlock bytes;

    for (auto unit : units)
    {
        const std::uint8_t pair[] = { (std::uint8_t)unit, (std::uint8_t) (unit >> 8) };
        bytes.append (pair, 2);
    }

    return juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
}

/** Checks everything that must hold for a well-formed text and returns its byte form. */
juce::MemoryBlock checkTextRoundTrip (const juce::String& text)
{
    const auto units = utf16Units (text);
    const auto encoded = encodeMessageBytes (text);

    check (encoded.getSize() == (2 * units.size() + 2) / 3 * 4, "byte form length");
    check (juce::String::createStringFromData (encoded.getData(), (int)encoded.getSize()) == juceBase64OfUnits (units),
           "byte form differs from juce Base64");
    check (decodeMessageBytes (encoded.getData(), encoded.getSize()) == text, "round trip differs");
    return encoded;
}

void decodeArbitraryBytes (const std::uint8_t* data, size_t size)
{
    const auto text = decodeMessageBytes (data, size);
    checkTextRoundTrip (text);

    // Canonical Base64 whose units hold no surrogate: juce reads the same text.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

    if (size % 4 != 0)
        return;

    for (size_t i = 0; i < size; ++i)
        if (data[i] == 0 || std::strchr (alphabet, data[i]) == nullptr)
            return;

    const auto asText = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int)size);
    juce::MemoryOutputStream raw;

    if (! juce::Base64::convertFromBase64 (raw, asText) ||
        juce::Base64::toBase64 (raw.getData(), raw.getDataSize()) != asText)
        return;

    std::vector<std::uint16_t> units;
    const auto* bytes = static_cast<const std::uint8_t*> (raw.getData());

    for (size_t i = 0; i + 1 < raw.getDataSize(); i += 2)
    {
        const auto unit = (std::uint16_t) (bytes[i] | (bytes[i + 1] << 8));

        if (unit == 0)
            break;

        if (unit >= 0xd800 && unit <= 0xdfff)
            return;

        units.push_back (unit);
    }

    units.push_back (0);
    const auto* first = reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (units.data());
    check (text == juce::String (juce::CharPointer_UTF16 (first)), "canonical Base64 read differs from juce");
}

void encodeArbitraryText (const std::uint8_t* data, size_t size)
{
    std::vector<juce::juce_wchar> characters;

    for (size_t i = 0; i + 2 < size; i += 3)
    {
        auto c = (std::uint32_t) ((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
        c = (data[i] & 0x80) != 0 ? c % 0x110000 : c % 0x800; // mostly short characters, some from every plane

        if (c != 0 && (c < 0xd800 || c > 0xdfff))
            characters.push_back ((juce::juce_wchar)c);
    }

    characters.push_back (0);
    const juce::String text (juce::CharPointer_UTF32 (characters.data()));
    const auto encoded = checkTextRoundTrip (text);
    check (text.isEmpty() == (encoded.getSize() == 0), "empty text and empty bytes");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size == 0)
    {
        check (decodeMessageBytes (data, 0).isEmpty(), "no bytes decode to text");
        return 0;
    }

    switch (data[0] % 3)
    {
        case 0:
            decodeArbitraryBytes (data + 1, size - 1);
            break;
        case 1:
            encodeArbitraryText (data + 1, size - 1);
            break;
        default:
        {
            // Arbitrary UTF-16LE bytes as canonical Base64, so the comparison with juce always runs.
            const auto base64 = juce::Base64::toBase64 (data + 1, size - 1);
            decodeArbitraryBytes (reinterpret_cast<const std::uint8_t*> (base64.toRawUTF8()),
                                  base64.getNumBytesAsUTF8());
            break;
        }
    }

    return 0;
}
