// Arbitrary page addresses (UTF-16 code units, so every character the browser could hand over, "%" at the very
// end included) through the one unescaping routine both hosts rely on, checked against a plain model of its
// rules over the address's characters: nothing is read past the end, and the two agree byte for byte.

#include "core/BrowserHostQueries.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "fuzz_unescape_address: %s\n", what);
        std::abort();
    }
}

int modelHexDigit (unsigned char c)
{
    const std::string digits = "0123456789abcdef";
    const auto lower = (unsigned char)(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    const auto at = digits.find ((char)lower);
    return at == std::string::npos ? -1 : (int)at;
}

/** The rules as the seam documents them, over the characters of the address (as juce::String yields them). */
std::string modelBytes (const std::vector<juce::juce_wchar>& characters)
{
    std::string bytes;

    for (size_t i = 0; i < characters.size(); ++i)
    {
        const auto c = (unsigned char)(characters[i] & 0xff);

        if (c == 0)
            break;

        if (c == '+')
        {
            bytes += ' ';
            continue;
        }

        if (c != '%')
        {
            bytes += (char)c;
            continue;
        }

        int value = 0;

        for (size_t taken = 0; taken < 2 && i + 1 < characters.size(); ++taken)
        {
            const auto digit = modelHexDigit ((unsigned char)(characters[++i] & 0xff));

            if (digit >= 0)
                value = value * 16 + digit;
        }

        bytes += (char)value;
    }

    return bytes.substr (0, bytes.find ('\0'));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    std::vector<juce::CharPointer_UTF16::CharType> units;

    for (size_t i = 0; i + 1 < size; i += 2)
        units.push_back ((juce::CharPointer_UTF16::CharType) (data[i] | (data[i + 1] << 8)));

    // The browser's text ends at its first zero unit, as a BSTR or a C string read into a String would.
    units.push_back (0);
    const juce::String address (juce::CharPointer_UTF16 (units.data()));

    std::vector<juce::juce_wchar> characters;

    for (auto p = address.getCharPointer(); ! p.isEmpty();)
        characters.push_back (p.getAndAdvance());

    const auto bytes = modelBytes (characters);
    const auto unescaped = BrowserHostQueries::unescapeAddress (address);

    check (unescaped == juce::String::fromUTF8 (bytes.data(), (int)bytes.size()), "differs from the model");
    check (unescaped.length() <= (int)characters.size(), "longer than the address");
    return 0;
}
