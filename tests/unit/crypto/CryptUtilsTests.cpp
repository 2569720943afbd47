// CryptUtils: the protected message layout, every refusal rule and its order, key layout and sides.

#include "unit/crypto/CryptoTestSupport.h"

#include <thread>

namespace
{
using Bytes = std::vector<juce::uint8>;
using Refusal = CryptUtils::Refusal;

// Takes the UTF-8 bytes without the terminating null, which the byte count leaves out.
Bytes asBytes (const juce::String& text)
{
    return { text.toRawUTF8(), text.toRawUTF8() + text.getNumBytesAsUTF8() };
}

// Returns the protected message, or no bytes if encryption fails. The two cannot be confused,
// since even one plain byte gives a message of 36 bytes.
Bytes encrypt (const CryptUtils& crypt, const Bytes& plain)
{
    // A message grows by at most 36 bytes: up to 16 of padding and 20 of MAC. 16 plain bytes reach
    // that limit with 52; 15 bytes need only 36 in all.
    Bytes out (plain.size() + 36);
    int length = -1;

    if (! crypt.encryptData (plain.data(), (int)plain.size(), out.data(), length))
        return {};

    out.resize ((size_t)length);
    return out;
}

struct Decrypted
{
    bool ok = false;
    Bytes plain;
    Refusal why = Refusal::none;
};

Decrypted decrypt (const CryptUtils& crypt, const Bytes& data)
{
    Decrypted result;
    // The plain bytes are always shorter than the message, so its size is enough room. At least
    // one byte is kept so that an empty message still comes with a real output buffer.
    result.plain.resize (juce::jmax ((size_t)1, data.size()));
    int length = -1;
    result.why = Refusal::none;
    result.ok = crypt.decryptData (data.data(), (int)data.size(), result.plain.data(), length, &result.why);
    // After a refusal the buffer is emptied, so a test never compares leftover bytes, and the
    // length is read only when decryption has succeeded.
    result.plain.resize (result.ok ? (size_t)length : 0);
    return result;
}

/** The padded plain bytes of a plug-in -> runtime message, recovered by hand: cipher key at 0. */
Bytes paddedPlainByHand (const juce::MemoryBlock& key, const Bytes& protectedBytes)
{
    const auto cipherKey = slice (key, 0, 16);
    const MessageCipher aes (cipherKey.data(), MessageCipher::Direction::decryption);
    // Leaves out the 20 MAC bytes at the end. The message must be at least that long, or the
    // unsigned subtraction wraps round.
    Bytes plain (protectedBytes.size() - 20);
    // The cipher is used directly and removes no padding, so the caller sees the pad bytes as they
    // were sent.
    EXPECT_TRUE (aes.process (wireInitialVector().data(), protectedBytes.data(), plain.size(), plain.data()));
    return plain;
}

// Checks only the beginning and the end of the line; what stands between the colon and the closing
// bracket is left open, so the test does not depend on it.
bool isMacErrorLine (const juce::String& message)
{
    return message.startsWith ("MAC error\t(CryptUtils::decryptData:") && message.endsWith (")");
}
} // namespace

TEST (CryptUtils, LaysOutProtectedBytesAsPaddedCbcCiphertextThenMac)
{
    const auto key = makeConnectionKey();
    const CryptUtils plugin ((int)key.getSize(), key.getData());
    ASSERT_TRUE (plugin.isActive());

    // 15 bytes: one pad byte of 1, 16 + 20 bytes. 16 bytes: a full pad block of 16, 32 + 20 bytes.
    struct Case
    {
        // The size is always n + pad + 20, for example 1 + 15 + 20 = 36 and 1000 + 8 + 20 = 1028.
        int n, expectedSize, pad;
    };

    const Case cases[] = { { 1, 36, 15 }, { 15, 36, 1 }, { 16, 52, 16 }, { 17, 52, 15 }, { 1000, 1028, 8 } };

    for (const auto& c : cases)
    {
        Bytes plain ((size_t)c.n);

        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = (juce::uint8) ('A' + i % 26);

        const auto protectedBytes = encrypt (plugin, plain);
        ASSERT_EQ ((int)protectedBytes.size(), c.expectedSize) << c.n;
        EXPECT_EQ (CryptUtils::protectedSize (c.n), c.expectedSize);

        // Each pad byte holds the number of pad bytes, so 17 plain bytes are followed by fifteen
        // bytes of 15.
        auto expectedPadded = plain;
        expectedPadded.insert (expectedPadded.end(), (size_t)c.pad, (juce::uint8)c.pad);
        EXPECT_EQ (paddedPlainByHand (key, protectedBytes), expectedPadded) << c.n;

        const auto macKey = slice (key, 32, 20);
        juce::uint8 mac[20];
        // The MAC is computed over the ciphertext alone, with the plug-in's outgoing MAC key from
        // bytes 32-51, and must match the last 20 bytes of the message.
        EXPECT_TRUE (MessageMac::computeWithKey (macKey.data(), macKey.size(), protectedBytes.data(),
                                                 protectedBytes.size() - 20, mac));
        EXPECT_EQ (hexOf (mac, 20), hexOf (protectedBytes.data() + protectedBytes.size() - 20, 20)) << c.n;
    }
}

TEST (CryptUtils, ProtectsTheSameBytesTheSameWayEveryTime)
{
    const auto key = makeConnectionKey (9);
    const CryptUtils first ((int)key.getSize(), key.getData());
    const CryptUtils second ((int)key.getSize(), key.getData());
    const auto plain = asBytes ("SGVsbG8gd29ybGQ=");

    const auto once = encrypt (first, plain);
    // Without this check two failed encryptions would both give empty results and pass as equal.
    ASSERT_FALSE (once.empty());
    // The second call on the same object shows that no chaining state is carried over from one
    // message to the next; the call after it shows that nothing depends on the object.
    EXPECT_EQ (encrypt (first, plain), once);
    EXPECT_EQ (encrypt (second, plain), once);
}

TEST (CryptUtils, RoundTripsBetweenPluginAndRuntimeSidesInBothDirections)
{
    const auto key = makeConnectionKey (3);
    const auto runtimeKey = CryptUtils::keyForRuntimeSide (key);
    const CryptUtils plugin ((int)key.getSize(), key.getData());
    const CryptUtils runtime ((int)runtimeKey.getSize(), runtimeKey.getData());

    // The lengths lie on and beside the block limits, 15, 16, 17 and 31, 32, 33, where the padding
    // changes from one byte to a full block.
    for (const int n : { 1, 2, 15, 16, 17, 31, 32, 33, 255, 256, 4096 })
    {
        Bytes plain ((size_t)n);
        // Seeded with the length, so each run uses the same bytes and a failure can be repeated.
        juce::Random random (n);

        for (auto& b : plain)
            b = (juce::uint8)random.nextInt (256);

        const auto toRuntime = decrypt (runtime, encrypt (plugin, plain));
        EXPECT_TRUE (toRuntime.ok) << n;
        EXPECT_EQ (toRuntime.plain, plain) << n;

        const auto toPlugin = decrypt (plugin, encrypt (runtime, plain));
        EXPECT_TRUE (toPlugin.ok) << n;
        EXPECT_EQ (toPlugin.plain, plain) << n;
    }
}

TEST (CryptUtils, DecryptsWithTheIncomingKeysOnly)
{
    const auto key = makeConnectionKey (5);
    const CryptUtils plugin ((int)key.getSize(), key.getData());
    const auto plain = asBytes ("T25FcnJvcg=="); // 12 bytes

    // A message this object encrypted itself is refused: its MAC was made with the outgoing key.
    const auto own = decrypt (plugin, encrypt (plugin, plain));
    EXPECT_FALSE (own.ok);
    EXPECT_EQ (own.why, Refusal::macMismatch);

    // With both directions given the same keys, it is accepted.
    auto symmetric = key;
    // Copies the incoming parts over the outgoing ones: cipher key bytes 16-31 to 0-15, and on the
    // next line MAC key bytes 52-71 to 32-51. Both directions then use the same keys.
    symmetric.copyFrom (static_cast<const char*> (key.getData()) + 16, 0, 16);
    symmetric.copyFrom (static_cast<const char*> (key.getData()) + 52, 32, 20);
    const CryptUtils symmetricCrypt ((int)symmetric.getSize(), symmetric.getData());
    EXPECT_EQ (decrypt (symmetricCrypt, encrypt (symmetricCrypt, plain)).plain, plain);

    // Changing the outgoing parts of the receiver's key (bytes 0-15 and 32-51) changes nothing for decryption;
    // a changed incoming MAC key (52-71) fails the MAC, a changed incoming cipher key (16-31) garbles the plain bytes.
    auto padded = plain;
    // protectByHand() takes bytes that are already padded, so the 12 plain bytes get four bytes of
    // 4 to fill the block of 16.
    padded.insert (padded.end(), 4, (juce::uint8)4);
    const auto fromRuntime = protectByHand (key, padded);

    struct Case
    {
        int byteToChange;
        bool accepted;
    };

    // Tries the first and the last byte of each of the four key parts, so a part that is read from
    // a shifted position shows up too.
    for (const auto& c : { Case { 0, true }, Case { 15, true }, Case { 32, true }, Case { 51, true },
                           Case { 16, false }, Case { 31, false }, Case { 52, false }, Case { 71, false } })
    {
        auto changed = key;
        changed[c.byteToChange] = (char)(changed[c.byteToChange] ^ 0x01);
        const CryptUtils receiver ((int)changed.getSize(), changed.getData());
        const auto result = decrypt (receiver, fromRuntime);

        if (c.accepted)
        {
            EXPECT_TRUE (result.ok) << c.byteToChange;
            EXPECT_EQ (result.plain, plain) << c.byteToChange;
        }
        else
        {
            // A wrong cipher key garbles the block, and garbled bytes can by chance end in valid
            // padding. Either a refusal or different plain bytes is therefore accepted.
            EXPECT_TRUE (! result.ok || result.plain != plain) << c.byteToChange;
            // The MAC covers the ciphertext and is checked with its own key, so a wrong cipher key
            // still passes it; only a change from byte 52 on may give a MAC mismatch.
            EXPECT_EQ (result.why == Refusal::macMismatch, c.byteToChange >= 52) << c.byteToChange;
        }
    }
}

TEST (CryptUtils, RefusesAKeyOfAnyOtherSizeWithATraceLine)
{
    for (const int size : { 0, 1, 71, 73, 144 })
    {
        CapturedLog log;
        // Holds at least one byte so that size 0 also comes with a valid pointer; what the
        // constructor judges is the size passed beside it.
        const juce::MemoryBlock key ((size_t)juce::jmax (size, 1), true);
        const CryptUtils crypt (size, key.getData());
        EXPECT_FALSE (crypt.isActive()) << size;

        const auto lines = log.messages();
        ASSERT_EQ (lines.size(), 1) << size;
        EXPECT_TRUE (lines[0].startsWith ("CryptUtils: couldn't activate. Invalid key size =" + juce::String (size) +
                                          "\t(CryptUtils::CryptUtils:"))
            << lines[0];

        // Every operation on an inactive object fails.
        const Bytes plain (16, 'A');
        // 16 plain bytes here and 52 message bytes below are sizes an active object would not
        // refuse for their length, so the missing key is the only reason to fail.
        EXPECT_TRUE (encrypt (crypt, plain).empty());
        const auto result = decrypt (crypt, Bytes (52, 0));
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.why, Refusal::inactive);
    }

    // A key text that decodes to 71 or 73 bytes.
    for (const auto& text : { juce::String::repeatedString ("ab ", 71), juce::String::repeatedString ("ab ", 73) })
    {
        juce::MemoryBlock key;
        // Characters that are not hex digits are skipped, so each "ab " gives one byte and the
        // text becomes 71 or 73 bytes.
        key.loadFromHexString (text);
        EXPECT_FALSE (CryptUtils ((int)key.getSize(), key.getData()).isActive()) << key.getSize();
    }
}

TEST (CryptUtils, EncryptRefusesNothingToProtect)
{
    const auto key = makeConnectionKey();
    const CryptUtils crypt ((int)key.getSize(), key.getData());
    juce::uint8 plain[1] = { 'A' }, out[64];
    int length = -1;
    EXPECT_FALSE (crypt.encryptData (plain, 0, out, length));
    EXPECT_FALSE (crypt.encryptData (plain, -1, out, length));
    // A refused call leaves the caller's length as it was.
    EXPECT_EQ (length, -1);
}

TEST (CryptUtils, AppliesTheRefusalRulesInOrder)
{
    const auto key = makeConnectionKey (11);
    const CryptUtils plugin ((int)key.getSize(), key.getData());
    // Adds a correct MAC made with the plug-in's incoming key, so that a message gets past the MAC
    // check and meets the rules behind it.
    auto withMac = [&key] (Bytes cipher) { return withMacByHand (key, std::move (cipher)); };

    auto padded = [] (Bytes plain, std::initializer_list<int> tail)
    {
        for (auto b : tail)
            plain.push_back ((juce::uint8)b);

        return plain;
    };

    // Builds pads longer than a block whose total still fills whole blocks: 15 + 17 = 32 bytes and
    // 1 + 255 = 256 bytes. The ciphertext length is then valid and cannot be the reason for the
    // refusal.
    auto repeated = [] (Bytes plain, int value, int count)
    {
        plain.insert (plain.end(), (size_t)count, (juce::uint8)value);
        return plain;
    };

    // Two more bytes complete a block of 16, so the cases below can choose the last two bytes
    // freely.
    const Bytes fourteen (14, 'x');

    struct Case
    {
        const char* name;
        Bytes message;
        Refusal why;
        bool macErrorLogged;
    };

    // The cases follow the order of the checks: empty, too short, MAC, ciphertext length, padding,
    // nothing left after the padding. Two 20-byte messages show that the MAC comes before the
    // length: with the right MAC the ciphertext length is refused, with another one the MAC is.
    const Case cases[] = {
        { "empty", {}, Refusal::empty, false },
        { "19 bytes, no MAC check", Bytes (19, 0), Refusal::tooShort, false },
        { "20 bytes with the MAC of the empty ciphertext", withMac ({}), Refusal::cipherLength, false },
        { "20 bytes with another MAC", Bytes (20, 0x5a), Refusal::macMismatch, true },
        { "15-byte ciphertext with its MAC", withMac (Bytes (15, 1)), Refusal::cipherLength, false },
        { "33-byte ciphertext with its MAC", withMac (Bytes (33, 1)), Refusal::cipherLength, false },
        { "33-byte ciphertext with a wrong MAC", padded (Bytes (33, 1), { 0 }), Refusal::macMismatch, true },
        { "pad byte 0", protectByHand (key, padded (fourteen, { 1, 0 })), Refusal::padding, false },
        // A pad value beyond a block: first where the bytes before it are not padding either, then where
        // every byte it covers holds it, so that only the range refuses it.
        { "pad byte 17 over plain bytes", protectByHand (key, padded (fourteen, { 17, 17 })), Refusal::padding, false },
        { "pad byte 255 over plain bytes", protectByHand (key, padded (fourteen, { 255, 255 })), Refusal::padding,
          false },
        { "pad value 17, seventeen bytes of 17", protectByHand (key, repeated (Bytes (15, 'x'), 17, 17)),
          Refusal::padding, false },
        { "pad value 255, 255 bytes of 255", protectByHand (key, repeated (Bytes (1, 'x'), 255, 255)), Refusal::padding,
          false },
        { "pad bytes that differ", protectByHand (key, padded (fourteen, { 2, 3 })), Refusal::padding, false },
        { "only the farthest pad byte differs", protectByHand (key, padded (Bytes (13, 'x'), { 2, 3, 3 })),
          Refusal::padding, false },
        { "only the farthest of 16 pad bytes differs",
          protectByHand (key,
                         padded (Bytes (16, 'y'), { 15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16 })),
          Refusal::padding, false },
        { "pad 16 but the block before it is not padding", protectByHand (key, padded (Bytes (15, 'x'), { 16 })),
          Refusal::padding, false },
        { "only padding", protectByHand (key, Bytes (16, 16)), Refusal::emptyPlain, false },
        { "two blocks, the second only padding",
          protectByHand (key,
                         padded (Bytes (16, 'y'), { 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16 })),
          Refusal::none, false },
        { "pad 2", protectByHand (key, padded (fourteen, { 2, 2 })), Refusal::none, false },
    };

    for (const auto& c : cases)
    {
        CapturedLog log;
        const auto result = decrypt (plugin, c.message);
        EXPECT_EQ (result.ok, c.why == Refusal::none) << c.name;
        EXPECT_EQ (result.why, c.why) << c.name << ": " << CryptUtils::describeRefusal (result.why);

        const auto lines = log.messages();
        // Only a MAC mismatch writes a line; the other refusals are told to the caller through the
        // reason alone.
        EXPECT_EQ (lines.size(), c.macErrorLogged ? 1 : 0) << c.name;

        if (c.macErrorLogged && lines.size() == 1)
        {
            EXPECT_TRUE (isMacErrorLine (lines[0])) << lines[0];
        }
    }
}

TEST (CryptUtils, RefusesAnyFlippedBitWithMacError)
{
    const auto key = makeConnectionKey (13);
    const auto runtimeKey = CryptUtils::keyForRuntimeSide (key);
    const CryptUtils plugin ((int)key.getSize(), key.getData());
    const CryptUtils runtime ((int)runtimeKey.getSize(), runtimeKey.getData());

    const auto plain = asBytes ("RGVhY3RpdmF0ZQA=");
    const auto message = encrypt (runtime, plain);
    // 16 plain bytes, a full pad block of 16 and the 20-byte MAC.
    ASSERT_EQ (message.size(), 52u);

    CapturedLog log;

    for (size_t bit = 0; bit < message.size() * 8; ++bit)
    {
        auto altered = message;
        // Flips one bit at a time, in the ciphertext as well as in the MAC: bit 10 is bit 2 of
        // byte 1. Starting from a fresh copy keeps the changes from adding up.
        altered[bit / 8] ^= (juce::uint8) (1u << (bit % 8));
        const auto result = decrypt (plugin, altered);
        EXPECT_FALSE (result.ok) << "bit " << bit;
        EXPECT_EQ (result.why, Refusal::macMismatch) << "bit " << bit;
    }

    const auto lines = log.messages();
    // One line for each of the 52 * 8 = 416 altered messages, so repeated errors are not merged or
    // held back.
    EXPECT_EQ (lines.size(), (int)message.size() * 8);

    for (const auto& line : lines)
        EXPECT_TRUE (isMacErrorLine (line)) << line;

    // A refused message leaves nothing behind: the original is still accepted afterwards.
    const auto result = decrypt (plugin, message);
    EXPECT_TRUE (result.ok);
    EXPECT_EQ (result.plain, plain);
}

TEST (CryptUtils, KeyForRuntimeSideSwapsTheDirections)
{
    const auto key = makeConnectionKey (17);
    const auto runtimeKey = CryptUtils::keyForRuntimeSide (key);
    ASSERT_EQ (runtimeKey.getSize(), key.getSize());

    EXPECT_EQ (slice (runtimeKey, 0, 16), slice (key, 16, 16));
    EXPECT_EQ (slice (runtimeKey, 16, 16), slice (key, 0, 16));
    EXPECT_EQ (slice (runtimeKey, 32, 20), slice (key, 52, 20));
    EXPECT_EQ (slice (runtimeKey, 52, 20), slice (key, 32, 20));
    // Swapping twice gives the first key back, so the same function also leads from the runtime's
    // side to the plug-in's.
    EXPECT_EQ (CryptUtils::keyForRuntimeSide (runtimeKey), key);

    const juce::MemoryBlock shortKey (71, true);
    // A key of the wrong size comes back unchanged, with nothing swapped or read beyond its end.
    EXPECT_EQ (CryptUtils::keyForRuntimeSide (shortKey), shortKey);
}

TEST (CryptUtils, EncryptsAndDecryptsAtTheSameTimeOnTwoThreads)
{
    const auto key = makeConnectionKey (19);
    const auto runtimeKey = CryptUtils::keyForRuntimeSide (key);
    const CryptUtils plugin ((int)key.getSize(), key.getData());
    const CryptUtils runtime ((int)runtimeKey.getSize(), runtimeKey.getData());

    const auto plain = asBytes (juce::String::repeatedString ("QUJD", 100));
    const auto incoming = encrypt (runtime, plain);
    // Worked out before the threads start. A fixed expected message is possible because equal
    // plain bytes always give equal protected bytes.
    const auto expectedOutgoing = encrypt (plugin, plain);

    // Counted by both threads, hence atomic; the result is checked once, after both have been
    // joined.
    std::atomic<int> failures { 0 };

    // Both threads use the same plug-in object, one to encrypt and one to decrypt, so working data
    // shared between the two directions would show as wrong bytes.
    std::thread sender (
        [&]
        {
            for (int i = 0; i < 2000; ++i)
                if (encrypt (plugin, plain) != expectedOutgoing)
                    ++failures;
        });

    std::thread receiver (
        [&]
        {
            for (int i = 0; i < 2000; ++i)
                if (decrypt (plugin, incoming).plain != plain)
                    ++failures;
        });

    sender.join();
    receiver.join();
    EXPECT_EQ (failures.load(), 0);
}
