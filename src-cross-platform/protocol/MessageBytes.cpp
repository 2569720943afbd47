#include "protocol/MessageBytes.h"

#include <type_traits>

/*  Every message passes through here, so both directions work on plain buffers with table-driven
    Base64: one pass converts the text's characters to UTF-16LE bytes, one pass encodes them; decoding
    writes the Base64 bytes straight into a UTF-16 unit buffer, fixes surrogates in place, and hands the
    text to juce::String once, in its own form. Small messages use stack buffers and allocate only their result.
*/

namespace
{
constexpr juce::uint16 replacementCharacter = 0xfffd;

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/** Base64 character -> its 6-bit value; characters outside the alphabet read as 0. */
struct Base64DecodeTable
{
    constexpr Base64DecodeTable()
        : values()
    {
        for (int i = 0; i < 64; ++i)
            values[(unsigned char)base64Alphabet[i]] = (juce::uint8)i;
    }

    juce::uint8 values[256];
};

constexpr Base64DecodeTable base64DecodeTable;

/** A buffer of N elements on the stack, or on the heap when more are needed. */
template <typename Type, size_t N>
class ScratchBuffer
{
public:
    explicit ScratchBuffer (size_t size)
    {
        if (size > N)
        {
            heap.malloc (size);
            data = heap.get();
        }
    }

    Type* get() noexcept
    {
        return data;
    }

private:
    Type local[N];
    juce::HeapBlock<Type> heap;
    Type* data = local;

    JUCE_DECLARE_NON_COPYABLE (ScratchBuffer)
};

constexpr size_t scratchSize = 2048;

bool isHighSurrogate (juce::uint32 unit) noexcept
{
    return unit >= 0xd800 && unit <= 0xdbff;
}

bool isLowSurrogate (juce::uint32 unit) noexcept
{
    return unit >= 0xdc00 && unit <= 0xdfff;
}

/** Replaces every unpaired surrogate in units by U+FFFD. */
void replaceUnpairedSurrogates (juce::uint16* units, size_t count) noexcept
{
    for (size_t i = 0; i < count; ++i)
    {
        if (isHighSurrogate (units[i]))
        {
            if (i + 1 < count && isLowSurrogate (units[i + 1]))
                ++i;
            else
                units[i] = replacementCharacter;
        }
        else if (isLowSurrogate (units[i]))
        {
            units[i] = replacementCharacter;
        }
    }
}

/** Writes units whose surrogates are all paired as UTF-8 and returns the bytes written; out must hold
    3 bytes per unit. The same bytes as juce's own conversion, which reads a unit at a time. */
size_t writeUTF8 (const juce::uint16* units, size_t count, char* out) noexcept
{
    auto* const start = out;

    for (size_t i = 0; i < count; ++i)
    {
        juce::uint32 c = units[i];

        if (c < 0x80)
        {
            *out++ = (char)c;
        }
        else if (c < 0x800)
        {
            *out++ = (char)(0xc0 | (c >> 6));
            *out++ = (char)(0x80 | (c & 0x3f));
        }
        else if (isHighSurrogate (c))
        {
            c = 0x10000 + ((c - 0xd800) << 10) + ((juce::uint32)units[++i] - 0xdc00);
            *out++ = (char)(0xf0 | (c >> 18));
            *out++ = (char)(0x80 | ((c >> 12) & 0x3f));
            *out++ = (char)(0x80 | ((c >> 6) & 0x3f));
            *out++ = (char)(0x80 | (c & 0x3f));
        }
        else
        {
            *out++ = (char)(0xe0 | (c >> 12));
            *out++ = (char)(0x80 | ((c >> 6) & 0x3f));
            *out++ = (char)(0x80 | (c & 0x3f));
        }
    }

    return (size_t)(out - start);
}

void writeUnitLE (juce::uint8* bytes, juce::uint32 unit) noexcept
{
    bytes[0] = (juce::uint8)unit;
    bytes[1] = (juce::uint8) (unit >> 8);
}

/** Writes the text's UTF-16LE bytes and returns their number; out must hold maxUTF16Units (text) * 2. */
size_t writeUTF16LE (const juce::String& text, juce::uint8* out) noexcept
{
    using CharPointer = juce::String::CharPointerType;
    auto* const start = out;

    if constexpr (std::is_same_v<CharPointer, juce::CharPointer_UTF16>)
    {
        // Raw units: juce's UTF-16 iteration would swallow the unit after an unpaired high surrogate.
        auto* units = reinterpret_cast<const juce::uint16*> (text.getCharPointer().getAddress());
        size_t count = 0;

        while (units[count] != 0)
            ++count;

        for (size_t i = 0; i < count; ++i, out += 2)
        {
            juce::uint32 unit = units[i];

            if (isHighSurrogate (unit) && i + 1 < count && isLowSurrogate (units[i + 1]))
            {
                writeUnitLE (out, unit);
                out += 2;
                unit = units[++i];
            }
            else if (isHighSurrogate (unit) || isLowSurrogate (unit))
            {
                unit = replacementCharacter;
            }

            writeUnitLE (out, unit);
        }
    }
    else
    {
        for (auto p = text.getCharPointer(); ! p.isEmpty(); out += 2)
        {
            auto c = (juce::uint32)p.getAndAdvance();

            if (c >= 0x10000 && c <= 0x10ffff)
            {
                c -= 0x10000;
                writeUnitLE (out, 0xd800 + (c >> 10));
                writeUnitLE (out + 2, 0xdc00 + (c & 0x3ff));
                out += 2;
                continue;
            }

            if (c == 0 || c >= 0x10000 || (c >= 0xd800 && c <= 0xdfff))
                c = replacementCharacter;

            writeUnitLE (out, c);
        }
    }

    return (size_t)(out - start);
}

/** An upper bound of the UTF-16 units that writeUTF16LE produces for the text. */
size_t maxUTF16Units (const juce::String& text) noexcept
{
    using CharType = juce::String::CharPointerType::CharType;
    const auto internalUnits = text.getCharPointer().sizeInBytes() / sizeof (CharType) - 1;

    // A UTF-8 or UTF-16 code unit never yields more than one UTF-16 unit; a UTF-32 one up to two.
    return sizeof (CharType) == 4 ? internalUnits * 2 : internalUnits;
}

void encodeBase64 (const juce::uint8* in, size_t size, char* out) noexcept
{
    size_t i = 0;

    for (; i + 3 <= size; i += 3, out += 4)
    {
        const auto v = ((juce::uint32)in[i] << 16) | ((juce::uint32)in[i + 1] << 8) | in[i + 2];
        out[0] = base64Alphabet[v >> 18];
        out[1] = base64Alphabet[(v >> 12) & 63];
        out[2] = base64Alphabet[(v >> 6) & 63];
        out[3] = base64Alphabet[v & 63];
    }

    if (const auto rest = size - i; rest > 0)
    {
        const auto v = ((juce::uint32)in[i] << 16) | (rest == 2 ? (juce::uint32)in[i + 1] << 8 : 0u);
        out[0] = base64Alphabet[v >> 18];
        out[1] = base64Alphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? base64Alphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

/** Lenient Base64 of exactly count characters (no "=" among them); returns the number of bytes written. */
size_t decodeBase64 (const juce::uint8* in, size_t count, juce::uint8* out) noexcept
{
    const auto* table = base64DecodeTable.values;
    auto* const start = out;
    size_t i = 0;

    for (; i + 4 <= count; i += 4, out += 3)
    {
        const auto v = ((juce::uint32)table[in[i]] << 18) | ((juce::uint32)table[in[i + 1]] << 12) |
                       ((juce::uint32)table[in[i + 2]] << 6) | table[in[i + 3]];
        out[0] = (juce::uint8) (v >> 16);
        out[1] = (juce::uint8) (v >> 8);
        out[2] = (juce::uint8)v;
    }

    if (const auto rest = count - i; rest >= 2)
    {
        auto v = ((juce::uint32)table[in[i]] << 18) | ((juce::uint32)table[in[i + 1]] << 12);

        if (rest == 3)
            v |= (juce::uint32)table[in[i + 2]] << 6;

        *out++ = (juce::uint8) (v >> 16);

        if (rest == 3)
            *out++ = (juce::uint8) (v >> 8);
    }

    return (size_t)(out - start);
}

size_t decodedBase64Size (size_t count) noexcept
{
    constexpr size_t tailBytes[] = { 0, 0, 1, 2 };
    return count / 4 * 3 + tailBytes[count % 4];
}
} // namespace

juce::MemoryBlock encodeMessageBytes (const juce::String& text)
{
    const auto maxBytes = maxUTF16Units (text) * 2;

    if (maxBytes == 0)
        return {};

    ScratchBuffer<juce::uint8, scratchSize> utf16 (maxBytes);
    const auto utf16Size = writeUTF16LE (text, utf16.get());

    juce::MemoryBlock result ((utf16Size + 2) / 3 * 4, false);
    encodeBase64 (utf16.get(), utf16Size, static_cast<char*> (result.getData()));
    return result;
}

juce::String decodeMessageBytes (const void* data, size_t size)
{
    if (data == nullptr || size == 0)
        return {};

    const auto* text = static_cast<const juce::uint8*> (data);

    if (const auto* zero = std::memchr (text, 0, size))
        size = (size_t)(static_cast<const juce::uint8*> (zero) - text);

    if (const auto* padding = std::memchr (text, '=', size))
        size = (size_t)(static_cast<const juce::uint8*> (padding) - text);

    const auto byteCount = decodedBase64Size (size);

    if (byteCount < 2)
        return {};

    // The bytes are decoded into the unit buffer itself, then turned into native units in place.
    ScratchBuffer<juce::uint16, scratchSize / 2> units (byteCount / 2 + 1);
    auto* bytes = reinterpret_cast<juce::uint8*> (units.get());
    decodeBase64 (text, size, bytes);

    const auto available = byteCount / 2;
    size_t count = 0;

    for (; count < available; ++count)
    {
        const auto unit = (juce::uint16) (bytes[2 * count] | (bytes[2 * count + 1] << 8));

        if (unit == 0)
            break;

        units.get()[count] = unit;
    }

    replaceUnpairedSurrogates (units.get(), count);

    if constexpr (std::is_same_v<juce::String::CharPointerType, juce::CharPointer_UTF8>)
    {
        // Handed over in juce's own form, which it copies as it is, rather than converted a unit at a time.
        ScratchBuffer<char, scratchSize> utf8 (count * 3);
        const auto size = writeUTF8 (units.get(), count, utf8.get());
        return juce::String (juce::CharPointer_UTF8 (utf8.get()), juce::CharPointer_UTF8 (utf8.get() + size));
    }
    else
    {
        const auto* first = reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (units.get());
        return juce::String (juce::CharPointer_UTF16 (first), juce::CharPointer_UTF16 (first + count));
    }
}
