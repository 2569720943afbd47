#pragma once

#include "protocol/Aes128.h"

/** Cipher block chaining over an Aes128 schedule (NIST SP 800-38A), on whole blocks only.

    Padding is the caller's business. Input and output may be the same buffer.
*/
struct Aes128Cbc
{
    /** Encrypts length bytes (a multiple of 16) from the 16-byte initial vector; needs an encryption schedule. */
    static void encrypt (const Aes128& cipher, const juce::uint8* initialVector, const juce::uint8* in, size_t length,
                         juce::uint8* out) noexcept;

    /** Decrypts length bytes (a multiple of 16) from the 16-byte initial vector; needs a decryption schedule. */
    static void decrypt (const Aes128& cipher, const juce::uint8* initialVector, const juce::uint8* in, size_t length,
                         juce::uint8* out) noexcept;
};
