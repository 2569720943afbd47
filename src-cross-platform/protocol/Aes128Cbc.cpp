/*
 * Chains blocks by XOR: encryption mixes the previous ciphertext into each plain block before the
 * cipher, decryption removes it afterwards. The caller's initial vector is only read, so chaining
 * does not carry over between calls.
 */
#include "protocol/Aes128Cbc.h"

void Aes128Cbc::encrypt (const Aes128& cipher, const juce::uint8* initialVector, const juce::uint8* in, size_t length,
                         juce::uint8* out) noexcept
{
    jassert (length % Aes128::blockSize == 0);

    const juce::uint8* chain = initialVector;
    juce::uint8 block[Aes128::blockSize];

    // Only whole blocks are processed: a length of 0 writes nothing.
    for (size_t offset = 0; offset + Aes128::blockSize <= length; offset += Aes128::blockSize)
    {
        for (int i = 0; i < Aes128::blockSize; ++i)
            block[i] = (juce::uint8) (in[offset + (size_t)i] ^ chain[i]);

        cipher.encryptBlock (block, out + offset);
        // Pointing at the ciphertext just written needs no copy, because later passes write only
        // beyond it.
        chain = out + offset;
    }
}

void Aes128Cbc::decrypt (const Aes128& cipher, const juce::uint8* initialVector, const juce::uint8* in, size_t length,
                         juce::uint8* out) noexcept
{
    jassert (length % Aes128::blockSize == 0);

    // The previous ciphertext block is kept aside because decrypting in place overwrites it.
    juce::uint8 chain[Aes128::blockSize], nextChain[Aes128::blockSize], block[Aes128::blockSize];
    std::memcpy (chain, initialVector, sizeof (chain));

    for (size_t offset = 0; offset + Aes128::blockSize <= length; offset += Aes128::blockSize)
    {
        std::memcpy (nextChain, in + offset, sizeof (nextChain));
        // Decrypts into a local block, since the XOR with the previous ciphertext is still to come
        // before anything reaches out.
        cipher.decryptBlock (nextChain, block);

        for (int i = 0; i < Aes128::blockSize; ++i)
            out[offset + (size_t)i] = (juce::uint8) (block[i] ^ chain[i]);

        std::memcpy (chain, nextChain, sizeof (chain));
    }
}
