// Known answers for the block cipher, chaining mode, hash and MAC under the connection protection.

#include "protocol/Aes128Cbc.h"
#include "protocol/HmacSha1.h"
#include "protocol/MacKeyHolder.h"
#include "unit/crypto/CryptoTestSupport.h"

namespace
{
struct BlockCase
{
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS-197 appendix C.1 and the appendix B example.
const BlockCase aesCases[] = {
    { "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a" },
    { "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32" },
};
} // namespace

TEST (Aes128, EncryptsAndDecryptsKnownAnswerBlocks)
{
    for (const auto& c : aesCases)
    {
        const auto key = bytesFromHex (c.key);
        const auto plain = bytesFromHex (c.plain);
        const Aes128 encryptor (key.data(), Aes128::Direction::encryption);
        const Aes128 decryptor (key.data(), Aes128::Direction::decryption);

        std::vector<juce::uint8> block (16);
        encryptor.encryptBlock (plain.data(), block.data());
        EXPECT_EQ (hexOf (block), c.cipher);

        decryptor.decryptBlock (block.data(), block.data()); // in place
        EXPECT_EQ (hexOf (block), c.plain);
    }
}

TEST (Aes128, ExpandsTheKeyAsInTheStandardExample)
{
    // FIPS-197 appendix A.1, key 2b7e1516 28aed2a6 abf71588 09cf4f3c.
    const auto key = bytesFromHex ("2b7e151628aed2a6abf7158809cf4f3c");
    const Aes128 aes (key.data(), Aes128::Direction::encryption);

    const std::pair<int, juce::uint32> expected[] = {
        { 0, 0x2b7e1516u },  { 3, 0x09cf4f3cu },  { 4, 0xa0fafe17u },  { 5, 0x88542cb1u },  { 6, 0x23a33939u },
        { 7, 0x2a6c7605u },  { 8, 0xf2c295f2u },  { 20, 0xd4d1c6f8u }, { 32, 0xead27321u }, { 36, 0xac7766f3u },
        { 37, 0x19fadc21u }, { 40, 0xd014f9a8u }, { 41, 0xc9ee2589u }, { 42, 0xe13f0cc8u }, { 43, 0xb6630ca6u },
    };

    for (const auto& [index, word] : expected)
        EXPECT_EQ (aes.getScheduleWord (index), word) << "w[" << index << "]";
}

TEST (Aes128Cbc, MatchesTheCbcAes128Examples)
{
    // NIST SP 800-38A F.2.1 (encrypt) and F.2.2 (decrypt).
    const auto key = bytesFromHex ("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = bytesFromHex ("000102030405060708090a0b0c0d0e0f");
    const auto plain = bytesFromHex ("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                                     "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                               "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";

    const Aes128 encryptor (key.data(), Aes128::Direction::encryption);
    const Aes128 decryptor (key.data(), Aes128::Direction::decryption);

    std::vector<juce::uint8> out (plain.size());
    Aes128Cbc::encrypt (encryptor, iv.data(), plain.data(), plain.size(), out.data());
    EXPECT_EQ (hexOf (out), cipher);

    std::vector<juce::uint8> back (out.size());
    Aes128Cbc::decrypt (decryptor, iv.data(), out.data(), out.size(), back.data());
    EXPECT_EQ (back, plain);

    // In place, as CryptUtils uses it.
    auto inPlace = plain;
    Aes128Cbc::encrypt (encryptor, iv.data(), inPlace.data(), inPlace.size(), inPlace.data());
    EXPECT_EQ (hexOf (inPlace), cipher);
    Aes128Cbc::decrypt (decryptor, iv.data(), inPlace.data(), inPlace.size(), inPlace.data());
    EXPECT_EQ (inPlace, plain);
}

TEST (Sha1, HashesTheStandardExamples)
{
    const std::string abc = "abc";
    const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string million (1000000, 'a');

    const std::pair<const std::string*, const char*> cases[] = {
        { &abc, "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { &twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { &million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
    };

    for (const auto& [text, digest] : cases)
    {
        juce::uint8 out[Sha1::digestSize];
        Sha1::hash (text->data(), text->size(), out);
        EXPECT_EQ (hexOf (out, sizeof (out)), digest) << text->size() << " bytes";
    }
}

TEST (Sha1, GivesTheSameDigestWhateverThePiecesAreFed)
{
    // Pieces that straddle block boundaries and the 56-byte length position.
    const std::string million (1000000, 'a');
    const size_t pieceSizes[] = { 1, 55, 56, 63, 64, 65, 1000, 4097 };

    for (const auto pieceSize : pieceSizes)
    {
        Sha1 sha;

        for (size_t offset = 0; offset < million.size(); offset += pieceSize)
            sha.update (million.data() + offset, juce::jmin (pieceSize, million.size() - offset));

        juce::uint8 out[Sha1::digestSize];
        sha.finish (out);
        EXPECT_EQ (hexOf (out, sizeof (out)), "34aa973cd4c4daa4f61eeb2bdbad27316534016f") << pieceSize;
    }
}

TEST (HmacSha1, MatchesTheRfc2202TestCases)
{
    struct Case
    {
        std::vector<juce::uint8> key;
        std::string data;
        const char* mac;
    };

    const Case cases[] = {
        { std::vector<juce::uint8> (20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00" },
        { { 'J', 'e', 'f', 'e' }, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" },
        { std::vector<juce::uint8> (20, 0xaa), std::string (50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3" },
        { bytesFromHex ("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string (50, '\xcd'),
          "4c9007f4026250c6bc8414f9bf50c86c2d7235da" },
        { std::vector<juce::uint8> (20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04" },
        { std::vector<juce::uint8> (80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
          "aa4ae5e15272d00e95705637ce8a3b55ed402112" },
        { std::vector<juce::uint8> (80, 0xaa),
          "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
          "e8e99d0f45237d786d6bbaa7965c7808bbff1a91" },
    };

    int number = 1;

    for (const auto& c : cases)
    {
        juce::uint8 mac[HmacSha1::macSize];
        HmacSha1::computeWithKey (c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac);
        EXPECT_EQ (hexOf (mac, sizeof (mac)), c.mac) << "case " << number;

        // The prepared key gives the same MAC every time it is used.
        const HmacSha1 prepared (c.key.data(), c.key.size());
        for (int repeat = 0; repeat < 2; ++repeat)
        {
            prepared.compute (c.data.data(), c.data.size(), mac);
            EXPECT_EQ (hexOf (mac, sizeof (mac)), c.mac) << "case " << number << " prepared";
        }

        ++number;
    }
}

TEST (MacKeyHolder, AcceptsKeysUpTo64BytesAndComputesOnlyWithAtLeast20)
{
    const std::string data = "Test With Truncation";

    struct Case
    {
        size_t keySize;
        bool accepted, computes;
    };

    const Case cases[] = { { 0, true, false }, { 4, true, false }, { 19, true, false },  { 20, true, true },
                           { 25, true, true }, { 64, true, true }, { 65, false, false }, { 80, false, false } };

    for (const auto& c : cases)
    {
        const std::vector<juce::uint8> key (c.keySize, 0x0c);
        MacKeyHolder holder;
        EXPECT_EQ (holder.setKey (key.data(), key.size()), c.accepted) << c.keySize;
        EXPECT_EQ (holder.canCompute(), c.computes) << c.keySize;

        juce::uint8 mac[MacKeyHolder::macSize] = {};
        juce::uint8 expected[HmacSha1::macSize];
        HmacSha1::computeWithKey (key.data(), key.size(), data.data(), data.size(), expected);

        EXPECT_EQ (holder.computeMac (data.data(), data.size(), mac), c.computes) << c.keySize;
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
    ASSERT_TRUE (holder.verifyMac (data.data(), data.size(), mac.data()));

    for (size_t bit = 0; bit < mac.size() * 8; ++bit)
    {
        auto altered = mac;
        altered[bit / 8] ^= (juce::uint8) (1u << (bit % 8));
        EXPECT_FALSE (holder.verifyMac (data.data(), data.size(), altered.data())) << "bit " << bit;
    }
}
