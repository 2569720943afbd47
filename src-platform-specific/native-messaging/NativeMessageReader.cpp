/*
 * Cuts the input into messages, each a four-byte length followed by that many bytes. The source
 * may hand back fewer bytes than asked, so both the header and the body are read in loops, and a
 * return of 0 is taken as the end of the input.
 */
#include "native-messaging/NativeMessageReader.h"

#include <cstring>

NativeMessageReader::NativeMessageReader (ByteSource byteSource, juce::uint32 maximum)
    : source (std::move (byteSource))
    , maximumLength (maximum)
{
}

void NativeMessageReader::writeHeader (juce::uint32 length, juce::uint8 header[4]) noexcept
{
    // Native byte order, as the browser reads it.
    std::memcpy (header, &length, 4);
}

bool NativeMessageReader::readExactly (void* buffer, size_t size)
{
    char discard[4096];
    size_t done = 0;

    while (done < size)
    {
        const auto wanted = size - done;
        auto* target = buffer != nullptr ? static_cast<char*> (buffer) + done : discard;
        // Without a buffer the bytes are thrown away in pieces: 10000 bytes go as 4096, 4096 and
        // 1808 when the source fills each request.
        const auto n = source (target, buffer != nullptr ? wanted : juce::jmin (wanted, sizeof (discard)));

        if (n == 0)
            return false;

        done += n;
    }

    return true;
}

NativeMessageReader::Outcome NativeMessageReader::readNext (juce::MemoryBlock& body, juce::uint32& length)
{
    body.reset();
    length = 0;

    juce::uint8 header[4];
    size_t got = 0;

    while (got < sizeof (header))
    {
        const auto n = source (header + got, sizeof (header) - got);

        // An end before the first header byte falls between messages; after one to three bytes it
        // has cut one off.
        if (n == 0)
            return got == 0 ? Outcome::endOfInput : Outcome::truncated;

        got += n;
    }

    std::memcpy (&length, header, 4);

    // The long body is skipped without being stored, so the next read starts at the next header.
    // length keeps the announced size for the caller.
    if (length > maximumLength)
        return readExactly (nullptr, length) ? Outcome::tooLarge : Outcome::truncated;

    body.setSize (length);

    if (length > 0 && ! readExactly (body.getData(), length))
    {
        body.reset();
        return Outcome::truncated;
    }

    return Outcome::message;
}
