#pragma once

#include <juce_core/juce_core.h>

/** HMAC-SHA1 (RFC 2104) with a key of any length, from the platform's own cryptography: Windows CNG
    (bcrypt, SHA-1 with the HMAC flag) in the Windows build, OpenSSL's libcrypto in the native build.

    The key is given to the library once, which keeps the prepared inner and outer states, so each MAC costs
    only the message and two final blocks. The library's copy of the key is wiped when this object is
    destroyed.

    Threading: compute() may be called from several threads; each object serialises its own calls with a
    lock around its library context.
*/
class MessageMac
{
public:
    static constexpr int macSize = 20;

    /** Takes the key (any length, 0 included). Check isValid(): the platform may refuse. */
    MessageMac (const void* key, size_t keySize);
    ~MessageMac();

    bool isValid() const noexcept;

    /** Writes the 20-byte MAC of the data; false (nothing useful written) when not valid or the library fails. */
    bool compute (const void* data, size_t size, juce::uint8* mac) const noexcept;

    /** One-off MAC with the given key. */
    static bool computeWithKey (const void* key, size_t keySize, const void* data, size_t size, juce::uint8* mac);

private:
    class Pimpl;
    std::unique_ptr<Pimpl> pimpl;

    JUCE_DECLARE_NON_COPYABLE (MessageMac)
};
