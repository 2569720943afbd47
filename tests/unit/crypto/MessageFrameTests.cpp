// The frame header: magic number and length rules, and the bytes written.

#include "protocol/MessageFrame.h"
#include "unit/crypto/CryptoTestSupport.h"

namespace
{
// Builds the header by shifting, not with writeHeader, so checkHeader is tested independently of
// the writer. The lowest byte goes first: a length of 36 becomes 24 00 00 00 in bytes 4 to 7.
std::vector<juce::uint8> header (juce::uint32 magic, juce::uint32 length)
{
    std::vector<juce::uint8> bytes (8);

    for (int i = 0; i < 4; ++i)
    {
        bytes[(size_t)i] = (juce::uint8) (magic >> (8 * i));
        bytes[(size_t)i + 4] = (juce::uint8) (length >> (8 * i));
    }

    return bytes;
}
} // namespace

TEST (MessageFrame, WritesMagicAndLengthLittleEndian)
{
    juce::uint8 bytes[MessageFrame::headerSize];
    MessageFrame::writeHeader (bytes, 0x00010203u);
    // The four length bytes all differ, so any wrong byte order shows.
    EXPECT_EQ (hexOf (bytes, sizeof (bytes)), "2c9eb4f203020100");
}

TEST (MessageFrame, AcceptsOnlyTheMagicNumberAndLengthsFrom1To10485759)
{
    struct Case
    {
        juce::uint32 magic, length;
        MessageFrame::HeaderStatus expected;
    };

    using Status = MessageFrame::HeaderStatus;
    // The last valid length and the first refused one are neighbours. 0xFFFFFFFF would be -1 if
    // read as signed and slip under an upper limit.
    const Case cases[] = {
        { 0xF2B49E2Cu, 1, Status::valid },
        { 0xF2B49E2Cu, 36, Status::valid },
        { 0xF2B49E2Cu, 10485759, Status::valid },
        { 0xF2B49E2Cu, 0, Status::badLength },
        { 0xF2B49E2Cu, 10485760, Status::badLength },
        { 0xF2B49E2Cu, 0xFFFFFFFFu, Status::badLength },
        { 0x2C9EB4F2u, 36, Status::badMagicNumber }, // the magic number written big-endian
        { 0, 0, Status::badMagicNumber },            // the magic number is checked first
    };

    for (const auto& c : cases)
    {
        juce::uint32 length = 0;
        EXPECT_EQ (MessageFrame::checkHeader (header (c.magic, c.length).data(), length), c.expected)
            << std::hex << c.magic << " " << std::dec << c.length;
        // The length is reported even for a refused header.
        EXPECT_EQ (length, c.length);
    }

    for (int bit = 0; bit < 32; ++bit)
    {
        juce::uint32 length = 0;
        // The length 36 is valid, so only the flipped bit can cause the refusal.
        EXPECT_EQ (MessageFrame::checkHeader (header (0xF2B49E2Cu ^ (1u << bit), 36).data(), length),
                   Status::badMagicNumber)
            << "bit " << bit;
    }
}

TEST (MessageFrame, MakesHeaderAndPayloadInOneBlock)
{
    const auto payload = bytesFromHex ("00 11 22 33 44");
    const auto frame = MessageFrame::makeFrame (payload.data(), payload.size());
    EXPECT_EQ (hexOf (frame), "2c9eb4f2050000000011223344");

    juce::uint32 length = 0;
    EXPECT_EQ (MessageFrame::checkHeader (frame.getData(), length), MessageFrame::HeaderStatus::valid);
    EXPECT_EQ (length, 5u);

    // No frame for what no reader would accept.
    EXPECT_EQ (MessageFrame::makeFrame (payload.data(), 0).getSize(), 0u);
    // The payload really has five bytes, so makeFrame must refuse the size before copying
    // anything.
    EXPECT_EQ (MessageFrame::makeFrame (payload.data(), (size_t)MessageFrame::maximumPayloadSize + 1).getSize(), 0u);

    // The largest allowed payload still gets its full 8-byte header: the limit applies to the
    // payload, not the frame.
    const juce::MemoryBlock largest ((size_t)MessageFrame::maximumPayloadSize, true);
    EXPECT_EQ (MessageFrame::makeFrame (largest.getData(), largest.getSize()).getSize(),
               (size_t)MessageFrame::maximumPayloadSize + 8);
}
