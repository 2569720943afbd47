/*
 * Finds where the authority of a page address lies and undoes percent escapes in the text.
 * findAuthority scans once from left to right and hands back an index range;
 * unescapeAfterAuthority cuts the address at the end of that range and gives only the tail to
 * unescapeAddress, which collects bytes first and decodes them as UTF-8 last.
 */
#include "core/BrowserHostQueries.h"

#include <cstring>

namespace
{
/** The value of a hexadecimal digit, or -1 for any other character. */
int hexDigitValue (juce::uint8 c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';

    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;

    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;

    return -1;
}

bool isAsciiLetter (juce::juce_wchar c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeCharacter (juce::juce_wchar c) noexcept
{
    return isAsciiLetter (c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isSlash (juce::juce_wchar c) noexcept
{
    return c == '/' || c == '\\';
}

bool endsAuthority (juce::juce_wchar c) noexcept
{
    return isSlash (c) || c == '?' || c == '#';
}
} // namespace

bool BrowserHostQueries::findAuthority (const juce::String& address, int& start, int& end)
{
    const auto length = address.length();
    start = end = 0;

    if (length > 0 && isAsciiLetter (address[0]))
    {
        auto schemeEnd = 1;

        while (schemeEnd < length && isSchemeCharacter (address[schemeEnd]))
            ++schemeEnd;

        // Without a ":" here the scanned characters were no scheme: "x.example/a" stops at "/",
        // start stays 0 and the authority is "x.example".
        if (schemeEnd < length && address[schemeEnd] == ':')
        {
            // Only an address with slashes after its scheme names a host ("about:blank" has none).
            if (schemeEnd + 1 >= length || ! isSlash (address[schemeEnd + 1]))
                return false;

            start = schemeEnd + 1;

            while (start < length && isSlash (address[start]))
                ++start;
        }
    }

    end = start;

    while (end < length && ! endsAuthority (address[end]))
        ++end;

    return true;
}

juce::String BrowserHostQueries::unescapeAfterAuthority (const juce::String& address)
{
    int start = 0, end = 0;

    if (! findAuthority (address, start, end))
        return unescapeAddress (address);

    return address.substring (0, end) + unescapeAddress (address.substring (end));
}

juce::String BrowserHostQueries::unescapeAddress (const juce::String& address)
{
    juce::MemoryOutputStream bytes;

    for (auto p = address.getCharPointer(); ! p.isEmpty();)
    {
        // The cast keeps the low 8 bits, so U+0141 is read as "A".
        const auto c = (juce::uint8)p.getAndAdvance();

        if (c == 0)
            break;

        if (c == '+')
        {
            bytes.writeByte (' ');
        }
        else if (c == '%')
        {
            // "%41" gives 4 * 16 + 1 = 65, the letter "A"; "%4G" gives 4, because "G" is consumed
            // without changing value.
            int value = 0;

            // The two characters after "%", as far as the text goes.
            for (int i = 0; i < 2 && ! p.isEmpty(); ++i)
            {
                const auto digit = hexDigitValue ((juce::uint8)p.getAndAdvance());

                if (digit >= 0)
                    value = value * 16 + digit;
            }

            bytes.writeByte ((char)value);
        }
        else
        {
            bytes.writeByte ((char)c);
        }
    }

    const auto* data = static_cast<const char*> (bytes.getData());
    const auto size = bytes.getDataSize();
    // An escape can put a zero byte in the middle: "a%00b" is cut to "a".
    const auto* zero = static_cast<const char*> (std::memchr (data, 0, size));

    return juce::String::fromUTF8 (data, (int)(zero != nullptr ? zero - data : (std::ptrdiff_t)size));
}
