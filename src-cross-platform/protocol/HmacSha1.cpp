/*
 * Absorbs the padded key into two hash states once, then finishes copies of them for each message.
 */
#include "protocol/HmacSha1.h"
#include "protocol/SecureWipe.h"

HmacSha1::HmacSha1 (const void* key, size_t keySize) noexcept
{
    juce::uint8 block[Sha1::blockSize] = {};

    // A 64-byte key is copied as is; a longer one becomes its 20-byte digest followed by zeros.
    if (keySize > (size_t)Sha1::blockSize)
        Sha1::hash (key, keySize, block);
    else if (keySize > 0)
        std::memcpy (block, key, keySize);

    for (auto& b : block)
        b ^= 0x36;

    inner.update (block, sizeof (block));

    // Swaps the inner pad for the outer in place: key byte 0x41, now 0x77, becomes 0x1d (0x41 ^
    // 0x5c).
    for (auto& b : block)
        b ^= 0x36 ^ 0x5c;

    outer.update (block, sizeof (block));
    secureWipe (block, sizeof (block));
}

HmacSha1::~HmacSha1()
{
    // Either state is key material: the pair computes MACs without the key.
    secureWipe (&inner, sizeof (inner));
    secureWipe (&outer, sizeof (outer));
}

void HmacSha1::compute (const void* data, size_t size, juce::uint8* mac) const noexcept
{
    juce::uint8 innerDigest[Sha1::digestSize];

    auto innerHash = inner;
    innerHash.update (data, size);
    innerHash.finish (innerDigest);

    auto outerHash = outer;
    outerHash.update (innerDigest, sizeof (innerDigest));
    outerHash.finish (mac);
}

void HmacSha1::computeWithKey (const void* key, size_t keySize, const void* data, size_t size,
                               juce::uint8* mac) noexcept
{
    HmacSha1 (key, keySize).compute (data, size, mac);
}
