// The message byte form and the field readers beside the obvious juce-only ways of doing the same
// (String::toUTF16 + juce::Base64, and indexOf/substring per field), on typical and large messages.

#include <benchmark/benchmark.h>

#include "protocol/MessageBytes.h"
#include "protocol/MessageFields.h"

namespace
{
// Builds an event with one number and two string fields. For a valueLength of 16 both string
// values have 21 characters: "call-" or "café " and 16 repeated ones. The é keeps the text from
// being pure ASCII.
juce::String eventText (int valueLength)
{
    juce::String text ("OnCallStatusChange [uint:4]");
    appendStringField (text, "call-" + juce::String::repeatedString ("7", valueLength));
    appendStringField (text, juce::String::fromUTF8 (u8"caf\u00e9 ") + juce::String::repeatedString ("d", valueLength));
    return text;
}

void encodeBytes (benchmark::State& state)
{
    const auto text = eventText ((int)state.range (0));

    for (auto _ : state)
        benchmark::DoNotOptimize (encodeMessageBytes (text));

    // Counts the input as UTF-16, two bytes a character, which holds because no character of
    // eventText needs a surrogate pair.
    state.SetBytesProcessed ((int64_t)state.iterations() * (int64_t)text.length() * 2);
}

void encodeBytesWithJuceBase64 (benchmark::State& state)
{
    const auto text = eventText ((int)state.range (0));

    for (auto _ : state)
    {
        const auto copy = text + juce::String(); // toUTF16 caches inside the string, so work on a fresh one
        juce::String unique (copy.toRawUTF8());
        const auto units = unique.toUTF16();
        // sizeInBytes includes the terminating zero unit, so its 2 bytes are taken off to keep it
        // out of the Base64 text.
        const auto base64 = juce::Base64::toBase64 (units.getAddress(), units.sizeInBytes() - 2);
        benchmark::DoNotOptimize (juce::MemoryBlock (base64.toRawUTF8(), base64.getNumBytesAsUTF8()));
    }

    state.SetBytesProcessed ((int64_t)state.iterations() * (int64_t)text.length() * 2);
}

void decodeBytes (benchmark::State& state)
{
    // Encoded once before the loop, so that only the decoding is timed.
    const auto bytes = encodeMessageBytes (eventText ((int)state.range (0)));

    for (auto _ : state)
        benchmark::DoNotOptimize (decodeMessageBytes (bytes.getData(), bytes.getSize()));

    // Counts the encoded bytes, unlike the encoding benchmarks, which count UTF-16 bytes. Compare
    // bytes per second between the two decoders, not between encoding and decoding.
    state.SetBytesProcessed ((int64_t)state.iterations() * (int64_t)bytes.getSize());
}

void decodeBytesWithJuceBase64 (benchmark::State& state)
{
    const auto bytes = encodeMessageBytes (eventText ((int)state.range (0)));

    for (auto _ : state)
    {
        juce::MemoryOutputStream raw;
        juce::Base64::convertFromBase64 (raw, bytes.toString());
        // Adds a zero UTF-16 unit, because the String constructor below gets a bare pointer and
        // reads until it meets the terminator.
        raw.writeShort (0);
        benchmark::DoNotOptimize (juce::String (
            juce::CharPointer_UTF16 (static_cast<const juce::CharPointer_UTF16::CharType*> (raw.getData()))));
    }

    state.SetBytesProcessed ((int64_t)state.iterations() * (int64_t)bytes.getSize());
}

// Reads the three fields in the order in which eventText wrote them. The event name is split off
// before the loop and is not part of the figure.
void readEventFields (benchmark::State& state)
{
    juce::String name, parameters;
    splitEventText (eventText ((int)state.range (0)), name, parameters);

    for (auto _ : state)
    {
        // Starts again at the first field in each iteration. The three readers share this cursor,
        // so their order must match the field order.
        int cursor = 0;
        benchmark::DoNotOptimize (readUIntField (cursor, parameters));
        benchmark::DoNotOptimize (readStringField (cursor, parameters));
        benchmark::DoNotOptimize (readStringField (cursor, parameters));
    }
}

void readEventFieldsWithIndexOf (benchmark::State& state)
{
    juce::String name, parameters;
    splitEventText (eventText ((int)state.range (0)), name, parameters);

    for (auto _ : state)
    {
        int cursor = 0;

        for (int field = 0; field < 3; ++field)
        {
            // In "[uint:4] [string:x]" the colon is at 5 and the bracket at 7, so the value is "4"
            // and the cursor moves to the next "[" at 9. This works for values without "]", as
            // those of eventText are.
            const auto colon = parameters.indexOfChar (cursor, ':');
            const auto close = parameters.indexOfChar (colon, ']');
            const auto value = parameters.substring (colon + 1, close);
            // The number goes through an int and back to a String, so that both branches have one
            // type; that conversion is timed too.
            benchmark::DoNotOptimize (field == 0 ? juce::String (value.getIntValue()) : value);
            // After the third field there is no further "[" and the cursor becomes -1, but the
            // loop ends there and the next iteration declares a new one.
            cursor = parameters.indexOfChar (close, '[');
        }
    }
}
} // namespace

// The argument is the valueLength given to eventText. Both members of a pair need the same
// arguments, or they would be compared on different texts.
BENCHMARK (encodeBytes)->Arg (16)->Arg (2000);
BENCHMARK (encodeBytesWithJuceBase64)->Arg (16)->Arg (2000);
BENCHMARK (decodeBytes)->Arg (16)->Arg (2000);
BENCHMARK (decodeBytesWithJuceBase64)->Arg (16)->Arg (2000);
BENCHMARK (readEventFields)->Arg (16)->Arg (2000);
BENCHMARK (readEventFieldsWithIndexOf)->Arg (16)->Arg (2000);

BENCHMARK_MAIN();
