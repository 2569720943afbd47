#pragma once

#include "diagnostics/LoggerRegistry.h"
#include "protocol/CryptUtils.h"
#include "protocol/MessageCipher.h"
#include "protocol/MessageMac.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

/** Bytes from hex text ("00 1f..."); separators are skipped. */
inline std::vector<juce::uint8> bytesFromHex (const juce::String& hex)
{
    juce::MemoryBlock block;
    block.loadFromHexString (hex);
    auto* data = static_cast<const juce::uint8*> (block.getData());
    return { data, data + block.getSize() };
}

inline std::string hexOf (const juce::uint8* data, size_t size)
{
    return juce::String::toHexString (data, (int)size, 0).toStdString();
}

inline std::string hexOf (const std::vector<juce::uint8>& bytes)
{
    return hexOf (bytes.data(), bytes.size());
}

inline std::string hexOf (const juce::MemoryBlock& block)
{
    return hexOf (static_cast<const juce::uint8*> (block.getData()), block.getSize());
}

/** A 72-byte connection key whose four parts all differ: byte i is (seed + 7 i) mod 256. */
inline juce::MemoryBlock makeConnectionKey (int seed = 1)
{
    juce::MemoryBlock key ((size_t)CryptUtils::keySize);

    for (int i = 0; i < CryptUtils::keySize; ++i)
        key[i] = (char)(juce::uint8) (seed + 7 * i);

    return key;
}

// The wire protocol's fixed initial vector, written out here on purpose: a change to it must fail a test.
inline std::vector<juce::uint8> wireInitialVector()
{
    return bytesFromHex ("48616c63797261205250432049562031"); // "Halcyra RPC IV 1"
}

inline std::vector<juce::uint8> slice (const juce::MemoryBlock& key, int offset, int size)
{
    auto* data = static_cast<const juce::uint8*> (key.getData());
    return { data + offset, data + offset + size };
}

/** A runtime -> plug-in message built by hand from the key layout (cipher key at 16, MAC key at 52),
    so that tests can make messages whose padding or length CryptUtils itself would never produce. */
inline std::vector<juce::uint8> protectByHand (const juce::MemoryBlock& key,
                                               const std::vector<juce::uint8>& paddedPlain)
{
    const auto cipherKey = slice (key, 16, 16);
    const auto macKey = slice (key, 52, 20);
    const MessageCipher aes (cipherKey.data(), MessageCipher::Direction::encryption);

    std::vector<juce::uint8> out (paddedPlain.size() + 20);
    EXPECT_TRUE (aes.process (wireInitialVector().data(), paddedPlain.data(), paddedPlain.size(), out.data()));
    EXPECT_TRUE (MessageMac::computeWithKey (macKey.data(), macKey.size(), out.data(), paddedPlain.size(),
                                             out.data() + paddedPlain.size()));
    return out;
}

/** Bytes with a valid runtime -> plug-in MAC appended (MAC key at 52), whatever their length. */
inline std::vector<juce::uint8> withMacByHand (const juce::MemoryBlock& key, std::vector<juce::uint8> cipher)
{
    const auto macKey = slice (key, 52, 20);
    juce::uint8 mac[20];
    EXPECT_TRUE (MessageMac::computeWithKey (macKey.data(), macKey.size(), cipher.data(), cipher.size(), mac));
    cipher.insert (cipher.end(), mac, mac + 20);
    return cipher;
}

/** A capturing logger registered in a fresh registry for one test. */
class CapturedLog
{
public:
    CapturedLog()
    {
        LoggerRegistry::deleteInstance();
        capture.attach ("crypto-test-capture");
    }

    ~CapturedLog()
    {
        LoggerRegistry::deleteInstance();
    }

    /** Messages (the text after "LEVEL: ", suffix included) of the lines whose level name is given. */
    juce::StringArray messages (const juce::String& level = "TRACE") const
    {
        return capture.messagesWithSuffix (level);
    }

    void clear()
    {
        capture.clear();
    }

private:
    LogCapture capture;

    JUCE_DECLARE_NON_COPYABLE (CapturedLog)
};
