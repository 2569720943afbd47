#pragma once

#include <juce_core/juce_core.h>

/** SHA-1 (FIPS 180-4), fed in pieces.

    Copying an object copies its running state; HmacSha1 relies on this to start each MAC from the
    precomputed state after the padded key block.
*/
class Sha1
{
public:
    static constexpr int digestSize = 20;
    static constexpr int blockSize = 64;

    Sha1() noexcept;

    void reset() noexcept;
    void update (const void* data, size_t size) noexcept;

    /** Writes the 20-byte digest of everything fed so far and resets the object. */
    void finish (juce::uint8* digest) noexcept;

    static void hash (const void* data, size_t size, juce::uint8* digest) noexcept;

private:
    void processBlock (const juce::uint8* block) noexcept;

    juce::uint32 state[5];
    juce::uint64 totalBytes = 0;
    juce::uint8 buffer[blockSize];
    size_t bufferUsed = 0;
};
