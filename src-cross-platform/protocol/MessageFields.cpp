#include "protocol/MessageFields.h"

/*  The readers walk the string's own characters with its CharPointer instead of calling indexOf and
    substring, so one read costs one pass from the cursor to the end of its field, and values are copied
    straight out of the text once.
*/

namespace
{
using CharPointer = juce::String::CharPointerType;
using CharType = CharPointer::CharType;

/** Moves p forward by count characters; false when the text ends first. */
bool skipCharacters (CharPointer& p, int count) noexcept
{
    for (; count > 0; --count)
    {
        if (p.isEmpty())
            return false;

        ++p;
    }

    return true;
}

/** Moves p (the character at index) to the first c at or after it and returns its index, or -1 with p left
    at the end of the text. */
int findCharacter (CharPointer& p, int index, juce::juce_wchar c) noexcept
{
    for (; ! p.isEmpty(); ++p, ++index)
        if (*p == c)
            return index;

    return -1;
}

/** Index of the first c after the character at p (whose index is index), or -1. */
int findCharacterAfter (CharPointer p, int index, juce::juce_wchar c) noexcept
{
    ++p;
    return findCharacter (p, index + 1, c);
}

/** The part every read shares: the cursor must be usable, a ":" must follow it, and the text between the
    character after the cursor and that ":" must be exactly typeName. On success value and valueIndex name
    the character after the ":"; on failure the cursor becomes -1. */
bool readFieldType (int& cursor, const juce::String& text, const char* typeName, CharPointer& value,
                    int& valueIndex) noexcept
{
    if (cursor < 0)
    {
        cursor = -1;
        return false;
    }

    auto fieldStart = text.getCharPointer();

    if (! skipCharacters (fieldStart, cursor))
    {
        cursor = -1;
        return false;
    }

    auto colon = fieldStart;
    const auto colonIndex = findCharacter (colon, cursor, ':');

    if (colonIndex <= cursor) // no ":" at all, or one right at the cursor with no room for a type name
    {
        cursor = -1;
        return false;
    }

    auto type = fieldStart;
    ++type;

    for (auto* expected = typeName; *expected != 0; ++expected, ++type)
    {
        if (type == colon || *type != (juce::juce_wchar) (unsigned char)*expected)
        {
            cursor = -1;
            return false;
        }
    }

    if (type != colon)
    {
        cursor = -1;
        return false;
    }

    value = colon;
    ++value;
    valueIndex = colonIndex + 1;
    return true;
}

/** For string-like values: finds the "]" that ends the value and moves the cursor to the first "[" after
    it. Without a "]" the value counts as empty and the cursor goes back to the first "[" of the text. */
bool findValueEnd (int& cursor, const juce::String& text, CharPointer value, int valueIndex, CharPointer& end) noexcept
{
    end = value;
    const auto closeIndex = findCharacter (end, valueIndex, ']');

    if (closeIndex < 0)
    {
        auto start = text.getCharPointer();
        cursor = findCharacter (start, 0, '[');
        return false;
    }

    cursor = findCharacterAfter (end, closeIndex, '[');
    return true;
}

bool isCWhiteSpace (juce::juce_wchar c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/** Decimal text as the C library reads it (blanks, a sign, digits up to the first other character), kept
    modulo 2^32: the runtime sends unsigned values, and their bit pattern is what the 32-bit field keeps. */
int parseDecimal (CharPointer p, CharPointer end) noexcept
{
    while (p != end && isCWhiteSpace (*p))
        ++p;

    bool negative = false;

    if (p != end && (*p == '-' || *p == '+'))
    {
        negative = (*p == '-');
        ++p;
    }

    juce::uint32 value = 0;

    for (; p != end; ++p)
    {
        const auto c = *p;

        if (c < '0' || c > '9')
            break;

        value = value * 10u + (juce::uint32) (c - '0');
    }

    if (negative)
        value = 0u - value;

    return (int)value;
}

/** Appends prefix + value + "]" with at most one reallocation of the message; a "]" in the value is
    written as its stand-in, so the value stays inside its field. */
void appendField (juce::String& message, const char* prefix, const juce::String& value)
{
    constexpr auto unit = sizeof (CharType);
    const auto prefixBytes = std::strlen (prefix) * unit; // ASCII: one code unit per character in any encoding
    const auto currentBytes = message.getCharPointer().sizeInBytes() - unit;
    const auto valueBytes = value.getCharPointer().sizeInBytes() - unit;

    // The stand-in needs more code units than "]" in UTF-8 and UTF-16 alike: leave room for a few.
    message.preallocateBytes (currentBytes + prefixBytes + valueBytes + 8 * unit);
    message += prefix;

    if (value.containsChar (']'))
        message += fieldValueText (value);
    else
        message += value;

    message += ']';
}
} // namespace

juce::String fieldValueText (const juce::String& value)
{
    return value.replaceCharacter (']', fieldRightBracketStandIn);
}

void appendStringField (juce::String& message, const juce::String& value)
{
    appendField (message, " [string:", value);
}

juce::String leadingTokenText (const juce::String& token)
{
    return token.replaceCharacter ('[', fieldLeftBracketStandIn).replaceCharacter (']', fieldRightBracketStandIn);
}

void appendBoolField (juce::String& message, bool value)
{
    message += value ? " [bool:true]" : " [bool:false]";
}

void appendUIntField (juce::String& message, juce::uint32 value)
{
    appendField (message, " [uint:", juce::String (value));
}

void appendStringVectField (juce::String& message, const juce::StringArray& items)
{
    appendField (message, " [stringvect:", items.joinIntoString ("%|%"));
}

int readUIntField (int& cursor, const juce::String& parameters)
{
    CharPointer value (nullptr);
    int valueIndex = 0;

    if (! readFieldType (cursor, parameters, "uint", value, valueIndex))
        return 0;

    CharPointer end (nullptr);

    if (! findValueEnd (cursor, parameters, value, valueIndex, end))
        return 0;

    return parseDecimal (value, end);
}

juce::String readStringField (int& cursor, const juce::String& parameters)
{
    CharPointer value (nullptr);
    int valueIndex = 0;

    if (! readFieldType (cursor, parameters, "string", value, valueIndex))
        return {};

    CharPointer end (nullptr);

    if (! findValueEnd (cursor, parameters, value, valueIndex, end))
        return {};

    return juce::String (value, end);
}

bool readBoolField (int& cursor, const juce::String& parameters)
{
    CharPointer value (nullptr);
    int valueIndex = 0;

    if (! readFieldType (cursor, parameters, "bool", value, valueIndex))
        return false;

    CharPointer end (nullptr);

    if (! findValueEnd (cursor, parameters, value, valueIndex, end))
        return false;

    for (auto* expected = "true"; *expected != 0; ++expected, ++value)
        if (value == end || *value != (juce::juce_wchar)*expected)
            return false;

    return value == end;
}

void readStringVectField (int& cursor, const juce::String& parameters, juce::StringArray& items)
{
    CharPointer value (nullptr);
    int valueIndex = 0;

    if (! readFieldType (cursor, parameters, "stringvect", value, valueIndex))
        return;

    // "%|%" contains no "]", so every separator before the first "]" lies wholly before it: the list ends
    // there, or at the end of the text when no "]" follows.
    auto close = value;
    const auto closeIndex = findCharacter (close, valueIndex, ']');

    auto itemStart = value;
    auto p = value;

    while (p != close)
    {
        if (*p == '%')
        {
            auto q = p;
            ++q;

            if (q != close && *q == '|')
            {
                ++q;

                if (q != close && *q == '%')
                {
                    ++q;
                    items.add (juce::String (itemStart, p));
                    itemStart = p = q;
                    continue;
                }
            }
        }

        ++p;
    }

    items.add (juce::String (itemStart, close));
    cursor = closeIndex < 0 ? -1 : findCharacterAfter (close, closeIndex, '[');
}

void splitEventText (const juce::String& text, juce::String& name, juce::String& parameters)
{
    auto p = text.getCharPointer();
    const auto start = p;

    while (! p.isEmpty() && *p != ' ')
        ++p;

    if (p.isEmpty())
    {
        name = text;
        parameters = {};
        return;
    }

    name = juce::String (start, p);

    while (! p.isEmpty() && *p != '[')
        ++p;

    parameters = p.isEmpty() ? juce::String() : juce::String (p);
}

void splitRequestText (const juce::String& text, juce::String& leadingToken, juce::String& method,
                       juce::String& parameters)
{
    const auto start = text.getCharPointer();
    auto p = start;
    auto lastSpace = start;
    bool sawSpace = false;

    // The head (token and method) ends at the first " [", or at the end of the text.
    for (; ! p.isEmpty(); ++p)
    {
        if (*p == ' ')
        {
            auto next = p;
            ++next;

            if (*next == '[')
                break;

            lastSpace = p;
            sawSpace = true;
        }
    }

    if (sawSpace)
    {
        leadingToken = juce::String (start, lastSpace);
        auto methodStart = lastSpace;
        ++methodStart;
        method = juce::String (methodStart, p);
    }
    else
    {
        leadingToken = {};
        method = juce::String (start, p);
    }

    if (p.isEmpty())
    {
        parameters = {};
        return;
    }

    ++p; // the "[" after the space
    parameters = juce::String (p);
}
