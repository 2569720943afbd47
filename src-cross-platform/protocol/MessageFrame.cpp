/*
 * Builds and checks the 8-byte header in front of each payload. Numbers are put together and taken
 * apart byte by byte, so the wire form does not depend on the byte order of the machine.
 */
#include "protocol/MessageFrame.h"

namespace
{
juce::uint32 readLittleEndian (const juce::uint8* p) noexcept
{
    // Each byte is widened before the shift, because a promoted int would overflow for a high byte
    // such as F2. The bytes 2C 9E B4 F2 give 0xF2B49E2C.
    return (juce::uint32)p[0] | ((juce::uint32)p[1] << 8) | ((juce::uint32)p[2] << 16) | ((juce::uint32)p[3] << 24);
}

void writeLittleEndian (juce::uint8* p, juce::uint32 value) noexcept
{
    for (int i = 0; i < 4; ++i)
        p[i] = (juce::uint8) (value >> (8 * i));
}
} // namespace

MessageFrame::HeaderStatus MessageFrame::checkHeader (const void* header8, juce::uint32& payloadLength) noexcept
{
    auto* bytes = static_cast<const juce::uint8*> (header8);
    payloadLength = readLittleEndian (bytes + 4);

    if (readLittleEndian (bytes) != magicNumber)
        return HeaderStatus::badMagicNumber;

    if (payloadLength == 0 || payloadLength > maximumPayloadSize)
        return HeaderStatus::badLength;

    return HeaderStatus::valid;
}

void MessageFrame::writeHeader (void* header8, juce::uint32 payloadLength) noexcept
{
    auto* bytes = static_cast<juce::uint8*> (header8);
    writeLittleEndian (bytes, magicNumber);
    writeLittleEndian (bytes + 4, payloadLength);
}

juce::MemoryBlock MessageFrame::makeFrame (const void* payload, size_t size)
{
    // The same range that checkHeader accepts, which also makes the cast to 32 bits below
    // lossless.
    if (size == 0 || size > (size_t)maximumPayloadSize || payload == nullptr)
        return {};

    juce::MemoryBlock frame ((size_t)headerSize + size);
    writeHeader (frame.getData(), (juce::uint32)size);
    std::memcpy (static_cast<juce::uint8*> (frame.getData()) + headerSize, payload, size);
    return frame;
}
