#pragma once

#include <juce_core/juce_core.h>

/** AES-128 in CBC mode for one direction of a connection, on whole blocks only, from the platform's own
    cryptography: Windows CNG (bcrypt) in the Windows build, OpenSSL's libcrypto in the native build.

    No padding mode of the library is used: the caller pads and checks padding itself, so that how a bad
    pad is handled stays the caller's rule. The key schedule lives in the library's key object and is
    wiped when this object is destroyed.

    Threading: process() may be called from several threads; each object serialises its own calls with a
    lock around its library context. Two objects share nothing, so the two directions of a connection never
    wait for each other.
*/
class MessageCipher
{
public:
    static constexpr int blockSize = 16;
    static constexpr int keySize = 16;

    enum class Direction
    {
        encryption,
        decryption
    };

    /** Sets up the 16-byte key for one direction. Check isValid(): the platform may refuse (a library missing). */
    MessageCipher (const juce::uint8* key, Direction direction);
    ~MessageCipher();

    bool isValid() const noexcept;

    Direction getDirection() const noexcept
    {
        return direction;
    }

    /** Encrypts or decrypts length bytes (a multiple of 16) in CBC mode from the 16-byte initial vector,
        which is not changed. in and out may be the same buffer. False when the object is not valid, the
        length is not whole blocks or the library fails; out then holds nothing useful. */
    bool process (const juce::uint8* initialVector, const juce::uint8* in, size_t length,
                  juce::uint8* out) const noexcept;

private:
    class Pimpl;
    std::unique_ptr<Pimpl> pimpl;
    const Direction direction;

    JUCE_DECLARE_NON_COPYABLE (MessageCipher)
};
