/*
 * Checks the strict JSON reader and writer against each other, and the size limit of the message
 * writer. Accepted texts go through parse and write twice to show that the written form is stable,
 * while refused texts only have to fail in parse.
 */
#include "native-messaging/BridgeMessage.h"
#include "native-messaging/NativeMessageWriter.h"
#include "native-messaging/StrictJson.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// Parses under the default limits and writes the value back. A refused text gives ok = false and
// an empty string.
juce::String rewrite (const char* json, bool& ok)
{
    juce::var value;
    StrictJson::Limits limits;
    ok = StrictJson::parse (json, std::strlen (json), value, limits).wasOk();
    return ok ? StrictJson::write (value) : juce::String();
}

struct RoundTrip
{
    const char* input;
    // Differs from the input where writing normalises: spaces go, escapes become plain characters
    // where possible, and 9007199254740993 turns into 9007199254740992 because a double cannot
    // hold 2^53 + 1.
    const char* written;
};

// What the reader makes of a text, as the writer gives it back: the browser must read every one.
const RoundTrip roundTrips[] = {
    { " {\"a\" : [1, -2, 3.5, true, false, null]} ", "{\"a\":[1,-2,3.5,true,false,null]}" },
    { "\"\\u00e9\\ud83d\\ude00\\/\"", "\"\xc3\xa9\xf0\x9f\x98\x80/\"" },
    { "\"tab\\t nl\\n cr\\r quote\\\" back\\\\ bell\\u0007\"",
      "\"tab\\t nl\\n cr\\r quote\\\" back\\\\ bell\\u0007\"" },
    { "[9007199254740992, 9007199254740993, 1e2, -0, -0.0, 0.1]", "[9007199254740992,9007199254740992,100,0,0,0.1]" },
    { "[]", "[]" },
    { "{}", "{}" },
};

// Covers broken syntax, lone surrogates, malformed UTF-8, a number too large for a double, an
// empty key and nesting that is too deep.
const char* const refused[] = {
    "",
    "[1,]",
    "{\"a\":1,}",
    "[01]",
    "[1.]",
    "[.5]",
    "[+1]",
    "'a'",
    "[1] [2]",
    "{\"a\" 1}",
    "[\"\\x\"]",
    "[\"\\ud800\"]",
    "[\"\\udc00\"]",
    "[\"\\u00\"]",
    "nul",
    "[1e999]",
    "{\"\":1}",
    "[\"\xed\xa0\x80\"]",
    "[\"\xc0\x80\"]",
    "[\"\xf4\x90\x80\x80\"]",
    "[\"\x80\"]",
    "[[[[[[[[[1]]]]]]]]]",
};
} // namespace

TEST (StrictJson, WhatItReadsItWritesSoThatItReadsTheSame)
{
    for (const auto& c : roundTrips)
    {
        bool ok = false;
        const auto written = rewrite (c.input, ok);
        ASSERT_TRUE (ok) << c.input;
        EXPECT_EQ (written, juce::String::fromUTF8 (c.written)) << c.input;

        bool again = false;
        // The written form must be a fixed point: parsing and writing it again changes nothing.
        EXPECT_EQ (rewrite (written.toRawUTF8(), again), written) << c.input;
        EXPECT_TRUE (again);
    }
}

TEST (StrictJson, RefusesWhatRfc8259AndTheLimitsRefuse)
{
    for (auto* text : refused)
    {
        // Starts as true, so the check passes only if the parse really reports a failure.
        bool ok = true;
        rewrite (text, ok);
        EXPECT_FALSE (ok) << text;
    }
}

TEST (StrictJson, WritesTextThatIsNoUnicodeWithTheReplacementCharacter)
{
    // A text made from bytes that are no UTF-8 (as a runtime's answer could be) still gives valid JSON.
    const char bytes[] = { 'a', (char)0xed, (char)0xa0, (char)0x80, 'b', 0 };
    const auto written = StrictJson::write (juce::String (juce::CharPointer_UTF8 (bytes)));
    juce::var back;
    StrictJson::Limits limits;
    // The reader refuses these bytes when they come raw, so its success shows that the writer
    // replaced them.
    EXPECT_TRUE (StrictJson::parse (written.toRawUTF8(), written.getNumBytesAsUTF8(), back, limits).wasOk()) << written;
}

TEST (NativeMessageWriter, RefusesAMessageOverTheBrowsersLimitAndWritesNothingOfIt)
{
    juce::MemoryOutputStream out;
    NativeMessageWriter writer ([&] (const void* data, size_t size) { return out.write (data, size); }, 16);

    EXPECT_EQ (writer.send ("\"0123456789abcd\""), NativeMessageWriter::Outcome::sent); // 16 bytes
    // The 16 bytes of the message plus the 4-byte length in front of it, which does not count
    // towards the limit.
    EXPECT_EQ (out.getDataSize(), 20u);
    EXPECT_EQ (writer.send ("\"0123456789abcde\""), NativeMessageWriter::Outcome::tooLarge); // 17 bytes
    // Still 20, so not even the length of the refused message was written, which would have put
    // the stream out of step.
    EXPECT_EQ (out.getDataSize(), 20u);
}
