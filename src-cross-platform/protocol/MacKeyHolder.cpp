#include "protocol/MacKeyHolder.h"
#include "protocol/SecureWipe.h"

MacKeyHolder::MacKeyHolder() noexcept = default;
MacKeyHolder::~MacKeyHolder() = default;

bool MacKeyHolder::setKey (const void* key, size_t size)
{
    hmac.reset();
    keySize = 0;

    if (size > (size_t)maximumKeySize || (key == nullptr && size > 0))
        return false;

    auto mac = std::make_unique<MessageMac> (key, size);

    if (! mac->isValid())
        return false;

    hmac = std::move (mac);
    keySize = size;
    return true;
}

bool MacKeyHolder::computeMac (const void* data, size_t size, juce::uint8* mac) const noexcept
{
    if (! canCompute())
        return false;

    return hmac->compute (data, size, mac);
}

bool MacKeyHolder::verifyMac (const void* data, size_t size, const juce::uint8* expectedMac) const noexcept
{
    juce::uint8 actual[macSize];

    if (! computeMac (data, size, actual))
        return false;

    const auto equal = macsEqual (actual, expectedMac);
    secureWipe (actual, sizeof (actual)); // the MAC of a forged message would tell its sender what to send
    return equal;
}

bool MacKeyHolder::macsEqual (const juce::uint8* a, const juce::uint8* b) noexcept
{
    // Accumulate every difference; a byte-wise early exit would let a peer find a MAC byte by byte.
    unsigned int difference = 0;

    for (int i = 0; i < macSize; ++i)
        difference |= (unsigned int)(a[i] ^ b[i]);

    return difference == 0;
}
