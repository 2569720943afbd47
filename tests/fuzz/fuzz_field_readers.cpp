// Arbitrary parameter texts through a sequence of field reads chosen by the input, checked against a
// plain model of the reading rules written with juce::String's own searching, plus the rules that
// must hold whatever the text: a failed cursor stays failed, and a live cursor always rests on a "[".

#include "protocol/MessageFields.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
// Compares the field readers with a slow model, one read at a time. An input gives a header byte,
// up to 15 bytes that choose the reads, and the bytes makeText turns into a text full of syntax
// characters. Both sides read that same text with a cursor of their own, and value and cursor must
// agree after each read, since the next read starts where the last one stopped. The same text then
// goes through the event and request splitters. A broken rule ends in an abort, which the fuzzer
// reports as a crash.
void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "fuzz_field_readers: %s\n", what);
        std::abort();
    }
}

/** The reading rules spelled out with indexOf and substring, slow but plain. */
struct ModelReader
{
    // Matches the type name between the cursor and the next colon. For "[uint:7]" at cursor 0 the
    // colon is at 5, the name is characters 1 to 4 and the value starts at 6.
    static bool readType (int& cursor, const juce::String& text, const char* type, int& valueStart)
    {
        if (cursor < 0)
        {
            // Brings other negative starts, such as -2, to the one failed value -1.
            cursor = -1;
            return false;
        }

        const auto colon = text.indexOfChar (cursor, ':');

        // The first test covers both a missing colon (-1) and an odd start that sits on a colon
        // itself.
        if (colon <= cursor || text.substring (cursor + 1, colon) != type)
        {
            cursor = -1;
            return false;
        }

        valueStart = colon + 1;
        return true;
    }

    static bool readValue (int& cursor, const juce::String& text, int valueStart, juce::String& value)
    {
        const auto close = text.indexOfChar (valueStart, ']');

        if (close < 0)
        {
            // With no closing bracket the cursor returns to the first "[" of the whole text rather
            // than failing. In "[bool:true][uint:7" the second read gives 0 and leaves the cursor
            // at 0, so the bool can be read again.
            cursor = text.indexOfChar ('[');
            return false;
        }

        // Anything between this "]" and the next "[" is skipped; with no further "[" the cursor
        // becomes -1.
        cursor = text.indexOfChar (close + 1, '[');
        value = text.substring (valueStart, close);
        return true;
    }

    static juce::String readString (int& cursor, const juce::String& text)
    {
        int start = 0;
        juce::String value;
        return readType (cursor, text, "string", start) && readValue (cursor, text, start, value) ? value
                                                                                                  : juce::String();
    }

    static int readUInt (int& cursor, const juce::String& text)
    {
        int start = 0;
        juce::String value;

        if (! (readType (cursor, text, "uint", start) && readValue (cursor, text, start, value)))
            return 0;

        // Blanks, a sign, then the digit run, reduced modulo 2^32.
        auto rest = value.trimCharactersAtStart (" \t\n\v\f\r");
        const bool negative = rest.startsWithChar ('-');

        // Only one sign is taken off, so "+-3" has no digit run left and reads as 0.
        if (rest.startsWithChar ('-') || rest.startsWithChar ('+'))
            rest = rest.substring (1);

        const auto digits = rest.initialSectionContainingOnly ("0123456789");
        std::uint64_t result = 0;

        // Reducing at every step keeps the product far below 64 bits however long the run is.
        // "4294967297" comes out as 1.
        for (auto c : digits)
            result = (result * 10 + (std::uint64_t) (c - '0')) % 4294967296ull;

        // "-5" becomes 4294967291, which is -5 again as an int. The outer remainder turns "-0"
        // into 0 instead of 2^32.
        return (int)(std::uint32_t) (negative ? (4294967296ull - result) % 4294967296ull : result);
    }

    static bool readBool (int& cursor, const juce::String& text)
    {
        int start = 0;
        juce::String value;
        // The value must be exactly "true"; "True" or " true" gives false, though the cursor still
        // moves on.
        return readType (cursor, text, "bool", start) && readValue (cursor, text, start, value) && value == "true";
    }

    // Appends to the items already there and leaves them alone when the type does not match.
    static void readStringVect (int& cursor, const juce::String& text, juce::StringArray& items)
    {
        int start = 0;

        if (! readType (cursor, text, "stringvect", start))
            return;

        const auto close = text.indexOfChar (start, ']');
        // Does not go through readValue, because an unclosed list is still read, up to the end of
        // the text.
        auto list = close < 0 ? text.substring (start) : text.substring (start, close);

        for (;;)
        {
            const auto separator = list.indexOf ("%|%");

            if (separator < 0)
                break;

            items.add (list.substring (0, separator));
            list = list.substring (separator + 3);
        }

        // The piece after the last separator always counts, even when empty: "a%|%" gives "a" and
        // "", and an empty list gives one empty item.
        items.add (list);
        // An unclosed list fails the cursor, unlike an unclosed single value.
        cursor = close < 0 ? -1 : text.indexOfChar (close + 1, '[');
    }
};

/** Builds a text rich in the characters the syntax cares about, with some non-ASCII ones. */
juce::String makeText (const std::uint8_t* data, size_t size)
{
    static const juce::juce_wchar alphabet[] = { '[', ']', ':', '%', '|', ' ',  's', 't',  'r',    'i',     'n',
                                                 'g', 'u', 'v', 'e', 'c', 'b',  'o', 'l',  'a',    'f',     '0',
                                                 '1', '4', '9', '-', '+', '\t', 'S', 0xe9, 0x20ac, 0x1f600, 0xfffd };
    // Whole tokens, so that inputs reach well-formed fields without the fuzzer having to spell
    // them out by chance.
    static const char* const words[] = { "[string:", "[uint:", "[stringvect:", "[bool:", "%|%", "] ", "true" };

    juce::String text;

    for (size_t i = 0; i < size; ++i)
    {
        // The 16 values from 0xf0 up share seven words, so 0xf0 and 0xf7 both give "[string:".
        if (data[i] >= 0xf0)
            text << words[(data[i] - 0xf0) % 7];
        else
            text << juce::String::charToString (alphabet[data[i] % (sizeof (alphabet) / sizeof (alphabet[0]))]);
    }

    return text;
}

void checkCursor (int cursor, const juce::String& text)
{
    check (cursor >= -1, "cursor below -1");
    check (cursor == -1 || text[cursor] == '[', "cursor not on a \"[\"");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;

    // First byte: number of reads (up to 15) and whether the cursor starts elsewhere than 0.
    const auto numReads = std::min<size_t> ((size_t)(data[0] & 15), size - 1);
    const bool oddStart = (data[0] & 16) != 0;
    const auto* reads = data + 1;
    const auto text = makeText (data + 1 + numReads, size - 1 - numReads);

    // The top three bits give 0 to 7, so a header of 0x30 starts at -1. The start need not be on a
    // "[": the first read must either fail or move there.
    int cursor = oddStart ? (int)(data[0] >> 5) - 2 : 0; // -2 .. 5
    int model = cursor;

    for (size_t i = 0; i < numReads; ++i)
    {
        const bool wasFailed = cursor < 0;

        switch (reads[i] % 4)
        {
            case 0:
                check (readUIntField (cursor, text) == ModelReader::readUInt (model, text), "uint differs");
                break;
            case 1:
            {
                const auto value = readStringField (cursor, text);
                check (value == ModelReader::readString (model, text), "string differs");
                check (! value.containsChar (']'), "string value holds \"]\"");
                break;
            }
            case 2:
                check (readBoolField (cursor, text) == ModelReader::readBool (model, text), "bool differs");
                break;
            default:
            {
                // Both lists start with an entry, so a reader that cleared the list would be
                // noticed.
                juce::StringArray items ("kept"), modelItems ("kept");
                readStringVectField (cursor, text, items);
                ModelReader::readStringVect (model, text, modelItems);
                check (items == modelItems, "stringvect differs");

                for (auto& item : items)
                    check (! item.contains ("%|%") && ! item.containsChar (']'), "item holds a separator");

                break;
            }
        }

        check (cursor == model, "cursor differs");
        check (! wasFailed || cursor == -1, "a failed cursor came back");
        checkCursor (cursor, text);
    }

    juce::String name, parameters;
    splitEventText (text, name, parameters);
    // The name ends at the first space and the parameters start at the first "[" after it: "msg
    // x[uint:1]" gives "msg" and "[uint:1]". Without a space the whole text is the name, brackets
    // included.
    const auto space = text.indexOfChar (' ');
    check (name == (space < 0 ? text : text.substring (0, space)), "event name differs");
    const auto open = space < 0 ? -1 : text.indexOfChar (space, '[');
    check (parameters == (open < 0 ? juce::String() : text.substring (open)), "event parameters differ");

    juce::String token, method;
    splitRequestText (text, token, method, parameters);
    // There is no model for requests; this only demands that the pieces come from the text, with
    // the token at its start and the parameters at its end.
    check (text.startsWith (token) && text.endsWith (parameters) && text.contains (method), "request split");
    check (! method.containsChar (' '), "method holds a space");

    return 0;
}
