#include <gtest/gtest.h>

#include "protocol/MessageCodec.h"

// The worked example of docs/protocol.md, byte for byte (the frames were computed independently with
// OpenSSL and Python's Base64 and HMAC), so the document and the code cannot drift apart.

namespace
{
const char* const requestText = "451 IsLoggedIn [string:XID:3f09c2a7be41d5]";
const char* const requestFrame =
    "2c9eb4f294000000a98e212954a017c542f602e2b5584b3ccbebfdb5332f867b21d73a39e25f96005be3e2438892b55e20fd35d4"
    "08ee934bc75d370737b39b4f7daf790777a9778544f0e75ecff670922bed6ca520f1f73e9efea775550b1e3b300d0a340d323f38"
    "3829c9d65803b1e16ba762e1ba6b86d0c8d1866a78c49c31289d533958c1990630419b701a610d5b4dea25c448d5471ab6203d20";

const char* const answerText = "CallCompleted [string:XID:3f09c2a7be41d5] [uint:0] [stringvect:TRUE]";
const char* const answerFrame =
    "2c9eb4f2d4000000014ae7b4a5ba32ad9a0c92e998364aabe8cad92d30d9ea552b5ee5a2efd0c6b4991b152e807426bb19e05a02"
    "e8e32155e040aa753a67478f7055e08e44660ad4235fddcb2726fc13012df4faa76aa69b35f7b18e64c8bfc7e57303f95bb3481077"
    "78c256c083eeff926297074d8017c501501e8b2dab255b9cb4192d11bc7f31078615b840f3b7a1d767815f9e811febd2e306e54d50"
    "652d1138c2c45007a03140ce66e43317cc6da21c9ff2e94bf6da4c8740a2565a483806fc9bcd24c76b2828b042733f4124d5cb922f"
    "a1269cc49efde386a8";

juce::MemoryBlock exampleKey()
{
    juce::MemoryBlock key;
    juce::String keyText; // the key as the runtime publishes it: "00 01 02 ... 47"

    for (int i = 0; i < CryptUtils::keySize; ++i)
        keyText << (i > 0 ? " " : "") << juce::String::toHexString (i).paddedLeft ('0', 2);

    EXPECT_EQ (keyText.length(), 215);
    key.loadFromHexString (keyText);
    return key;
}

juce::MemoryBlock fromHex (const char* hex)
{
    juce::MemoryBlock bytes;
    bytes.loadFromHexString (hex);
    return bytes;
}

/** Both ends of the example's link: the plug-in with the published key, the runtime with its side of it. */
class ProtocolExample : public ::testing::Test
{
protected:
    /** The sender frames the text into exactly the example's bytes, and the receiver reads the text back. */
    static void expectExampleFrame (const CryptUtils& sender, const CryptUtils& receiver, const char* text,
                                    const char* frameHex)
    {
        EXPECT_EQ (MessageCodec (sender).makeFrame (text), fromHex (frameHex));

        juce::String received;
        const auto frame = fromHex (frameHex);
        ASSERT_TRUE (MessageCodec (receiver).readFrame (frame.getData(), frame.getSize(), received));
        EXPECT_EQ (received, text);
    }

    const juce::MemoryBlock key = exampleKey();
    const CryptUtils plugIn { (int)key.getSize(), key.getData() };
    const juce::MemoryBlock runtimeKey = CryptUtils::keyForRuntimeSide (key);
    const CryptUtils runtime { (int)runtimeKey.getSize(), runtimeKey.getData() };
};

TEST_F (ProtocolExample, RequestFromThePlugInSide)
{
    expectExampleFrame (plugIn, runtime, requestText, requestFrame);
}

TEST_F (ProtocolExample, AnswerFromTheRuntimeSide)
{
    expectExampleFrame (runtime, plugIn, answerText, answerFrame);
}
} // namespace
