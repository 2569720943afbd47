#pragma once

#include "protocol/Sha1.h"

/** HMAC-SHA1 (RFC 2104) with a key of any length.

    The construction hashes a key longer than 64 bytes, pads it to the 64-byte block and keeps the
    SHA-1 states after the inner and outer padded key blocks, so each MAC costs only the message
    blocks and two final blocks. compute() only reads the object and may run on several threads.
*/
class HmacSha1
{
public:
    static constexpr int macSize = Sha1::digestSize;

    HmacSha1 (const void* key, size_t keySize) noexcept;
    ~HmacSha1();

    /** Writes the 20-byte MAC of the data. */
    void compute (const void* data, size_t size, juce::uint8* mac) const noexcept;

    /** One-off MAC with the given key. */
    static void computeWithKey (const void* key, size_t keySize, const void* data, size_t size,
                                juce::uint8* mac) noexcept;

private:
    Sha1 inner, outer;

    JUCE_DECLARE_NON_COPYABLE (HmacSha1)
};
