// CryptUtils against protected messages that OpenSSL's command line made (openssl enc -aes-128-cbc with the
// wire's vector, then openssl dgst -sha1 -mac HMAC over the ciphertext), with the key of makeConnectionKey().
// The OpenSSL oracle test compares with OpenSSL at run time but runs natively only; these recorded answers
// hold every build's platform cryptography (CNG under Windows) to the same bytes.

#include "unit/crypto/CryptoTestSupport.h"

namespace
{
using Bytes = std::vector<juce::uint8>;

struct Recorded
{
    int plainLength;       // the first bytes of the sample text
    const char* toRuntime; // the plug-in's message: cipher key bytes 0-15, MAC key 32-51
    const char* toPlugin;  // the runtime's message: cipher key bytes 16-31, MAC key 52-71
};

const char sampleText[] = "OnError [string:E42] [string:The quick brown fox jumps over the lazy dog]";

const Recorded recorded[] = {
    { 1, "555f8e87c7ab92b7ac9d6ab0f31d976c893ee997c296ff5d9e2d8a83ac64c3fa78920246",
      "1c5faa3397d2733c196c0313c75ef087a5aab306bb71cd28f9ee3ac9915671188c9a8105" },
    { 15, "f738bb327a478ddf24a7fb148e1636f6ec658d7ebea692685d6c63bf3f536663a52d25b7",
      "7bc32fac8eddf3e74f78d6298ea2021938411c0d550c1f0fae107810e95019ca867d985e" },
    { 16, "2745331a61b74fc233d68a4917e3ff6ccb415bca3a7cd2eb3fe4aa09d125f80323369ad552f3c315a9701c0ef1d2410ee3699bee",
      "fcecbea614ef1af39b675c26ba1add2d261a23d5de9a49cdcbd3040ece1349cdef348c77fd4b4e946efe9432952976cbf742dcbb" },
    { 17, "2745331a61b74fc233d68a4917e3ff6c29ba734895b6f25ffa20e6017208ad33c71541f1733cd4cd38b89717d3275e000309818d",
      "fcecbea614ef1af39b675c26ba1add2d4d7e3865d5eae85f72eac6e21f9ccd283fdc4dff78350c7096ec44d3bff765d8f733312a" },
    { 73,
      "2745331a61b74fc233d68a4917e3ff6cdb29982a33a62e581b33a1f0c7c1eee59400fdc4dc0cbca07a317c752a0e3f8161c97c0c95a36900"
      "40"
      "1e7fa29394cafaafd8cdf4000161ceeb0b607f62f3bb5b2b9ebefe49084460ce1e4b97c99b776fa15b4dcb",
      "fcecbea614ef1af39b675c26ba1add2d65ad4cb919e19f864ca5e14653314c009baed30e4db475cda8eaed91860379308fa2222668f2bc2b"
      "93"
      "afc028666fece5a10c8578cbad86c74f5f447d287fb856f9a8e30aa718d74292750e5a42ab1b58a7913805" },
};
} // namespace

TEST (CryptUtils, ProtectsAndReadsMessagesAsOpenSslRecordedThem)
{
    const auto key = makeConnectionKey();
    const auto runtimeKey = CryptUtils::keyForRuntimeSide (key);
    const CryptUtils plugin ((int)key.getSize(), key.getData());
    const CryptUtils runtime ((int)runtimeKey.getSize(), runtimeKey.getData());
    ASSERT_TRUE (plugin.isActive() && runtime.isActive());

    for (const auto& r : recorded)
    {
        const Bytes plain (sampleText, sampleText + r.plainLength);

        for (const auto* side : { "plug-in", "runtime" })
        {
            const auto& sender = side == std::string ("plug-in") ? plugin : runtime;
            const auto& receiver = side == std::string ("plug-in") ? runtime : plugin;
            const auto* expected = side == std::string ("plug-in") ? r.toRuntime : r.toPlugin;

            Bytes out (plain.size() + 36);
            int length = 0;
            ASSERT_TRUE (sender.encryptData (plain.data(), (int)plain.size(), out.data(), length));
            out.resize ((size_t)length);
            EXPECT_EQ (hexOf (out), expected) << side << ", " << r.plainLength << " bytes";

            const auto message = bytesFromHex (expected);
            Bytes back (message.size());
            auto why = CryptUtils::Refusal::none;
            ASSERT_TRUE (receiver.decryptData (message.data(), (int)message.size(), back.data(), length, &why))
                << side << ", " << r.plainLength << " bytes: " << CryptUtils::describeRefusal (why);
            back.resize ((size_t)length);
            EXPECT_EQ (back, plain) << side << ", " << r.plainLength << " bytes";
        }
    }
}
