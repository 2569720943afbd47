/*
 * Computes SHA-1 digests of data fed in pieces of any size. update compresses whole blocks
 * straight from the caller's memory and holds a remainder in the buffer; finish pads that
 * remainder, writes the digest and resets, so one object can serve message after message. Between
 * calls the buffer is never full.
 */
#include "protocol/Sha1.h"

namespace
{
inline juce::uint32 rotateLeft (juce::uint32 x, int shift) noexcept
{
    // shift must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined.
    return (x << shift) | (x >> (32 - shift));
}
} // namespace

Sha1::Sha1() noexcept
{
    reset();
}

void Sha1::reset() noexcept
{
    state[0] = 0x67452301u;
    state[1] = 0xefcdab89u;
    state[2] = 0x98badcfeu;
    state[3] = 0x10325476u;
    state[4] = 0xc3d2e1f0u;
    totalBytes = 0;
    bufferUsed = 0;
}

void Sha1::processBlock (const juce::uint8* block) noexcept
{
    juce::uint32 w[16];

    for (int i = 0; i < 16; ++i)
        w[i] = ((juce::uint32)block[4 * i] << 24) | ((juce::uint32)block[4 * i + 1] << 16) |
               ((juce::uint32)block[4 * i + 2] << 8) | (juce::uint32)block[4 * i + 3];

    auto a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    // The message schedule is kept as a 16-word ring, rebuilt in place from round 16 on.
    auto scheduleWord = [&w] (int t) noexcept
    {
        if (t < 16)
            return w[t];

        // The indices are t - 3, t - 8, t - 14 and t - 16 modulo 16: round 16 reads words 13, 8, 2
        // and 0, then overwrites word 0. Rounds must therefore run in order, each asking for its
        // word once.
        const auto next = rotateLeft (w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = next;
        return next;
    };

    auto step = [&] (juce::uint32 f, juce::uint32 k, int t) noexcept
    {
        const auto temp = rotateLeft (a, 5) + f + e + k + scheduleWord (t);
        e = d;
        d = c;
        c = rotateLeft (b, 30);
        b = a;
        a = temp;
    };

    for (int t = 0; t < 20; ++t)
        step (d ^ (b & (c ^ d)), 0x5a827999u, t);

    for (int t = 20; t < 40; ++t)
        step (b ^ c ^ d, 0x6ed9eba1u, t);

    for (int t = 40; t < 60; ++t)
        step ((b & c) | (d & (b | c)), 0x8f1bbcdcu, t);

    for (int t = 60; t < 80; ++t)
        step (b ^ c ^ d, 0xca62c1d6u, t);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void Sha1::update (const void* data, size_t size) noexcept
{
    if (size == 0)
        return;

    auto* bytes = static_cast<const juce::uint8*> (data);
    totalBytes += size;

    if (bufferUsed > 0)
    {
        // With 60 bytes held and 10 arriving, 4 complete the block and the other 6 go on below.
        const auto taken = juce::jmin (size, (size_t)blockSize - bufferUsed);
        std::memcpy (buffer + bufferUsed, bytes, taken);
        bufferUsed += taken;
        bytes += taken;
        size -= taken;

        if (bufferUsed < (size_t)blockSize)
            return;

        processBlock (buffer);
        bufferUsed = 0;
    }

    for (; size >= (size_t)blockSize; size -= blockSize, bytes += blockSize)
        processBlock (bytes);

    if (size > 0)
    {
        std::memcpy (buffer, bytes, size);
        bufferUsed = size;
    }
}

void Sha1::finish (juce::uint8* digest) noexcept
{
    const auto bitLength = totalBytes * 8;

    buffer[bufferUsed++] = 0x80;

    // The length takes the block's last 8 bytes. After 55 leftover bytes the marker makes 56 and
    // it still fits; after 56 it makes 57, so a further block is needed.
    if (bufferUsed > (size_t)blockSize - 8)
    {
        std::fill (buffer + bufferUsed, buffer + blockSize, (juce::uint8)0);
        processBlock (buffer);
        bufferUsed = 0;
    }

    std::fill (buffer + bufferUsed, buffer + blockSize - 8, (juce::uint8)0);

    // The bit count goes in big-endian, its lowest byte last.
    for (int i = 0; i < 8; ++i)
        buffer[blockSize - 1 - i] = (juce::uint8) (bitLength >> (8 * i));

    processBlock (buffer);

    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = (juce::uint8) (state[i] >> (24 - 8 * j));

    // reset leaves the buffer's contents alone, so the last block is cleared here.
    std::fill (buffer, buffer + blockSize, (juce::uint8)0);
    reset();
}

void Sha1::hash (const void* data, size_t size, juce::uint8* digest) noexcept
{
    Sha1 sha;
    sha.update (data, size);
    sha.finish (digest);
}
