/*
 * Turns message bytes into hexadecimal text and back for the proxy's COM calls. toHex and toBSTR
 * split each byte into two digits through one digit table; fromBSTR hands its text to fromHex,
 * which reads the pairs back through digitValue. A failed read leaves the caller's block empty.
 */
#include "win/system/ProxyMessageText.h"

namespace
{
const char* const digits = "0123456789ABCDEF";

// Gives 0 to 15, or -1 for any other character: L'f' is 5 + 10 = 15.
int digitValue (wchar_t c) noexcept
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';

    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;

    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;

    return -1;
}
} // namespace

namespace ProxyMessageText
{
juce::String toHex (const void* bytes, size_t size)
{
    juce::MemoryOutputStream text (size * 2 + 1);
    auto* data = static_cast<const juce::uint8*> (bytes);

    for (size_t i = 0; i < size; ++i)
    {
        text.writeByte (digits[data[i] >> 4]);
        text.writeByte (digits[data[i] & 15]);
    }

    return text.toString();
}

BSTR toBSTR (const juce::MemoryBlock& bytes)
{
    const auto size = bytes.getSize();

    // A block larger than the largest frame gives nullptr too, just as a failed allocation does.
    if (size > maximumDigits / 2)
        return nullptr;

    // The digits are ASCII, the same in every code page, so they are written as wide characters at once.
    BSTR text = ::SysAllocStringLen (nullptr, (UINT)(size * 2));

    if (text == nullptr)
        return nullptr;

    auto* data = static_cast<const juce::uint8*> (bytes.getData());

    for (size_t i = 0; i < size; ++i)
    {
        text[2 * i] = (wchar_t)digits[data[i] >> 4];
        text[2 * i + 1] = (wchar_t)digits[data[i] & 15];
    }

    return text;
}

bool fromHex (const wchar_t* text, size_t length, juce::MemoryBlock& bytes)
{
    bytes.reset();

    // Bounded like a frame before anything is allocated: a text this long cannot be one message.
    if (length > maximumDigits)
        return false;

    const auto size = length / 2;

    // The text is not touched before this point, so fromBSTR may pass a null pointer with length
    // 0.
    if (size == 0)
        return true;

    bytes.setSize (size);
    auto* data = static_cast<juce::uint8*> (bytes.getData());

    for (size_t i = 0; i < size; ++i)
    {
        const auto high = digitValue (text[2 * i]);
        const auto low = digitValue (text[2 * i + 1]);

        if (high < 0 || low < 0)
        {
            // The pairs already decoded are dropped, so a caller never sees half a message.
            bytes.reset();
            return false;
        }

        data[i] = (juce::uint8) ((high << 4) | low);
    }

    return true;
}

bool fromBSTR (BSTR text, juce::MemoryBlock& bytes)
{
    return fromHex (text, text != nullptr ? (size_t)::SysStringLen (text) : 0, bytes);
}
} // namespace ProxyMessageText
