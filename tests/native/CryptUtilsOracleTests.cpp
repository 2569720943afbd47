// CryptUtils against OpenSSL: the same AES-128-CBC (PKCS#7 padding, the wire's fixed IV) and
// HMAC-SHA1 bytes for random keys and lengths, in both directions. Natively CryptUtils takes its AES and
// HMAC from libcrypto too; what is checked here is the layer around them (its own padding and pad check,
// the key layout, the MAC over the ciphertext), against OpenSSL's own padding mode.

#include "unit/crypto/CryptoTestSupport.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace
{
using Bytes = std::vector<juce::uint8>;

/** AES-128-CBC with PKCS#7 padding, then HMAC-SHA1 of the ciphertext, all by OpenSSL. */
Bytes protectWithOpenSsl (const juce::uint8* cipherKey, const juce::uint8* macKey, const Bytes& plain)
{
    const auto iv = wireInitialVector();
    Bytes out (plain.size() + 16 + 20);
    int length = 0, finalLength = 0;

    std::unique_ptr<EVP_CIPHER_CTX, decltype (&EVP_CIPHER_CTX_free)> context (EVP_CIPHER_CTX_new(),
                                                                              &EVP_CIPHER_CTX_free);
    EXPECT_EQ (EVP_EncryptInit_ex (context.get(), EVP_aes_128_cbc(), nullptr, cipherKey, iv.data()), 1);
    EXPECT_EQ (EVP_EncryptUpdate (context.get(), out.data(), &length, plain.data(), (int)plain.size()), 1);
    EXPECT_EQ (EVP_EncryptFinal_ex (context.get(), out.data() + length, &finalLength), 1);

    const auto cipherLength = (size_t)(length + finalLength);
    unsigned int macLength = 0;
    EXPECT_NE (HMAC (EVP_sha1(), macKey, 20, out.data(), cipherLength, out.data() + cipherLength, &macLength), nullptr);
    EXPECT_EQ (macLength, 20u);

    out.resize (cipherLength + macLength);
    return out;
}

Bytes encrypt (const CryptUtils& crypt, const Bytes& plain)
{
    Bytes out (plain.size() + 36);
    int length = 0;

    if (! crypt.encryptData (plain.data(), (int)plain.size(), out.data(), length))
        return {};

    out.resize ((size_t)length);
    return out;
}

bool decrypt (const CryptUtils& crypt, const Bytes& data, Bytes& plain, CryptUtils::Refusal& why)
{
    plain.assign (juce::jmax ((size_t)1, data.size()), 0);
    int length = 0;

    if (! crypt.decryptData (data.data(), (int)data.size(), plain.data(), length, &why))
        return false;

    plain.resize ((size_t)length);
    return true;
}
} // namespace

TEST (CryptUtilsOracle, MatchesOpenSslForRandomKeysAndLengthsInBothDirections)
{
    juce::Random random (0x5eed);
    int cases = 0;

    for (int round = 0; round < 300; ++round)
    {
        juce::MemoryBlock key ((size_t)CryptUtils::keySize);
        random.fillBitsRandomly (key.getData(), key.getSize());
        const auto runtimeKey = CryptUtils::keyForRuntimeSide (key);
        const CryptUtils plugin ((int)key.getSize(), key.getData());
        const CryptUtils runtime ((int)runtimeKey.getSize(), runtimeKey.getData());
        auto* k = static_cast<const juce::uint8*> (key.getData());

        // Small lengths and block edges often, the rest spread up to 2000.
        const int n = round < 40 ? round : (round % 5 == 0 ? 16 * random.nextInt (126) : random.nextInt (2001));
        Bytes plain ((size_t)n);
        random.fillBitsRandomly (plain.data(), plain.size());

        // plug-in -> runtime: cipher key 0-15, MAC key 32-51; runtime -> plug-in: 16-31 and 52-71.
        const auto toRuntime = protectWithOpenSsl (k, k + 32, plain);
        const auto toPlugin = protectWithOpenSsl (k + 16, k + 52, plain);

        Bytes received;
        auto why = CryptUtils::Refusal::none;

        if (n == 0)
        {
            // OpenSSL pads nothing into a full pad block; that message is refused, and nothing is encrypted.
            EXPECT_TRUE (encrypt (plugin, plain).empty());
            EXPECT_FALSE (decrypt (runtime, toRuntime, received, why));
            EXPECT_EQ (why, CryptUtils::Refusal::emptyPlain);
            EXPECT_FALSE (decrypt (plugin, toPlugin, received, why));
            EXPECT_EQ (why, CryptUtils::Refusal::emptyPlain);
            continue;
        }

        EXPECT_EQ (hexOf (encrypt (plugin, plain)), hexOf (toRuntime)) << "plug-in side, n = " << n;
        EXPECT_EQ (hexOf (encrypt (runtime, plain)), hexOf (toPlugin)) << "runtime side, n = " << n;

        EXPECT_TRUE (decrypt (runtime, toRuntime, received, why)) << n << " " << CryptUtils::describeRefusal (why);
        EXPECT_EQ (received, plain) << "runtime reads OpenSSL's message, n = " << n;

        EXPECT_TRUE (decrypt (plugin, toPlugin, received, why)) << n << " " << CryptUtils::describeRefusal (why);
        EXPECT_EQ (received, plain) << "plug-in reads OpenSSL's message, n = " << n;

        ++cases;
    }

    EXPECT_GE (cases, 250);
}

TEST (CryptUtilsOracle, HmacMatchesOpenSslOnRandomKeysAndInput)
{
    juce::Random random (0xface);

    for (int round = 0; round < 200; ++round)
    {
        Bytes data ((size_t)random.nextInt (3000));
        random.fillBitsRandomly (data.data(), data.size());
        Bytes key ((size_t)random.nextInt (150));
        random.fillBitsRandomly (key.data(), key.size());

        juce::uint8 ours[20], theirs[20];
        unsigned int length = 0;

        EXPECT_TRUE (MessageMac::computeWithKey (key.data(), key.size(), data.data(), data.size(), ours));
        HMAC (EVP_sha1(), key.data(), (int)key.size(), data.data(), data.size(), theirs, &length);
        EXPECT_EQ (hexOf (ours, 20), hexOf (theirs, 20)) << key.size() << " " << data.size();
    }
}
