/*
 * Expands a 16-byte key into 44 round-key words and runs single AES blocks through lookup tables
 * that merge byte substitution with column mixing. The constructor fixes the direction: decryption
 * stores the round keys in reverse, the inner ones transformed, so both block functions walk the
 * schedule forwards. A block is held as four big-endian columns, and each round builds every new
 * column from one byte of each old column and one round-key word.
 */
#include "protocol/Aes128.h"
#include "protocol/SecureWipe.h"

namespace
{
using juce::uint32;
using juce::uint8;

// Multiplies by x in GF(2^8): when the top bit falls out, the field polynomial is folded back in.
// 0x80 becomes 0x100, then 0x11b, and the cast leaves 0x1b.
constexpr uint8 timesX (uint8 a)
{
    return (uint8)((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0));
}

constexpr uint8 multiply (uint8 a, uint8 b)
{
    uint8 product = 0;

    for (int bit = 0; bit < 8; ++bit)
    {
        if ((b & 1) != 0)
            product ^= a;

        a = timesX (a);
        b = (uint8)(b >> 1);
    }

    return product;
}

constexpr uint8 rotateLeft8 (uint8 x, int shift)
{
    return (uint8)((x << shift) | (x >> (8 - shift)));
}

// The shift must be 1 to 31: a shift of 0 would shift left by 32, which is undefined. That is why
// makeTables handles table 0 separately.
constexpr uint32 rotateRight32 (uint32 x, int shift)
{
    return (x >> shift) | (x << (32 - shift));
}

constexpr uint32 word (uint8 b0, uint8 b1, uint8 b2, uint8 b3)
{
    return ((uint32)b0 << 24) | ((uint32)b1 << 16) | ((uint32)b2 << 8) | (uint32)b3;
}

struct Tables
{
    uint8 sbox[256] {};
    uint8 inverseSbox[256] {};
    uint32 encrypt[4][256] {};
    uint32 decrypt[4][256] {};
};

constexpr Tables makeTables()
{
    Tables t;

    // The S-box is the multiplicative inverse in GF(2^8) followed by the affine map. Walking p
    // through the powers of 3 and q through the powers of its inverse visits every non-zero
    // element together with its inverse.
    uint8 p = 1, q = 1;

    do
    {
        // Multiplies p by 3, as p * 2 ^ p. The first pass gives p = 0x03 and q = 0xf6, its
        // inverse, and so sbox[0x03] = 0x7b.
        p = (uint8)(p ^ timesX (p));

        q = (uint8)(q ^ (q << 1));
        q = (uint8)(q ^ (q << 2));
        q = (uint8)(q ^ (q << 4));

        if ((q & 0x80) != 0)
            q ^= 0x09;

        const auto s = (uint8)(q ^ rotateLeft8 (q, 1) ^ rotateLeft8 (q, 2) ^ rotateLeft8 (q, 3) ^ rotateLeft8 (q, 4));
        t.sbox[p] = (uint8)(s ^ 0x63);
    } while (p != 1);

    // Zero has no inverse and p never reaches it, so its entry is set by hand to the affine
    // constant alone.
    t.sbox[0] = 0x63;

    for (int i = 0; i < 256; ++i)
        t.inverseSbox[t.sbox[i]] = (uint8)i;

    // Needs both S-boxes complete, since each pass reads one entry from either.
    for (int i = 0; i < 256; ++i)
    {
        const auto s = t.sbox[i];
        // One substituted byte times its MixColumns column (2, 1, 1, 3). For i = 0, s is 0x63 and
        // e is 0xc66363a5.
        const auto e = word (multiply (s, 2), s, s, multiply (s, 3));

        const auto v = t.inverseSbox[i];
        const auto d = word (multiply (v, 14), multiply (v, 9), multiply (v, 13), multiply (v, 11));

        for (int table = 0; table < 4; ++table)
        {
            // A byte one row further down contributes the same word rotated by one more byte, so
            // encrypt[1][0] is 0xa5c66363.
            t.encrypt[table][i] = table == 0 ? e : rotateRight32 (e, 8 * table);
            t.decrypt[table][i] = table == 0 ? d : rotateRight32 (d, 8 * table);
        }
    }

    return t;
}

constexpr Tables tables = makeTables();

static_assert (tables.sbox[0x00] == 0x63 && tables.sbox[0x53] == 0xed && tables.sbox[0xff] == 0x16,
               "S-box does not match FIPS-197");

inline uint32 loadBigEndian (const uint8* p) noexcept
{
    return word (p[0], p[1], p[2], p[3]);
}

inline void storeBigEndian (uint32 v, uint8* p) noexcept
{
    p[0] = (uint8)(v >> 24);
    p[1] = (uint8)(v >> 16);
    p[2] = (uint8)(v >> 8);
    p[3] = (uint8)v;
}

// Index 0 is the most significant byte, matching the order loadBigEndian uses.
inline uint8 byteOf (uint32 v, int index) noexcept
{
    return (uint8)(v >> (24 - 8 * index));
}

uint32 substituteWord (uint32 w) noexcept
{
    return word (tables.sbox[byteOf (w, 0)], tables.sbox[byteOf (w, 1)], tables.sbox[byteOf (w, 2)],
                 tables.sbox[byteOf (w, 3)]);
}

// InvMixColumns of one schedule word: decrypt[k][sbox[x]] is the inverse-mix contribution of byte x.
uint32 inverseMixWord (uint32 w) noexcept
{
    // The decrypt tables apply the inverse S-box to their index, so going through sbox first
    // cancels it and leaves only the column mixing.
    return tables.decrypt[0][tables.sbox[byteOf (w, 0)]] ^ tables.decrypt[1][tables.sbox[byteOf (w, 1)]] ^
           tables.decrypt[2][tables.sbox[byteOf (w, 2)]] ^ tables.decrypt[3][tables.sbox[byteOf (w, 3)]];
}
} // namespace

Aes128::Aes128 (const juce::uint8* key, Direction d) noexcept
    : direction (d)
{
    static constexpr uint8 roundConstants[Aes128::rounds] = {
        0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36
    };

    for (int i = 0; i < 4; ++i)
        schedule[(size_t)i] = loadBigEndian (key + 4 * i);

    for (int i = 4; i < scheduleWords; ++i)
    {
        auto temp = schedule[(size_t)i - 1];

        // Every fourth word is rotated left by one byte, substituted and given a round constant in
        // its top byte. i = 4 uses the first constant and i = 40 the tenth, so the array is never
        // overrun.
        if (i % 4 == 0)
            temp = substituteWord ((temp << 8) | (temp >> 24)) ^ ((uint32)roundConstants[i / 4 - 1] << 24);

        schedule[(size_t)i] = schedule[(size_t)i - 4] ^ temp;
    }

    if (direction == Direction::decryption)
    {
        // Equivalent inverse cipher: round keys in reverse order, inner ones passed through InvMixColumns.
        std::array<uint32, scheduleWords> reversed;

        for (int round = 0; round <= rounds; ++round)
            for (int column = 0; column < 4; ++column)
            {
                // Round 0 takes words 40 to 43 and round 10 takes words 0 to 3. Those two stay
                // unmixed because the initial key addition and the last round involve no column
                // mixing.
                const auto w = schedule[(size_t)(4 * (rounds - round) + column)];
                reversed[(size_t)(4 * round + column)] = (round == 0 || round == rounds) ? w : inverseMixWord (w);
            }

        schedule = reversed;
        // The local copy holds the same key material as the member, so it is wiped before the
        // stack frame is released.
        secureWipe (reversed.data(), sizeof (reversed));
    }
}

Aes128::~Aes128()
{
    // Key material should not outlive its owner in freed memory.
    secureWipe (schedule.data(), sizeof (schedule));
}

juce::uint32 Aes128::getScheduleWord (int index) const noexcept
{
    jassert (juce::isPositiveAndBelow (index, scheduleWords));
    // In builds without assertions an index outside the range is clamped: -1 reads word 0 and 44
    // reads word 43.
    return schedule[(size_t)juce::jlimit (0, scheduleWords - 1, index)];
}

void Aes128::encryptBlock (const juce::uint8* in, juce::uint8* out) const noexcept
{
    jassert (direction == Direction::encryption);

    const auto& te = tables.encrypt;
    const auto* rk = schedule.data();

    // The whole input is loaded before the first store to out, which is what lets both point to
    // the same block.
    auto s0 = loadBigEndian (in) ^ rk[0];
    auto s1 = loadBigEndian (in + 4) ^ rk[1];
    auto s2 = loadBigEndian (in + 8) ^ rk[2];
    auto s3 = loadBigEndian (in + 12) ^ rk[3];

    for (int round = 1; round < rounds; ++round)
    {
        rk += 4;
        // Row r of a new column comes from the old column r places to the right, which performs
        // ShiftRows. All four results need the old values, so s0 to s3 are replaced only
        // afterwards.
        const auto t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xff] ^ te[2][(s2 >> 8) & 0xff] ^ te[3][s3 & 0xff] ^ rk[0];
        const auto t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xff] ^ te[2][(s3 >> 8) & 0xff] ^ te[3][s0 & 0xff] ^ rk[1];
        const auto t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xff] ^ te[2][(s0 >> 8) & 0xff] ^ te[3][s1 & 0xff] ^ rk[2];
        const auto t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xff] ^ te[2][(s1 >> 8) & 0xff] ^ te[3][s2 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }

    // The last round has no column mixing, so it uses the plain S-box instead of the combined
    // tables.
    rk += 4;
    const auto* sb = tables.sbox;
    storeBigEndian (word (sb[s0 >> 24], sb[(s1 >> 16) & 0xff], sb[(s2 >> 8) & 0xff], sb[s3 & 0xff]) ^ rk[0], out);
    storeBigEndian (word (sb[s1 >> 24], sb[(s2 >> 16) & 0xff], sb[(s3 >> 8) & 0xff], sb[s0 & 0xff]) ^ rk[1], out + 4);
    storeBigEndian (word (sb[s2 >> 24], sb[(s3 >> 16) & 0xff], sb[(s0 >> 8) & 0xff], sb[s1 & 0xff]) ^ rk[2], out + 8);
    storeBigEndian (word (sb[s3 >> 24], sb[(s0 >> 16) & 0xff], sb[(s1 >> 8) & 0xff], sb[s2 & 0xff]) ^ rk[3], out + 12);
}

void Aes128::decryptBlock (const juce::uint8* in, juce::uint8* out) const noexcept
{
    jassert (direction == Direction::decryption);

    const auto& td = tables.decrypt;
    const auto* rk = schedule.data();

    auto s0 = loadBigEndian (in) ^ rk[0];
    auto s1 = loadBigEndian (in + 4) ^ rk[1];
    auto s2 = loadBigEndian (in + 8) ^ rk[2];
    auto s3 = loadBigEndian (in + 12) ^ rk[3];

    for (int round = 1; round < rounds; ++round)
    {
        rk += 4;
        // Columns are picked in the opposite direction from encryption (s0, s3, s2, s1), which
        // undoes ShiftRows.
        const auto t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xff] ^ td[2][(s2 >> 8) & 0xff] ^ td[3][s1 & 0xff] ^ rk[0];
        const auto t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xff] ^ td[2][(s3 >> 8) & 0xff] ^ td[3][s2 & 0xff] ^ rk[1];
        const auto t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xff] ^ td[2][(s0 >> 8) & 0xff] ^ td[3][s3 & 0xff] ^ rk[2];
        const auto t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xff] ^ td[2][(s1 >> 8) & 0xff] ^ td[3][s0 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }

    rk += 4;
    const auto* ib = tables.inverseSbox;
    storeBigEndian (word (ib[s0 >> 24], ib[(s3 >> 16) & 0xff], ib[(s2 >> 8) & 0xff], ib[s1 & 0xff]) ^ rk[0], out);
    storeBigEndian (word (ib[s1 >> 24], ib[(s0 >> 16) & 0xff], ib[(s3 >> 8) & 0xff], ib[s2 & 0xff]) ^ rk[1], out + 4);
    storeBigEndian (word (ib[s2 >> 24], ib[(s1 >> 16) & 0xff], ib[(s0 >> 8) & 0xff], ib[s3 & 0xff]) ^ rk[2], out + 8);
    storeBigEndian (word (ib[s3 >> 24], ib[(s2 >> 16) & 0xff], ib[(s1 >> 8) & 0xff], ib[s0 & 0xff]) ^ rk[3], out + 12);
}
