// The native messaging host's reader: the bytes a browser (or anything that gets to start the host) writes
// on its standard input, cut into messages, each validated against the schema. A body the strict JSON reader
// accepts must also survive its own writer: written and read again it gives the same text.
#include "native-messaging/BridgeMessage.h"
#include "native-messaging/NativeMessageReader.h"
#include "native-messaging/StrictJson.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "fuzz_native_message: %s\n", what);
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    size_t offset = 0;

    // A small limit, so that messages over it (read past, not kept) are common too.
    NativeMessageReader reader (
        [&] (void* buffer, size_t wanted)
        {
            // Short reads, as a pipe gives them.
            const auto n = std::min ({ wanted, size - offset, (size_t)7 });
            std::memcpy (buffer, data + offset, n);
            offset += n;
            return n;
        },
        4096);

    juce::MemoryBlock body;
    juce::uint32 length = 0;

    for (;;)
    {
        const auto outcome = reader.readNext (body, length);

        if (outcome == NativeMessageReader::Outcome::tooLarge)
            continue;

        if (outcome != NativeMessageReader::Outcome::message)
            break;

        check (body.getSize() == length, "a message body is not as long as its header says");

        BridgeMessage message;
        BridgeMessage::Error error;

        if (! BridgeMessage::parse (body.getData(), body.getSize(), message, error))
            check (error.code.isNotEmpty() && error.message.isNotEmpty(), "a refused message has no error");

        juce::var value;
        StrictJson::Limits limits;

        if (StrictJson::parse (body.getData(), body.getSize(), value, limits).wasOk())
        {
            const auto written = StrictJson::write (value);
            juce::var again;

            check (StrictJson::parse (written.toRawUTF8(), written.getNumBytesAsUTF8(), again, limits).wasOk(),
                   "written JSON does not read back");
            check (StrictJson::write (again) == written, "written JSON reads back as another value");
        }
    }

    return 0;
}
