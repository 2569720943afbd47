// Known answers for the platform's block cipher in CBC mode and its HMAC-SHA1 (CNG under Windows, OpenSSL
// natively), and for the MAC key holder on top of them.

#include "protocol/MacKeyHolder.h"
#include "unit/crypto/CryptoTestSupport.h"

#include <thread>

namespace
{
using Bytes = std::vector<juce::uint8>;

// Both inputs go through bytesFromHex, while the expected value is compared as text with hexOf's
// output. Each string is 32 hex digits, one 16-byte block.
struct BlockCase
{
    const char* key;
    const char* plain;
    // Must be lower case with no separators, because it is matched character by character against
    // hexOf.
    const char* cipher;
};

// FIPS-197 appendix C.1 and the appendix B example.
const BlockCase aesCases[] = {
    { "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a" },
    { "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32" },
};

// Sizes the output exactly like the input, which holds only because the cipher adds no padding.
// The vector is passed without a length, so iv must hold 16 bytes. A failed call is recorded by
// EXPECT_TRUE and the buffer is still returned, since gtest's ASSERT macros cannot be used in a
// function that returns a value.
Bytes process (const MessageCipher& cipher, const Bytes& iv, const Bytes& in)
{
    Bytes out (in.size());
    EXPECT_TRUE (cipher.process (iv.data(), in.data(), in.size(), out.data()));
    return out;
}

struct MacCase
{
    Bytes key;
    std::string data;
    const char* mac;
};

// RFC 2202 section 3, and the MAC of nothing with the empty key.
const std::vector<MacCase>& rfc2202Cases()
{
    // The parentheses in Bytes (20, 0x0b) matter: braces would make a vector of the two bytes 20
    // and 0x0b. The 80-byte keys exceed SHA-1's 64-byte block, so HMAC hashes them first, and the
    // case after the first of these also has data longer than one block. The last entry's key is
    // an empty vector, whose data() may be null, so the MAC code must accept a null key pointer
    // with size 0.
    static const std::vector<MacCase> cases = {
        { Bytes (20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00" },
        { { 'J', 'e', 'f', 'e' }, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" },
        { Bytes (20, 0xaa), std::string (50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3" },
        { bytesFromHex ("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string (50, '\xcd'),
          "4c9007f4026250c6bc8414f9bf50c86c2d7235da" },
        { Bytes (20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04" },
        { Bytes (80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
          "aa4ae5e15272d00e95705637ce8a3b55ed402112" },
        { Bytes (80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
          "e8e99d0f45237d786d6bbaa7965c7808bbff1a91" },
        { {}, "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d" },
    };

    return cases;
}
} // namespace

TEST (MessageCipher, EncryptsAndDecryptsKnownAnswerBlocks)
{
    // One block in CBC mode from a zero vector is the bare block cipher.
    const Bytes zeroIv (16, 0);

    for (const auto& c : aesCases)
    {
        // The ciphers take the key as a bare pointer, so the 16 bytes must come from a vector that
        // is still alive when they are constructed.
        const auto key = bytesFromHex (c.key);
        const auto plain = bytesFromHex (c.plain);
        const MessageCipher encryptor (key.data(), MessageCipher::Direction::encryption);
        const MessageCipher decryptor (key.data(), MessageCipher::Direction::decryption);
        ASSERT_TRUE (encryptor.isValid() && decryptor.isValid());

        // Not const, because the decryption below writes the plaintext over it.
        auto block = process (encryptor, zeroIv, plain);
        EXPECT_EQ (hexOf (block), c.cipher);

        // A single block needs only the vector for its chain, so this shows nothing about
        // overwritten ciphertext; the four-block test below covers that.
        EXPECT_TRUE (decryptor.process (zeroIv.data(), block.data(), block.size(), block.data())); // in place
        EXPECT_EQ (hexOf (block), c.plain);
    }
}

TEST (MessageCipher, MatchesTheCbcAes128ExamplesAndKeepsNoChainBetweenCalls)
{
    // NIST SP 800-38A F.2.1 (encrypt) and F.2.2 (decrypt).
    const auto key = bytesFromHex ("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = bytesFromHex ("000102030405060708090a0b0c0d0e0f");
    // The spaces are skipped by bytesFromHex. The ciphertext below has none, because it is
    // compared with hexOf's output and cut by digit position.
    const auto plain = bytesFromHex ("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                                     "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                               "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";

    const MessageCipher encryptor (key.data(), MessageCipher::Direction::encryption);
    const MessageCipher decryptor (key.data(), MessageCipher::Direction::decryption);
    ASSERT_TRUE (encryptor.isValid() && decryptor.isValid());
    EXPECT_EQ (encryptor.getDirection(), MessageCipher::Direction::encryption);
    EXPECT_EQ (decryptor.getDirection(), MessageCipher::Direction::decryption);

    // Every call starts from the vector it is given, which it leaves as it was: the second call of each
    // kind gives the same bytes as the first (a chain carried over from the first would change them).
    const auto ivBefore = iv;

    for (int repeat = 0; repeat < 2; ++repeat)
    {
        EXPECT_EQ (hexOf (process (encryptor, iv, plain)), cipher) << repeat;
        EXPECT_EQ (process (decryptor, iv, bytesFromHex (cipher)), plain) << repeat;
    }

    // CNG's encrypt and decrypt calls update the vector buffer they are handed, so a cipher that
    // passed the caller's pointer straight on would change iv here.
    EXPECT_EQ (iv, ivBefore);

    // The last two blocks alone, from the second ciphertext block as vector: CBC chains through ciphertext.
    const auto tail = Bytes (plain.begin() + 32, plain.end());
    // Positions count hex digits, two per byte: digits 32 to 63 are bytes 16 to 31, the second
    // block. Likewise substr (64) starts at byte 32, matching the plaintext tail taken from byte
    // 32.
    const auto chain = bytesFromHex (cipher.substr (32, 32));
    EXPECT_EQ (hexOf (process (encryptor, chain, tail)), cipher.substr (64));

    // In place, as CryptUtils uses it.
    auto inPlace = plain;
    EXPECT_TRUE (encryptor.process (iv.data(), inPlace.data(), inPlace.size(), inPlace.data()));
    EXPECT_EQ (hexOf (inPlace), cipher);
    // Decrypting in place is the harder direction: each plaintext block overwrites the ciphertext
    // block that the next one is chained to, so the cipher has to keep that block before writing.
    EXPECT_TRUE (decryptor.process (iv.data(), inPlace.data(), inPlace.size(), inPlace.data()));
    EXPECT_EQ (inPlace, plain);
}

TEST (MessageCipher, RefusesWhatIsNotWholeBlocksAndPadsNothing)
{
    const auto key = bytesFromHex ("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = bytesFromHex ("000102030405060708090a0b0c0d0e0f");
    const MessageCipher encryptor (key.data(), MessageCipher::Direction::encryption);
    const MessageCipher decryptor (key.data(), MessageCipher::Direction::decryption);

    // The output has 16 bytes to spare. Library padding would turn 48 bytes into 64, which still
    // fits, so the mistake would show up as changed bytes and not as a buffer overrun.
    Bytes data (48, 0x11), out (64, 0);

    // 17 and 47 contain whole blocks plus a remainder, so a cipher that processed the whole blocks
    // and dropped the rest would fail here.
    for (const size_t length : { 1, 15, 17, 47 })
    {
        EXPECT_FALSE (encryptor.process (iv.data(), data.data(), length, out.data())) << length;
        EXPECT_FALSE (decryptor.process (iv.data(), data.data(), length, out.data())) << length;
    }

    // No library padding: 48 bytes in give 48 bytes out, and any last block decrypts, whatever it ends in.
    out.assign (64, 0xee);
    EXPECT_TRUE (encryptor.process (iv.data(), data.data(), 48, out.data()));
    EXPECT_EQ (Bytes (out.begin() + 48, out.end()), Bytes (16, 0xee)) << "nothing written past the input length";

    juce::Random random (7);
    // Random ciphertext decrypts to a validly padded last block only about once in 256 times, so a
    // library that checked padding would almost surely report failure. The fixed seed gives the
    // same bytes on every run.
    random.fillBitsRandomly (data.data(), data.size());
    EXPECT_TRUE (decryptor.process (iv.data(), data.data(), 48, out.data()));
}

TEST (MessageMac, MatchesTheRfc2202TestCases)
{
    // Counts from 1 so that the first seven labels match the RFC's own case numbers.
    int number = 1;

    for (const auto& c : rfc2202Cases())
    {
        juce::uint8 mac[MessageMac::macSize];
        EXPECT_TRUE (MessageMac::computeWithKey (c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac));
        EXPECT_EQ (hexOf (mac, sizeof (mac)), c.mac) << "case " << number;

        // The prepared key gives the same MAC every time it is used.
        const MessageMac prepared (c.key.data(), c.key.size());
        ASSERT_TRUE (prepared.isValid()) << "case " << number;

        // Hash state left over from the first round would alter the second result.
        for (int repeat = 0; repeat < 2; ++repeat)
        {
            EXPECT_TRUE (prepared.compute (c.data.data(), c.data.size(), mac));
            EXPECT_EQ (hexOf (mac, sizeof (mac)), c.mac) << "case " << number << " prepared";
        }

        ++number;
    }
}

TEST (MessageCipherAndMac, GiveTheSameAnswersOnSeveralThreadsAtOnce)
{
    // One object of each used by four threads at once, as several senders may share a connection.
    const auto key = bytesFromHex ("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = bytesFromHex ("000102030405060708090a0b0c0d0e0f");
    const MessageCipher encryptor (key.data(), MessageCipher::Direction::encryption);
    const MessageCipher decryptor (key.data(), MessageCipher::Direction::decryption);
    const MessageMac mac (key.data(), key.size());

    std::vector<Bytes> plains;
    std::vector<std::string> expectedCiphers, expectedMacs;

    for (int t = 0; t < 4; ++t)
    {
        // Gives 272, 544, 816 and 1088 bytes: whole blocks, as the cipher demands, with a
        // different length for each thread.
        Bytes plain ((size_t)(16 * (t + 1) * 17));
        // A different seed per thread makes the texts differ, so state mixed up between threads
        // gives a wrong answer instead of passing by chance.
        juce::Random (t).fillBitsRandomly (plain.data(), plain.size());
        plains.push_back (plain);
        // The expected answers are worked out before any thread starts; the threads then only read
        // them.
        expectedCiphers.push_back (hexOf (process (encryptor, iv, plain)));
        juce::uint8 m[MessageMac::macSize];
        EXPECT_TRUE (mac.compute (plain.data(), plain.size(), m));
        expectedMacs.push_back (hexOf (m, sizeof (m)));
    }

    // The threads count failures here and the main thread asserts once after joining, so a bad run
    // reports one number, at most 4 * 500 = 2000, not a message per round.
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;

    for (size_t t = 0; t < plains.size(); ++t)
        threads.emplace_back (
            [&, t]
            {
                // t is captured by value because the loop goes on changing it. Everything else is
                // captured by reference and must outlive the joins.
                const auto& plain = plains[t];
                Bytes out (plain.size()), back (plain.size());
                juce::uint8 m[MessageMac::macSize];

                for (int i = 0; i < 500; ++i)
                {
                    // Evaluated left to right: out is filled and checked before it is decrypted,
                    // and a round adds at most one failure.
                    if (! encryptor.process (iv.data(), plain.data(), plain.size(), out.data()) ||
                        hexOf (out) != expectedCiphers[t] ||
                        ! decryptor.process (iv.data(), out.data(), out.size(), back.data()) || back != plain ||
                        ! mac.compute (plain.data(), plain.size(), m) || hexOf (m, sizeof (m)) != expectedMacs[t])
                        ++failures;
                }
            });

    // Destroying a std::thread that is still joinable ends the program, and the threads use this
    // function's locals.
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (failures.load(), 0);
}

TEST (MacKeyHolder, AcceptsKeysUpTo64BytesAndComputesOnlyWithAtLeast20)
{
    const std::string data = "Test With Truncation";

    struct Case
    {
        size_t keySize;
        bool accepted, computes;
    };

    // The pairs 19/20 and 64/65 sit on either side of the two limits. Keys of 0 to 19 bytes are
    // accepted yet leave the holder unable to compute.
    const Case cases[] = { { 0, true, false }, { 4, true, false }, { 19, true, false },  { 20, true, true },
                           { 25, true, true }, { 64, true, true }, { 65, false, false }, { 80, false, false } };

    for (const auto& c : cases)
    {
        const std::vector<juce::uint8> key (c.keySize, 0x0c);
        MacKeyHolder holder;
        EXPECT_EQ (holder.setKey (key.data(), key.size()), c.accepted) << c.keySize;
        EXPECT_EQ (holder.canCompute(), c.computes) << c.keySize;

        // Starts as zeros so that a refused computation can be seen to have left all 20 bytes, 40
        // hex digits, alone.
        juce::uint8 mac[MacKeyHolder::macSize] = {};
        juce::uint8 expected[MessageMac::macSize];
        EXPECT_TRUE (MessageMac::computeWithKey (key.data(), key.size(), data.data(), data.size(), expected));

        EXPECT_EQ (holder.computeMac (data.data(), data.size(), mac), c.computes) << c.keySize;
        // computeWithKey has no such key limits, so expected is the correct MAC even for 0 or 80
        // bytes. A refusal here therefore comes from the holder's key rule, not from a wrong MAC.
        EXPECT_EQ (holder.verifyMac (data.data(), data.size(), expected), c.computes) << c.keySize;

        if (c.computes)
            EXPECT_EQ (hexOf (mac, sizeof (mac)), hexOf (expected, sizeof (expected)));
        else
            EXPECT_EQ (hexOf (mac, sizeof (mac)), std::string (40, '0')) << "nothing written";
    }
}

TEST (MacKeyHolder, VerifyRefusesAMacThatDiffersInAnyBit)
{
    const std::vector<juce::uint8> key (20, 0x0b);
    const std::string data = "Hi There";
    MacKeyHolder holder;
    ASSERT_TRUE (holder.setKey (key.data(), key.size()));

    auto mac = bytesFromHex ("b617318655057264e28bc0b6fb378c8ef146be00");
    // Without this check, a holder that refused everything would pass the loop below.
    ASSERT_TRUE (holder.verifyMac (data.data(), data.size(), mac.data()));

    // Covers all 160 bits, so a comparison that stopped short of the last byte would be caught.
    // Bit 10, for example, is mask 0x04 in byte 1.
    for (size_t bit = 0; bit < mac.size() * 8; ++bit)
    {
        auto altered = mac;
        altered[bit / 8] ^= (juce::uint8) (1u << (bit % 8));
        EXPECT_FALSE (holder.verifyMac (data.data(), data.size(), altered.data())) << "bit " << bit;
    }
}
