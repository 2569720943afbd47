#pragma once

#include "protocol/MessageMac.h"

/** Holds the HMAC-SHA1 key of one direction of a connection.

    It accepts keys of up to 64 bytes (one SHA-1 block, so the key is never hashed down) and refuses
    to compute or verify a MAC while its key is shorter than 20 bytes, the SHA-1 output size below
    which the key would be the weak part. The MAC itself is the platform's (MessageMac). After setKey()
    the object is only read, so computeMac() and verifyMac() may run on several threads.
*/
class MacKeyHolder
{
public:
    static constexpr int macSize = MessageMac::macSize;
    static constexpr int minimumKeySize = 20;
    static constexpr int maximumKeySize = 64;

    MacKeyHolder() noexcept;
    ~MacKeyHolder();

    /** Hands the key to the platform's MAC. A key longer than 64 bytes, or one the platform refuses, leaves
        the holder without a key and returns false. */
    bool setKey (const void* key, size_t size);

    size_t getKeySize() const noexcept
    {
        return keySize;
    }

    /** True when the key is long enough to compute with. */
    bool canCompute() const noexcept
    {
        return hmac != nullptr && keySize >= (size_t)minimumKeySize;
    }

    /** Writes the 20-byte MAC of the data; false (nothing written) when the key is missing or too short. */
    bool computeMac (const void* data, size_t size, juce::uint8* mac) const noexcept;

    /** Computes the MAC of the data and compares it in constant time with the 20 expected bytes. */
    bool verifyMac (const void* data, size_t size, const juce::uint8* expectedMac) const noexcept;

    /** Compares two 20-byte MACs without an early exit, so the time taken does not reveal where they differ. */
    static bool macsEqual (const juce::uint8* a, const juce::uint8* b) noexcept;

private:
    std::unique_ptr<MessageMac> hmac;
    size_t keySize = 0;

    JUCE_DECLARE_NON_COPYABLE (MacKeyHolder)
};
