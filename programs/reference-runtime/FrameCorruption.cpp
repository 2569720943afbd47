/*
 * Turns a text into a frame with one chosen defect. The magic and length cases protect the text
 * normally and put a false header before it, the MAC case alters a finished frame, and the padding
 * case encrypts and signs by hand because the codec would pad correctly. An empty block stands for
 * failure in all of them. The CryptUtils object is held by reference and must outlive this one.
 */
#include "FrameCorruption.h"
#include "protocol/MessageBytes.h"

namespace
{
// Offset of the runtime's outgoing MAC key in the key as the runtime uses it.
constexpr int outgoingMacKeyOffset = 32;
constexpr int macKeySize = 20;

// The result points into the given key, so it is valid only as long as that block. The MAC key
// covers bytes 32 to 51. A block of another size is not read at all; the static array then
// supplies the 20 bytes the caller expects.
const juce::uint8* outgoingMacKey (const juce::MemoryBlock& key)
{
    static const juce::uint8 none[macKeySize] = {};

    if (key.getSize() != (size_t)CryptUtils::keySize)
        return none;

    return static_cast<const juce::uint8*> (key.getData()) + outgoingMacKeyOffset;
}

// Written byte by byte, so the result doesn't depend on the machine's byte order: 0x01020304 is
// stored as 04 03 02 01.
void writeLittleEndian (juce::uint8* p, juce::uint32 value) noexcept
{
    for (int i = 0; i < 4; ++i)
        p[i] = (juce::uint8) (value >> (8 * i));
}
} // namespace

FrameCorruption::FrameCorruption (const CryptUtils& runtimeCrypt, const juce::MemoryBlock& runtimeSideKey)
    : crypt (runtimeCrypt)
    , codec (runtimeCrypt)
    , outgoingMac (outgoingMacKey (runtimeSideKey), macKeySize)
{
}

juce::MemoryBlock FrameCorruption::makeCorruptedFrame (const juce::String& text, Mode mode) const
{
    switch (mode)
    {
        case Mode::none:
            return {};

        case Mode::magic:
        {
            const auto payload = codec.protect (text);
            // XOR with 1 changes the lowest bit only, so the number always differs from the real
            // one. The length stays true.
            return payload.isEmpty()
                       ? juce::MemoryBlock()
                       : withBadHeader (payload, MessageFrame::magicNumber ^ 1u, (juce::uint32)payload.getSize());
        }

        case Mode::length:
        {
            const auto payload = codec.protect (text);
            return payload.isEmpty()
                       ? juce::MemoryBlock()
                       : withBadHeader (payload, MessageFrame::magicNumber, MessageFrame::maximumPayloadSize + 1);
        }

        case Mode::mac:
        {
            auto frame = codec.makeFrame (text);

            // The MAC ends the payload and the payload ends the frame, so the last byte belongs to
            // the MAC. The check for an empty frame keeps the index from wrapping below zero.
            if (! frame.isEmpty())
                frame[frame.getSize() - 1] ^= 1;

            return frame;
        }

        case Mode::padding:
            return withBadPadding (text);
    }

    return {};
}

juce::MemoryBlock FrameCorruption::withBadHeader (const juce::MemoryBlock& payload, juce::uint32 magic,
                                                  juce::uint32 length) const
{
    const auto size = (size_t)MessageFrame::headerSize + payload.getSize();
    // Rounds up to a multiple of 8: 61 bytes give 68 / 8 = 8 blocks, so 64 bytes, while 64 stays
    // 64. The block starts zeroed, which supplies the filler.
    juce::MemoryBlock frame ((size + 7) / 8 * 8, true);
    auto* bytes = static_cast<juce::uint8*> (frame.getData());
    writeLittleEndian (bytes, magic);
    writeLittleEndian (bytes + 4, length);
    std::memcpy (bytes + MessageFrame::headerSize, payload.getData(), payload.getSize());
    return frame;
}

juce::MemoryBlock FrameCorruption::withBadPadding (const juce::String& text) const
{
    // CBC encryption of whole blocks is prefix-stable: encrypting the plain bytes cut to whole blocks
    // gives their blocks followed by one pad block. Dropping the pad block and signing what is left
    // yields a message whose MAC checks out and whose last plain byte is a Base64 character (at least
    // 43), which is no pad value.
    auto plain = encodeMessageBytes (text);
    const auto blockSize = (size_t)CryptUtils::blockSize;

    // A shorter text would be cut to no blocks at all. It is filled up to one block with 'A',
    // itself a Base64 character, so the last byte is still no pad value.
    if (plain.getSize() < blockSize)
    {
        const auto oldSize = plain.getSize();
        plain.setSize (blockSize);
        std::memset (static_cast<juce::uint8*> (plain.getData()) + oldSize, 'A', blockSize - oldSize);
    }

    const auto wholeBlocks = (int)(plain.getSize() / blockSize * blockSize);
    juce::HeapBlock<juce::uint8> out ((size_t)wholeBlocks + (size_t)CryptUtils::maximumOverhead, true);
    int outLength = 0;
    if (! crypt.encryptData (static_cast<const juce::uint8*> (plain.getData()), wholeBlocks, out.get(), outLength))
        return {};

    juce::MemoryBlock payload ((size_t)wholeBlocks + (size_t)CryptUtils::macSize);
    auto* bytes = static_cast<juce::uint8*> (payload.getData());
    std::memcpy (bytes, out.get(), (size_t)wholeBlocks);
    // The MAC covers the encrypted blocks, not the plain bytes, and is written directly behind
    // them.
    if (! outgoingMac.compute (bytes, (size_t)wholeBlocks, bytes + wholeBlocks))
        return {};

    return MessageFrame::makeFrame (payload.getData(), payload.getSize());
}

bool FrameCorruption::parseMode (const juce::String& name, Mode& mode)
{
    // Compares against modeName(), so each spelling exists once. A new mode has to be added to
    // this list as well as to modeName(). On failure mode keeps its old value.
    for (auto candidate : { Mode::none, Mode::magic, Mode::length, Mode::mac, Mode::padding })
    {
        if (name == modeName (candidate))
        {
            mode = candidate;
            return true;
        }
    }

    return false;
}

juce::String FrameCorruption::modeName (Mode mode)
{
    switch (mode)
    {
        case Mode::none:
            return "none";
        case Mode::magic:
            return "magic";
        case Mode::length:
            return "length";
        case Mode::mac:
            return "mac";
        case Mode::padding:
            return "padding";
    }

    return "none";
}
