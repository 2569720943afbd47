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
} // namespace

juce::String BrowserHostQueries::unescapeAddress (const juce::String& address)
{
    juce::MemoryOutputStream bytes;

    for (auto p = address.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = (juce::uint8)p.getAndAdvance();

        if (c == 0)
            break;

        if (c == '+')
        {
            bytes.writeByte (' ');
        }
        else if (c == '%')
        {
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
    const auto* zero = static_cast<const char*> (std::memchr (data, 0, size));

    return juce::String::fromUTF8 (data, (int)(zero != nullptr ? zero - data : (std::ptrdiff_t)size));
}
