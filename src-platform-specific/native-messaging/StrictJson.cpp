/*
 * Turns a bounded buffer of UTF-8 into a juce::var and back. The reader is a recursive descent
 * over the bytes: one position moves forward through its methods, and the method that meets an
 * error records it and returns false, which its callers pass straight up. The writer walks a var
 * recursively into a memory stream. Both sides share one integer bound, so that a whole double
 * within it is written without a fraction and read back as int64.
 */
#include "native-messaging/StrictJson.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// Up to 2^53 a double holds every integer exactly; above it neighbours merge, 2^53 + 1 becoming
// 2^53.
constexpr juce::int64 largestExactInteger = (juce::int64)1 << 53;

// Serves a single read(), as position and error are not reset. The text and the limits are only
// referred to, so both must outlive the reader.
class Reader
{
public:
    Reader (const juce::uint8* start, size_t length, const StrictJson::Limits& limitsToUse)
        : text (start)
        , size (length)
        , limits (limitsToUse)
    {
    }

    juce::Result read (juce::var& result)
    {
        skipWhitespace();

        if (! readValue (result, 0))
            return failure();

        skipWhitespace();

        // Anything left over, such as the second value in "1 2", makes the whole text invalid.
        if (position != size)
        {
            fail ("text after the value");
            return failure();
        }

        return juce::Result::ok();
    }

private:
    // Returns false in every case, so that a caller can report and leave in one statement. The
    // first reason is kept, with the byte offset reached at that moment.
    bool fail (const char* why)
    {
        if (error.isEmpty())
            error = juce::String (why) + " at byte " + juce::String ((juce::int64)position);

        return false;
    }

    juce::Result failure() const
    {
        return juce::Result::fail (error);
    }

    bool atEnd() const noexcept
    {
        return position >= size;
    }

    // The 0 given at the end matches no token the callers look for, so they need no end check of
    // their own; a real zero byte is refused the same way.
    juce::uint8 peek() const noexcept
    {
        return atEnd() ? 0 : text[position];
    }

    void skipWhitespace() noexcept
    {
        while (! atEnd() &&
               (text[position] == ' ' || text[position] == '\t' || text[position] == '\n' || text[position] == '\r'))
            ++position;
    }

    bool expectWord (const char* word)
    {
        for (auto* c = word; *c != 0; ++c, ++position)
            if (atEnd() || text[position] != (juce::uint8)*c)
                return fail ("not a JSON value");

        return true;
    }

    bool readValue (juce::var& result, int depth)
    {
        if (atEnd())
            return fail ("end of text where a value was expected");

        switch (peek())
        {
            case '{':
                // The incoming depth counts the containers around this value, so the outermost one
                // gets 1 and, with a maximumDepth of 8, the ninth nested one fails before it
                // recurses.
                return readObject (result, depth + 1);
            case '[':
                return readArray (result, depth + 1);
            case '"':
            {
                juce::String s;

                if (! readString (s))
                    return false;

                result = s;
                return true;
            }
            case 't':
                // Set before the word is checked, so a misspelt word leaves a value here; parse()
                // hands it out only on success.
                result = true;
                return expectWord ("true");
            case 'f':
                result = false;
                return expectWord ("false");
            case 'n':
                result = juce::var();
                return expectWord ("null");
            default:
                return readNumber (result);
        }
    }

    bool readObject (juce::var& result, int depth)
    {
        if (depth > limits.maximumDepth)
            return fail ("nested too deeply");

        ++position; // '{'
        juce::DynamicObject::Ptr object (new juce::DynamicObject());
        skipWhitespace();

        // The empty object is taken here because the loop demands a member after '{' and after
        // each ','. That demand is what refuses a trailing comma, as in {"a":1,}.
        if (peek() == '}')
        {
            ++position;
            result = object.get();
            return true;
        }

        for (int count = 0;; ++count)
        {
            // With a limit of 256, the 256th member is accepted if '}' follows it, while a comma
            // after it leads to this error.
            if (count >= limits.maximumMembers)
                return fail ("too many members");

            skipWhitespace();

            if (peek() != '"')
                return fail ("a member name must be a string");

            juce::String name;

            if (! readString (name))
                return false;

            // A juce::Identifier must not be made from an empty string.
            if (name.isEmpty())
                return fail ("an empty member name");

            const juce::Identifier id (name);

            if (object->hasProperty (id))
                return fail ("a member name given twice");

            skipWhitespace();

            if (peek() != ':')
                return fail ("':' expected");

            ++position;
            skipWhitespace();

            juce::var value;

            if (! readValue (value, depth))
                return false;

            object->setProperty (id, value);
            skipWhitespace();

            if (peek() == ',')
            {
                ++position;
                continue;
            }

            if (peek() == '}')
            {
                ++position;
                result = object.get();
                return true;
            }

            return fail ("',' or '}' expected");
        }
    }

    bool readArray (juce::var& result, int depth)
    {
        if (depth > limits.maximumDepth)
            return fail ("nested too deeply");

        ++position; // '['
        juce::Array<juce::var> items;
        skipWhitespace();

        // The empty array needs its own exit: the loop goes straight to readValue, where ']'
        // starts no value, and so [1,] is refused.
        if (peek() == ']')
        {
            ++position;
            result = items;
            return true;
        }

        for (;;)
        {
            if (items.size() >= limits.maximumMembers)
                return fail ("too many members");

            skipWhitespace();
            juce::var value;

            if (! readValue (value, depth))
                return false;

            items.add (value);
            skipWhitespace();

            if (peek() == ',')
            {
                ++position;
                continue;
            }

            if (peek() == ']')
            {
                ++position;
                result = items;
                return true;
            }

            return fail ("',' or ']' expected");
        }
    }

    // Takes the high digit first: "20ac" builds up as 0x2, 0x20, 0x20a, 0x20ac.
    bool readHex4 (juce::uint32& value)
    {
        value = 0;

        for (int i = 0; i < 4; ++i, ++position)
        {
            const auto digit = atEnd() ? -1 : juce::CharacterFunctions::getHexDigitValue (text[position]);

            if (digit < 0)
                return fail ("a \\u escape needs four hexadecimal digits");

            value = (value << 4) | (juce::uint32)digit;
        }

        return true;
    }

    /** One UTF-8 sequence at the position, checked (shortest form, no surrogates, at most U+10FFFF). */
    bool readUtf8 (juce::uint32& codePoint)
    {
        // The caller must have checked that a byte is left.
        const auto first = text[position];
        int extra = 0;
        juce::uint32 minimum = 0;

        if (first < 0x80)
        {
            codePoint = first;
            ++position;
            return true;
        }

        // The high bits of the first byte tell how many bytes follow, and its low bits begin the
        // code point. The minimum is the smallest value that needs this length. A continuation
        // byte in first place matches none of the patterns.
        if ((first & 0xe0) == 0xc0)
        {
            extra = 1;
            codePoint = first & 0x1f;
            minimum = 0x80;
        }
        else if ((first & 0xf0) == 0xe0)
        {
            extra = 2;
            codePoint = first & 0x0f;
            minimum = 0x800;
        }
        else if ((first & 0xf8) == 0xf0)
        {
            extra = 3;
            codePoint = first & 0x07;
            minimum = 0x10000;
        }
        else
        {
            return fail ("not UTF-8");
        }

        // Each following byte must look like 10xxxxxx and adds six bits: E2 82 AC gives 0x2, then
        // 0x82, then 0x20AC.
        for (int i = 1; i <= extra; ++i)
        {
            if (position + (size_t)i >= size || (text[position + (size_t)i] & 0xc0) != 0x80)
                return fail ("not UTF-8");

            codePoint = (codePoint << 6) | (text[position + (size_t)i] & 0x3f);
        }

        // The bit patterns alone would let through C0 80, which decodes to 0 and is below its
        // minimum of 0x80, and F4 90 80 80, which decodes to 0x110000.
        if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return fail ("not UTF-8");

        position += (size_t)extra + 1;
        return true;
    }

    // Starts on the opening quote and gathers the decoded text as UTF-8, one code point at a time;
    // result is set only once the closing quote has been found.
    bool readString (juce::String& result)
    {
        ++position; // '"'
        juce::MemoryOutputStream bytes;

        for (;;)
        {
            if (atEnd())
                return fail ("a string without its closing '\"'");

            const auto c = text[position];

            if (c == '"')
            {
                ++position;
                break;
            }

            if (c < 0x20)
                return fail ("a control character in a string");

            juce::uint32 codePoint = 0;

            if (c == '\\')
            {
                ++position;

                if (atEnd())
                    return fail ("a string without its closing '\"'");

                const auto escape = text[position++];

                switch (escape)
                {
                    case '"':
                    case '\\':
                    case '/':
                        codePoint = escape;
                        break;
                    case 'b':
                        codePoint = '\b';
                        break;
                    case 'f':
                        codePoint = '\f';
                        break;
                    case 'n':
                        codePoint = '\n';
                        break;
                    case 'r':
                        codePoint = '\r';
                        break;
                    case 't':
                        codePoint = '\t';
                        break;
                    case 'u':
                    {
                        if (! readHex4 (codePoint))
                            return false;

                        // The low half of a pair may only come second, directly after a high half.
                        if (codePoint >= 0xdc00 && codePoint <= 0xdfff)
                            return fail ("an unpaired surrogate escape");

                        if (codePoint >= 0xd800 && codePoint <= 0xdbff)
                        {
                            juce::uint32 low = 0;

                            if (position + 1 >= size || text[position] != '\\' || text[position + 1] != 'u')
                                return fail ("an unpaired surrogate escape");

                            position += 2;

                            if (! readHex4 (low))
                                return false;

                            if (low < 0xdc00 || low > 0xdfff)
                                return fail ("an unpaired surrogate escape");

                            codePoint = 0x10000 + ((codePoint - 0xd800) << 10) + (low - 0xdc00);
                        }

                        break;
                    }
                    default:
                        return fail ("an unknown escape in a string");
                }
            }
            else if (! readUtf8 (codePoint))
            {
                return false;
            }

            if (codePoint == 0)
                return fail ("U+0000 in a string");

            bytes.appendUTF8Char ((juce::juce_wchar)codePoint);
        }

        result = juce::String::fromUTF8 ((const char*)bytes.getData(), (int)bytes.getDataSize());
        return true;
    }

    // Walks the JSON grammar before converting, because strtod alone would also take forms such as
    // "0x10", "inf" or ".5".
    bool readNumber (juce::var& result)
    {
        const auto start = position;
        auto isDigit = [this] { return ! atEnd() && text[position] >= '0' && text[position] <= '9'; };

        if (peek() == '-')
            ++position;

        if (! isDigit())
            return fail ("not a JSON value");

        // A leading zero stands alone: in "01" the number ends after the 0, and the caller then
        // refuses the 1 as unexpected text.
        if (text[position] == '0')
            ++position;
        else
            while (isDigit())
                ++position;

        bool integral = true;

        if (peek() == '.')
        {
            integral = false;
            ++position;

            if (! isDigit())
                return fail ("a digit expected after '.'");

            while (isDigit())
                ++position;
        }

        if (peek() == 'e' || peek() == 'E')
        {
            integral = false;
            ++position;

            if (peek() == '+' || peek() == '-')
                ++position;

            if (! isDigit())
                return fail ("a digit expected in the exponent");

            while (isDigit())
                ++position;
        }

        // Copied because the conversions need a terminating zero, which the buffer does not
        // promise.
        const std::string number ((const char*)text + start, position - start);

        // 2^53 has 16 digits, so 17 characters leave room for a minus sign and still cannot
        // overflow stoll. Larger integers fall through to double: 9007199254740993 becomes
        // 9007199254740992.
        if (integral && number.size() <= 17)
        {
            const auto value = (juce::int64)std::stoll (number);

            if (value <= largestExactInteger && value >= -largestExactInteger)
            {
                result = value;
                return true;
            }
        }

        const auto value = std::strtod (number.c_str(), nullptr);

        // 1e999 overflows to infinity and ends here; a number too close to zero, such as 1e-999,
        // is accepted as zero or nearly so.
        if (! std::isfinite (value))
            return fail ("a number too large");

        result = value;
        return true;
    }

    // Not owned, and not necessarily zero-terminated, so an index must be checked against size
    // before it is used.
    const juce::uint8* text;
    size_t size;
    const StrictJson::Limits& limits;
    size_t position = 0;
    juce::String error;
};

void writeString (juce::MemoryOutputStream& out, const juce::String& s)
{
    out << '"';

    for (auto p = s.getCharPointer(); ! p.isEmpty();)
    {
        auto c = (juce::uint32)p.getAndAdvance();

        // A lone surrogate has no valid UTF-8 form, and a strict reader would refuse the whole
        // text for it.
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            c = 0xfffd;

        switch (c)
        {
            case '"':
                out << "\\\"";
                break;
            case '\\':
                out << "\\\\";
                break;
            case '\n':
                out << "\\n";
                break;
            case '\r':
                out << "\\r";
                break;
            case '\t':
                out << "\\t";
                break;
            default:
                if (c < 0x20)
                    out << "\\u00" << juce::String::toHexString ((int)c).paddedLeft ('0', 2);
                else
                    out.appendUTF8Char ((juce::juce_wchar)c);
        }
    }

    out << '"';
}

// The types are tried in turn, and a value that fits no branch, such as void or binary data, ends
// as null.
void writeValue (juce::MemoryOutputStream& out, const juce::var& value)
{
    if (value.isBool())
    {
        out << ((bool)value ? "true" : "false");
    }
    else if (value.isInt() || value.isInt64())
    {
        // An int64 beyond 2^53 is written in full as well, but parse() would give it back as a
        // double.
        out << juce::String ((juce::int64)value);
    }
    else if (value.isDouble())
    {
        const auto number = (double)value;

        if (std::isfinite (number) && number == std::floor (number) && std::abs (number) <= (double)largestExactInteger)
        {
            // As the reader reads it back: an integer.
            out << juce::String ((juce::int64)number);
        }
        else if (std::isfinite (number))
        {
            // The shortest of the two that reads back as the same double.
            char digits[40];
            // 0.1 survives with 15 digits, while the sum 0.1 + 0.2 does not and is written with
            // 17, as 0.30000000000000004.
            std::snprintf (digits, sizeof (digits), "%.15g", number);

            if (std::strtod (digits, nullptr) != number)
                std::snprintf (digits, sizeof (digits), "%.17g", number);

            out << digits;
        }
        else
            out << "null";
    }
    else if (value.isString())
    {
        writeString (out, value.toString());
    }
    else if (auto* items = value.getArray())
    {
        out << '[';

        for (int i = 0; i < items->size(); ++i)
        {
            if (i > 0)
                out << ',';

            writeValue (out, items->getReference (i));
        }

        out << ']';
    }
    else if (auto* object = value.getDynamicObject())
    {
        out << '{';
        bool first = true;

        for (const auto& property : object->getProperties())
        {
            // Skipped before first is cleared, so that a leading method does not cause a stray
            // comma.
            if (property.value.isMethod())
                continue;

            if (! first)
                out << ',';

            first = false;
            writeString (out, property.name.toString());
            out << ':';
            writeValue (out, property.value);
        }

        out << '}';
    }
    else
    {
        out << "null";
    }
}
} // namespace

juce::Result StrictJson::parse (const void* data, size_t size, juce::var& result, const Limits& limits)
{
    // Cleared at the start and filled only on success, so a failed parse leaves a void var rather
    // than part of a value.
    result = juce::var();
    juce::var value;
    const auto outcome = Reader (static_cast<const juce::uint8*> (data), size, limits).read (value);

    if (outcome.wasOk())
        result = value;

    return outcome;
}

juce::String StrictJson::write (const juce::var& value)
{
    juce::MemoryOutputStream out;
    writeValue (out, value);
    return out.toUTF8();
}
