// MessageCodec: texts to frames and back between a plug-in-side and a runtime-side codec,
// and the reason named for every refused frame.

#include "protocol/MessageBytes.h"
#include "protocol/MessageCodec.h"
#include "unit/crypto/CryptoTestSupport.h"

namespace
{
using Bytes = std::vector<juce::uint8>;
using FrameRefusal = MessageCodec::FrameRefusal;

// Puts a correct header on any payload, so that a refusal must come from the checks behind the
// header. makeFrame returns an empty block for an empty payload, and then this returns no bytes.
Bytes frameOf (const Bytes& payload)
{
    const auto frame = MessageFrame::makeFrame (payload.data(), payload.size());
    auto* data = static_cast<const juce::uint8*> (frame.getData());
    return { data, data + frame.getSize() };
}

Bytes bytesOf (const juce::MemoryBlock& block)
{
    auto* data = static_cast<const juce::uint8*> (block.getData());
    return { data, data + block.getSize() };
}

/** A plug-in-side and a runtime-side codec over one connection key. */
struct CodecPair
{
    // Both sides start from one key: keyForRuntimeSide gives the runtime the form in which it
    // reads what the plug-in writes, and the reverse. The plug-in's form is the one protectByHand
    // and withMacByHand expect.
    explicit CodecPair (int seed = 1)
        : key (makeConnectionKey (seed))
        , runtimeKey (CryptUtils::keyForRuntimeSide (key))
        , pluginCrypt ((int)key.getSize(), key.getData())
        , runtimeCrypt ((int)runtimeKey.getSize(), runtimeKey.getData())
        , plugin (pluginCrypt)
        , runtime (runtimeCrypt)
    {
    }

    // Members are initialised in the order declared here, whatever the constructor's list says:
    // the runtime key needs key, the crypts need both keys and the codecs need the crypts.
    // Reordering these lines would use objects before they are built.
    juce::MemoryBlock key, runtimeKey;
    CryptUtils pluginCrypt, runtimeCrypt;
    MessageCodec plugin, runtime;
};
} // namespace

TEST (MessageCodec, CarriesTextsBothWaysBetweenPluginAndRuntime)
{
    CodecPair codecs;

    // The non-ASCII text has two-, three- and four-byte UTF-8 characters, the last a surrogate
    // pair in UTF-16. Its literal is split before the "e" because a hex escape would swallow that
    // letter as another digit. The repeated text is 57 * 500 = 28500 characters, which makes a
    // frame of 76044 bytes.
    const juce::String texts[] = {
        "Deactivate",
        "OnError [string:E1] [string:something failed]",
        "{6f0c} TryLogin [string:user] [string:pw] [string:] [string:x] [string:XID:1f]",
        juce::String (juce::CharPointer_UTF8 ("OnCallQuality [string:gr\xc3\xbc\xc3\x9f"
                                              "e] [string:\xe2\x82\xac \xf0\x9f\x93\x9e]")),
        juce::String::repeatedString ("CallCompleted [string:XID:7] [uint:0] [stringvect:a%|%b] ", 500),
    };

    for (const auto& text : texts)
    {
        juce::String received;
        const auto toRuntime = codecs.plugin.makeFrame (text);
        ASSERT_GT (toRuntime.getSize(), 8u);
        EXPECT_TRUE (codecs.runtime.readFrame (toRuntime.getData(), toRuntime.getSize(), received));
        EXPECT_EQ (received, text);

        const auto toPlugin = codecs.runtime.makeFrame (text);
        // Cleared so that a read that wrote nothing cannot pass on the text from the previous one.
        received.clear();
        EXPECT_TRUE (codecs.plugin.readFrame (toPlugin.getData(), toPlugin.getSize(), received));
        EXPECT_EQ (received, text);

        // The payload form alone, as the transport hands it over.
        const auto payload = codecs.plugin.protect (text);
        received.clear();
        EXPECT_TRUE (codecs.runtime.unprotect (payload.getData(), payload.getSize(), received));
        EXPECT_EQ (received, text);

        // A frame is refused by the side that sent it: its keys are the other direction's.
        MessageCodec::FrameRefusal why = FrameRefusal::none;
        EXPECT_FALSE (codecs.plugin.readFrame (toRuntime.getData(), toRuntime.getSize(), received, &why));
        // The header is the same in both directions, so the frame gets past the magic number and
        // length and fails first at the MAC.
        EXPECT_EQ (why, FrameRefusal::macMismatch);
    }
}

TEST (MessageCodec, MakesFramesOfTheSizeTheTextLengthGives)
{
    CodecPair codecs;

    // n UTF-16 units -> b = 4 * ceil (2n / 3) Base64 bytes -> 8 + 16 * (b / 16 + 1) + 20 frame bytes.
    for (const int n : { 1, 2, 3, 5, 6, 11, 12, 24, 100, 1000 })
    {
        const auto text = juce::String::repeatedString ("x", n);
        // Adding 2 before the integer division rounds up. For n = 1, 2 bytes give b = 4, one
        // cipher block and a 44-byte frame.
        const auto b = 4 * ((2 * n + 2) / 3);
        // The + 1 also applies when b is a multiple of 16, since padding then adds a whole block:
        // n = 6 gives b = 16, two blocks and 60 bytes.
        EXPECT_EQ ((int)codecs.plugin.makeFrame (text).getSize(), 8 + 16 * (b / 16 + 1) + 20) << n;
    }
}

TEST (MessageCodec, ProducesNothingForTheEmptyText)
{
    CodecPair codecs;
    // An empty text yields no payload, and so no frame; a reader would refuse one that held only
    // padding as emptyPlain.
    EXPECT_EQ (codecs.plugin.protect ({}).getSize(), 0u);
    EXPECT_EQ (codecs.plugin.makeFrame ({}).getSize(), 0u);
}

TEST (MessageCodec, NamesWhyAFrameIsRefused)
{
    CodecPair codecs (7);
    const auto& key = codecs.key;

    // Made by the runtime because the plug-in reads it below. The text has 40 characters, so the
    // frame is 140 bytes: 8 of header, 112 of ciphertext and 20 of MAC. Index 8 is thus the first
    // ciphertext byte and the last index is in the MAC.
    const auto good = bytesOf (codecs.runtime.makeFrame ("OnLoginStatusChange [uint:1] [string:me]"));
    ASSERT_GT (good.size(), 8u);

    auto changed = [&good] (size_t index, juce::uint8 mask)
    {
        auto bytes = good;
        bytes[index] ^= mask;
        return bytes;
    };

    // Rewrites only the header; the payload keeps its real size, so an allowed length that is
    // wrong shows as lengthMismatch.
    auto withLength = [&good] (juce::uint32 length)
    {
        auto bytes = good;
        MessageFrame::writeHeader (bytes.data(), length);
        return bytes;
    };

    const Bytes truncated (good.begin(), good.end() - 1);
    auto extended = good;
    extended.push_back (0);

    const Bytes fourteen (14, 'x');
    // Plain bytes and tail must add up to whole blocks, such as 14 + 2 or 15 + 17, or the cipher
    // refuses them in protectByHand.
    auto padded = [] (Bytes plain, std::initializer_list<int> tail)
    {
        for (auto b : tail)
            plain.push_back ((juce::uint8)b);

        return plain;
    };

    struct Case
    {
        const char* name;
        Bytes frame;
        FrameRefusal why;
    };

    // Each bad frame passes the checks that come before the one it is meant to fail, which is why
    // the later ones carry a valid MAC made by hand. The last plain byte gives the pad length,
    // from 1 to 16. Seventeen bytes of 17 agree with each other, so only the upper limit refuses
    // them. In { 2, 3, 3 } and { 3, 2, 3 } the length 3 is allowed but one of the three bytes
    // differs. Sixteen bytes of 16 are valid padding with no text left.
    const Case cases[] = {
        { "nothing", {}, FrameRefusal::truncatedHeader },
        { "seven bytes", Bytes (good.begin(), good.begin() + 7), FrameRefusal::truncatedHeader },
        { "one bit of the magic number", changed (0, 0x01), FrameRefusal::badMagicNumber },
        { "last byte of the magic number", changed (3, 0x80), FrameRefusal::badMagicNumber },
        { "length 0", withLength (0), FrameRefusal::badLength },
        { "length 10,485,760", withLength (10485760), FrameRefusal::badLength },
        { "length 10,485,759 with fewer bytes", withLength (10485759), FrameRefusal::lengthMismatch },
        { "one payload byte missing", truncated, FrameRefusal::lengthMismatch },
        { "one byte too many", extended, FrameRefusal::lengthMismatch },
        { "one bit of the ciphertext", changed (8, 0x10), FrameRefusal::macMismatch },
        { "one bit of the MAC", changed (good.size() - 1, 0x01), FrameRefusal::macMismatch },
        { "payload of 19 bytes", frameOf (Bytes (19, 1)), FrameRefusal::tooShort },
        { "ciphertext of 0 bytes", frameOf (withMacByHand (key, {})), FrameRefusal::cipherLength },
        { "ciphertext of 17 bytes", frameOf (withMacByHand (key, Bytes (17, 3))), FrameRefusal::cipherLength },
        { "pad byte 0", frameOf (protectByHand (key, padded (fourteen, { 1, 0 }))), FrameRefusal::padding },
        { "pad byte 17 over plain bytes", frameOf (protectByHand (key, padded (fourteen, { 17, 17 }))),
          FrameRefusal::padding },
        { "pad value 17, seventeen bytes of 17",
          frameOf (protectByHand (
              key, padded (Bytes (15, 'x'), { 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17 }))),
          FrameRefusal::padding },
        { "only the farthest pad byte differs", frameOf (protectByHand (key, padded (Bytes (13, 'x'), { 2, 3, 3 }))),
          FrameRefusal::padding },
        { "pad bytes that differ", frameOf (protectByHand (key, padded (Bytes (13, 'x'), { 3, 2, 3 }))),
          FrameRefusal::padding },
        { "only padding", frameOf (protectByHand (key, Bytes (16, 16))), FrameRefusal::emptyPlain },
        { "the good frame", good, FrameRefusal::none },
    };

    for (const auto& c : cases)
    {
        juce::String text = "unchanged";
        // Starts as a refusal, so the good frame passes only if readFrame itself writes none.
        FrameRefusal why = FrameRefusal::emptyPlain;
        const auto ok = codecs.plugin.readFrame (c.frame.data(), c.frame.size(), text, &why);

        EXPECT_EQ (ok, c.why == FrameRefusal::none) << c.name;
        EXPECT_EQ (why, c.why) << c.name << ": " << MessageCodec::describeRefusal (why);

        if (! ok)
        {
            EXPECT_EQ (text, "unchanged") << c.name;
        }
    }

    // A codec whose key was refused refuses every frame.
    const juce::MemoryBlock shortKey (71, true);
    // One byte short of a connection key. The frame read below is the good one, so the refusal can
    // only come from the codec's state.
    const CryptUtils inactive ((int)shortKey.getSize(), shortKey.getData());
    const MessageCodec inactiveCodec (inactive);
    juce::String text;
    FrameRefusal why = FrameRefusal::none;
    EXPECT_FALSE (inactiveCodec.readFrame (good.data(), good.size(), text, &why));
    EXPECT_EQ (why, FrameRefusal::inactive);
    EXPECT_EQ (inactiveCodec.makeFrame ("Deactivate").getSize(), 0u);
}

TEST (MessageCodec, DescribesEveryRefusalDistinctly)
{
    juce::StringArray descriptions;

    // Relies on the enumerators running without gaps from none, which must be 0, to emptyPlain.
    // One added after emptyPlain would not be visited, so the bounds here must move with the enum.
    // Duplicate texts are dropped, leaving the count short.
    for (int i = (int)FrameRefusal::none; i <= (int)FrameRefusal::emptyPlain; ++i)
        descriptions.addIfNotAlreadyThere (MessageCodec::describeRefusal ((FrameRefusal)i));

    EXPECT_EQ (descriptions.size(), (int)FrameRefusal::emptyPlain + 1);
}
