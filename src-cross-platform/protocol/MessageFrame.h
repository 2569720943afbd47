#pragma once

#include <juce_core/juce_core.h>

/** The frame in which each protected message travels on the TCP link:
    magic number 0xF2B49E2C (4 bytes, little-endian), payload length n (4 bytes, little-endian), n payload bytes.

    A header is valid when the magic number matches and 1 <= n <= maximumPayloadSize (10,485,759).
*/
struct MessageFrame
{
    static constexpr juce::uint32 magicNumber = 0xF2B49E2Cu;
    static constexpr juce::uint32 maximumPayloadSize = 0xA00000u - 1;
    static constexpr int headerSize = 8;
    static constexpr int maximumReadPiece = 65536;

    enum class HeaderStatus
    {
        valid,
        badMagicNumber,
        badLength
    };

    /** Checks the 8 header bytes. payloadLength receives the announced length whatever the result. */
    static HeaderStatus checkHeader (const void* header8, juce::uint32& payloadLength) noexcept;

    /** Writes the 8 header bytes for a payload of the given length. */
    static void writeHeader (void* header8, juce::uint32 payloadLength) noexcept;

    /** Header and payload in one block; empty when the size is 0 or above maximumPayloadSize. */
    static juce::MemoryBlock makeFrame (const void* payload, size_t size);
};
