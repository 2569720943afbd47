/*
 * Pins the text form of protocol messages: a leading name or token, then bracketed fields such as
 * [uint:2]. Tables of parameter texts go through runReadCases, which makes the listed reads one
 * after another and compares both the value and the cursor each leaves behind. That cursor is the
 * only state carried between reads: it normally stands on the next field's opening bracket and
 * becomes -1 when no field follows or a read fails. Other tests build messages with the append
 * functions, cut them with the split functions and read the fields back, which holds writer and
 * reader to one format.
 */
#include <gtest/gtest.h>

#include "protocol/MessageFields.h"

#include <vector>

namespace
{
/*  Each case reads fields in order from one parameter text with one cursor and checks each result and
    the cursor after it. Results are written as text: a uint as its number, a bool as true/false, a
    string as <value>, a stringvect as {<item><item>...} (so "{}" is no items, "{<>}" one empty item).
*/
struct Read
{
    // The type asked for, which need not be the type in the text: asking for 's' where the text
    // has [uint:2] is how the mismatch cases are written.
    char type; // 'u' uint, 's' string, 'b' bool, 'v' stringvect
    const char* expected;
    // -1 stands both for a text that is used up after a good read and for a failed read, so only
    // the expected value next to it can tell the two apart.
    int cursorAfter;
};

struct ReadCase
{
    const char* parameters;
    std::vector<Read> reads;
};

// The cursor is passed by reference, so the move made by the field reader is still there for the
// next call.
juce::String readOne (char type, int& cursor, const juce::String& parameters)
{
    switch (type)
    {
        case 'u':
            // The number is printed as the signed value the reader returns, which is why the field
            // 4294967295 is expected as "-1" in the tables.
            return juce::String (readUIntField (cursor, parameters));
        case 'b':
            return readBoolField (cursor, parameters) ? "true" : "false";
        case 's':
            return "<" + readStringField (cursor, parameters) + ">";
        // Every letter other than u, b and s lands here, so a mistyped letter in a table is read
        // as a stringvect.
        default:
        {
            juce::StringArray items;
            readStringVectField (cursor, parameters, items);
            juce::String text ("{");

            // Each item gets its own angle brackets; without them no items and one empty item
            // would both print as "{}".
            for (auto& item : items)
                text << "<" << item << ">";

            return text + "}";
        }
    }
}

void runReadCases (const std::vector<ReadCase>& cases)
{
    for (const auto& c : cases)
    {
        // The tables hold UTF-8 bytes, and decoding them first lets the expected cursors count
        // characters instead of bytes.
        const auto parameters = juce::String::fromUTF8 (c.parameters);
        // Set once for each text and not for each read: every read must go on from where the one
        // before it stopped.
        int cursor = 0;

        for (size_t i = 0; i < c.reads.size(); ++i)
        {
            const auto& read = c.reads[i];
            const auto result = readOne (read.type, cursor, parameters);
            // A failed expectation does not stop the loop, so one wrong cursor can make the later
            // reads of the same text fail too. The first read index reported is the one to look
            // at.
            EXPECT_EQ (result, juce::String::fromUTF8 (read.expected))
                << "text " << c.parameters << ", read " << i << " (" << read.type << ")";
            EXPECT_EQ (cursor, read.cursorAfter) << "text " << c.parameters << ", cursor after read " << i;
        }
    }
}

// The cursor steps over the closing bracket and the space: "[uint:2]" takes positions 0 to 7, the
// space is 8, so the next field starts at 9. The type name ends at the first colon, which lets
// "XID:3f" keep its own. Only the exact text "true" gives true; "TRUE" and "truex" give false
// without failing the read, as the cursor still moves on.
TEST (MessageFields, ReadsInFieldOrder)
{
    runReadCases ({
        { "[uint:2] [string:x]", { { 'u', "2", 9 }, { 's', "<x>", -1 } } },
        { "[uint:2] [string:x] [string:data]", { { 'u', "2", 9 }, { 's', "<x>", 20 }, { 's', "<data>", -1 } } },
        { "[string:XID:3f] [uint:0] [stringvect:TRUE]",
          { { 's', "<XID:3f>", 16 }, { 'u', "0", 25 }, { 'v', "{<TRUE>}", -1 } } },
        { "[stringvect:a%|%b] [string:c]", { { 'v', "{<a><b>}", 19 }, { 's', "<c>", -1 } } },
        { "[bool:true] [bool:false] [bool:TRUE] [bool:truex]",
          { { 'b', "true", 12 }, { 'b', "false", 25 }, { 'b', "false", 37 }, { 'b', "false", -1 } } },
        { "[string:] [string: padded ]", { { 's', "<>", 10 }, { 's', "< padded >", -1 } } },
        // The cursor counts characters: the emoji is one.
        { u8"[string:\u00e9\u20ac\U0001F600] [uint:3]",
          { { 's', u8"<\u00e9\u20ac\U0001F600>", 13 }, { 'u', "3", -1 } } },
    });
}

// Items are cut at "%|%" from left to right, and characters used by one separator do not count for
// the next. In "%|%|%b" the first three characters are a separator, leaving "|%b" as one item. In
// "a%|b%%|%c" the only full separator starts at the second of the two adjacent percent signs,
// giving "a%|b%" and "c". Text between two fields, such as " junk ", is skipped on the way to the
// next opening bracket.
TEST (MessageFields, StringVectItems)
{
    runReadCases ({
        { "[stringvect:a%|%b%|%]", { { 'v', "{<a><b><>}", -1 } } },
        { "[stringvect:]", { { 'v', "{<>}", -1 } } },
        { "[stringvect:only]", { { 'v', "{<only>}", -1 } } },
        { "[stringvect:%|%%|%]", { { 'v', "{<><><>}", -1 } } },
        { "[stringvect:%|%|%b]", { { 'v', "{<><|%b>}", -1 } } },
        { "[stringvect:a%|b%%|%c]", { { 'v', "{<a%|b%><c>}", -1 } } },
        // A separator cut by the "]" is no separator.
        { "[stringvect:a%|]%|%b]", { { 'v', "{<a%|>}", -1 } } },
        // Without a "]" the list runs to the end of the text.
        { "[stringvect:a%|%b", { { 'v', "{<a><b>}", -1 } } },
        { "[stringvect:a] junk [uint:5]", { { 'v', "{<a>}", 20 }, { 'u', "5", -1 } } },
    });
}

// A read of the wrong type does not leave the cursor on the field for another try: it sets -1, and
// from there each reader gives its empty result, which is 0, "" or no items. Type names must match
// exactly, so "String", "UINT" and " string" fail. A failed stringvect gives "{}", while a present
// but empty one gives "{<>}".
TEST (MessageFields, AFailedReadFailsEveryLaterRead)
{
    runReadCases ({
        { "[string:abc] [string:def]", { { 'u', "0", -1 }, { 's', "<>", -1 } } },
        { "[uint:2] [string:x]", { { 's', "<>", -1 }, { 'u', "0", -1 }, { 'v', "{}", -1 } } },
        { "[String:x] [string:y]", { { 's', "<>", -1 }, { 's', "<>", -1 } } },
        { "[UINT:1]", { { 'u', "0", -1 } } },
        { "[string x] [string:y]", { { 's', "<>", -1 }, { 's', "<>", -1 } } },
        { "[string:x]", { { 's', "<x>", -1 }, { 's', "<>", -1 }, { 'v', "{}", -1 } } },
        { "[stringvect:a] [uint:1]", { { 'v', "{<a>}", 15 }, { 's', "<>", -1 }, { 'u', "0", -1 } } },
        { "", { { 's', "<>", -1 }, { 'u', "0", -1 } } },
        { ":string:x]", { { 's', "<>", -1 } } },
        { "[ string:x]", { { 's', "<>", -1 } } },
    });
}

// Readers know no escape for a closing bracket, so the value stops at the first one and the search
// for the next opening bracket starts right behind it. In "[string:a]b[string:c]" that bracket is
// at 11. A cursor sent back to 0 means that a caller looping until -1 would read "[uint:2]
// [string:x" over and over.
TEST (MessageFields, ValuesEndAtTheFirstClosingBracket)
{
    runReadCases ({
        // The rest after the cut goes on as further fields.
        { "[string:a]b[string:c] [string:d]", { { 's', "<a>", 11 }, { 's', "<c>", 22 }, { 's', "<d>", -1 } } },
        { "[string:a]b] [string:c]", { { 's', "<a>", 13 }, { 's', "<c>", -1 } } },
        // What follows the cut is not a field: "x] [string" is no type name.
        { "[string:a]b[x] [string:c]", { { 's', "<a>", 11 }, { 's', "<>", -1 } } },
        // Without a "]" the value is empty and the cursor goes back to the first "[" of the text.
        { "[uint:2] [string:x", { { 'u', "2", 9 }, { 's', "<>", 0 }, { 'u', "2", 9 } } },
        { "[uint:7", { { 'u', "0", 0 }, { 'u', "0", 0 } } },
        { "x:[string:y", { { 's', "<>", -1 } } },
    });
}

// Leading white space and one sign are accepted, digits are read up to the first other character,
// and no digits give 0 without failing the read. Larger numbers keep their low 32 bits, seen as
// signed: 4294967298 is 4294967296 + 2 and gives 2, while 2147483648 turns into -2147483648.
TEST (MessageFields, UIntValuesReadLikeTheCLibraryIntoThirtyTwoBits)
{
    runReadCases ({
        { "[uint:0]", { { 'u', "0", -1 } } },
        { "[uint:  -12]", { { 'u', "-12", -1 } } },
        { "[uint:+7]", { { 'u', "7", -1 } } },
        { "[uint:\t\n\v\f\r 42abc]", { { 'u', "42", -1 } } },
        { "[uint: 5 6]", { { 'u', "5", -1 } } },
        { "[uint:abc]", { { 'u', "0", -1 } } },
        { "[uint:]", { { 'u', "0", -1 } } },
        { "[uint:-]", { { 'u', "0", -1 } } },
        { "[uint:- 5]", { { 'u', "0", -1 } } },
        { "[uint:+-5]", { { 'u', "0", -1 } } },
        { "[uint:2147483647]", { { 'u', "2147483647", -1 } } },
        { "[uint:2147483648]", { { 'u', "-2147483648", -1 } } },
        { "[uint:4294967295]", { { 'u', "-1", -1 } } },
        { "[uint:4294967296]", { { 'u', "0", -1 } } },
        { "[uint:4294967298]", { { 'u', "2", -1 } } },
        { "[uint:99999999999]", { { 'u', "1215752191", -1 } } },
        { "[uint:-1]", { { 'u', "-1", -1 } } },
        { "[uint:-2147483648]", { { 'u', "-2147483648", -1 } } },
        { "[uint:0013]", { { 'u', "13", -1 } } },
        { u8"[uint:\u0663]", { { 'u', "0", -1 } } }, // only ASCII digits count
    });
}

TEST (MessageFields, UnusableCursorsFail)
{
    const juce::String parameters ("[string:x] [uint:1]");

    // The text is 19 characters long, so 19 is the first position past its end, and the negative
    // starts go beyond the -1 that the readers set themselves.
    for (const int start : { -1, -2, -100, 19, 20, 1000 })
    {
        int cursor = start;
        EXPECT_EQ (readStringField (cursor, parameters), juce::String()) << "start " << start;
        EXPECT_EQ (cursor, -1) << "start " << start;
    }

    // Position 11 is the opening bracket of [uint:1], after ten characters of the first field and
    // a space.
    int cursor = 11; // a cursor may start at any field
    EXPECT_EQ (readUIntField (cursor, parameters), 1);
}

TEST (MessageFields, AppendedFieldsReadBack)
{
    // These values would upset a reader that took the first colon or bracket it met as structure:
    // colons inside the value, an opening bracket, spaces, an empty text and characters beyond
    // ASCII. A closing bracket is left out because it does not read back unchanged.
    const juce::StringArray values {
        "",      "x",    "with space", "XID:3f09c2a7be41d5", juce::String::fromUTF8 (u8"\u00e9\u20ac\U0001F600"),
        "a:b:c", "[open"
    };

    juce::String message ("Event");
    juce::StringArray list { "one", "", juce::String::fromUTF8 (u8"dr\u00ee") };

    for (auto& v : values)
        appendStringField (message, v);

    appendBoolField (message, true);
    appendBoolField (message, false);
    appendUIntField (message, 4294967295u);
    appendStringVectField (message, list);
    appendStringVectField (message, {});

    juce::String name, parameters;
    splitEventText (message, name, parameters);
    EXPECT_EQ (name, "Event");

    int cursor = 0;

    // The reads must follow the order of the appends exactly, since one read of another type would
    // set the cursor to -1 and fail all that come after it.
    for (auto& v : values)
        EXPECT_EQ (readStringField (cursor, parameters), v);

    EXPECT_TRUE (readBoolField (cursor, parameters));
    EXPECT_FALSE (readBoolField (cursor, parameters));
    // The reader returns the 32 bits as a signed number, here -1, and the cast brings back the
    // value that was written.
    EXPECT_EQ ((juce::uint32)readUIntField (cursor, parameters), 4294967295u);

    juce::StringArray readList, readEmpty;
    readStringVectField (cursor, parameters, readList);
    readStringVectField (cursor, parameters, readEmpty);
    EXPECT_EQ (readList, list);
    EXPECT_EQ (readEmpty, juce::StringArray { "" }); // an empty list reads back as one empty item
    EXPECT_EQ (cursor, -1);
}

TEST (MessageFields, AValueNeverEndsItsFieldEarly)
{
    const juce::String standIn = juce::String::charToString (fieldRightBracketStandIn);

    const std::pair<const char*, juce::String> cases[] = {
        { "]", standIn },
        { "a]b", "a" + standIn + "b" },
        { "x] [string:forged", "x" + standIn + " [string:forged" },
        { "]]", standIn + standIn },
        { "[ok", "[ok" },
    };

    for (const auto& [value, written] : cases)
    {
        SCOPED_TRACE (value);

        juce::String message ("Event");
        appendStringField (message, value);
        // A second field follows so that a value spilling out of the first one would show up as a
        // wrong second read.
        appendStringField (message, "next");
        appendStringVectField (message, { value, "item" });
        EXPECT_EQ (message, "Event [string:" + written + "] [string:next] [stringvect:" + written + "%|%item]");

        juce::String name, parameters;
        splitEventText (message, name, parameters);

        int cursor = 0;
        EXPECT_EQ (readStringField (cursor, parameters), written);
        EXPECT_EQ (readStringField (cursor, parameters), "next");

        juce::StringArray items;
        readStringVectField (cursor, parameters, items);
        EXPECT_EQ (items, juce::StringArray (written, "item"));
        EXPECT_EQ (cursor, -1);
    }

    // A leading token holds neither bracket.
    EXPECT_EQ (leadingTokenText ("a [string:b] c"),
               "a " + juce::String::charToString (fieldLeftBracketStandIn) + "string:b" + standIn + " c");
}

// Each append puts one space before its field, so callers start with the bare token and method and
// add no space themselves. List items are joined with "%|%".
TEST (MessageFields, RequestTextLayout)
{
    juce::String request ("451 AnsweredCall");
    appendStringField (request, "a1");
    appendStringField (request, "p7");
    appendStringField (request, "XID:3f09c2a7be41d5");
    EXPECT_EQ (request, "451 AnsweredCall [string:a1] [string:p7] [string:XID:3f09c2a7be41d5]");

    juce::String quit ("451 ForceQuitServer");
    appendBoolField (quit, true);
    appendStringField (quit, "p7");
    EXPECT_EQ (quit, "451 ForceQuitServer [bool:true] [string:p7]");

    juce::String event ("CallCompleted");
    appendStringField (event, "XID:0");
    appendUIntField (event, 0);
    appendStringVectField (event, { "a", "b" });
    EXPECT_EQ (event, "CallCompleted [string:XID:0] [uint:0] [stringvect:a%|%b]");
}

// The name ends at the first space, and the parameters start at the first opening bracket after
// it. "A[uint:1] B" therefore keeps its bracket in the name and has no parameters, and "junk"
// between name and fields is dropped.
TEST (MessageFields, SplitEventText)
{
    const struct
    {
        const char* text;
        const char* name;
        const char* parameters;
    } cases[] = {
        { "Deactivate", "Deactivate", "" },
        { "OnError [string:a] [string:b]", "OnError", "[string:a] [string:b]" },
        { "OnCallQuality junk [string:1]", "OnCallQuality", "[string:1]" },
        { "Name ", "Name", "" },
        { "Name no fields", "Name", "" },
        { " [uint:1]", "", "[uint:1]" },
        { "A[uint:1] B", "A[uint:1]", "" },
        { "", "", "" },
    };

    for (const auto& c : cases)
    {
        // The outputs start with old text to prove that they are overwritten even when the result
        // is empty.
        juce::String name ("stale"), parameters ("stale");
        splitEventText (c.text, name, parameters);
        EXPECT_EQ (name, juce::String (c.name)) << c.text;
        EXPECT_EQ (parameters, juce::String (c.parameters)) << c.text;
    }
}

// The method is the last word before the first field, and whatever stands before it is the token.
// That is why "a b Cancel" gives "a b" and "Cancel", and why a lone "Logout" is a method with an
// empty token.
TEST (MessageFields, SplitRequestText)
{
    const struct
    {
        const char* text;
        const char* token;
        const char* method;
        const char* parameters;
    } cases[] = {
        { "451 AnsweredCall [string:a1] [string:XID:3f]", "451", "AnsweredCall", "[string:a1] [string:XID:3f]" },
        // Cancel leads with a page argument, which may hold spaces.
        { "a b Cancel [string:x] [string:a b] [string:XID:1]", "a b", "Cancel",
          "[string:x] [string:a b] [string:XID:1]" },
        { "-9 IsLoggedIn [string:XID:ff]", "-9", "IsLoggedIn", "[string:XID:ff]" },
        { "451 Logout", "451", "Logout", "" },
        { "Logout", "", "Logout", "" },
        { "", "", "", "" },
    };

    for (const auto& c : cases)
    {
        juce::String token ("stale"), method ("stale"), parameters ("stale");
        splitRequestText (c.text, token, method, parameters);
        EXPECT_EQ (token, juce::String (c.token)) << c.text;
        EXPECT_EQ (method, juce::String (c.method)) << c.text;
        EXPECT_EQ (parameters, juce::String (c.parameters)) << c.text;
    }
}
} // namespace
