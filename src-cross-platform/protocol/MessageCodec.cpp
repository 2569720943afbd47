/*
 * Carries a message text to its wire form and back over a CryptUtils it only refers to. Outgoing
 * text is turned into bytes, encrypted and then given a header; an incoming frame has its header
 * and length checked before anything is decrypted, and the plain bytes are decoded last. Failure
 * shows as an empty block on the way out, and as false with an optional reason on the way in. The
 * refusals of the header check and of the decryption are mapped into one enum, so a caller of
 * readFrame() handles a single set of reasons.
 */
#include "protocol/MessageCodec.h"
#include "protocol/MessageBytes.h"
#include "protocol/SecureWipe.h"

MessageCodec::MessageCodec (const CryptUtils& c) noexcept
    : cryptUtils (c)
{
}

juce::MemoryBlock MessageCodec::protect (const juce::String& text) const
{
    auto plain = encodeMessageBytes (text);

    // An empty text ends here, so it never becomes a payload. The upper bound keeps n plus the
    // overhead within int, the type in which encryptData takes and returns lengths.
    if (plain.getSize() == 0 ||
        plain.getSize() > (size_t)(std::numeric_limits<int>::max() - CryptUtils::maximumOverhead))
        return {};

    const auto n = (int)plain.getSize();
    // Sized for the largest possible result; encryptData reports the bytes really used in length,
    // and the block is cut to that below.
    juce::MemoryBlock payload ((size_t)n + (size_t)CryptUtils::maximumOverhead);
    int length = 0;

    const auto ok = cryptUtils.encryptData (static_cast<const juce::uint8*> (plain.getData()), n,
                                            static_cast<juce::uint8*> (payload.getData()), length);
    // Wiped before ok is looked at, so the plain bytes are cleared whether or not encryption
    // succeeded.
    secureWipe (plain.getData(), plain.getSize());

    if (! ok)
        return {};

    payload.setSize ((size_t)length);
    return payload;
}

bool MessageCodec::unprotect (const void* payload, size_t size, juce::String& text, CryptUtils::Refusal* why) const
{
    // The size is narrowed to int for decryptData below, so a larger one is refused first, under
    // the reason for a bad ciphertext length.
    if (size > (size_t)std::numeric_limits<int>::max())
    {
        if (why != nullptr)
            *why = CryptUtils::Refusal::cipherLength;

        return false;
    }

    // At least one byte is allocated, so a size of 0 still gives decryptData a real buffer and
    // leaves the refusal to it.
    juce::HeapBlock<juce::uint8> plain (juce::jmax ((size_t)1, size), true);
    int length = 0;

    // On refusal text keeps its former value, since it is assigned only after decryption has
    // succeeded.
    if (! cryptUtils.decryptData (static_cast<const juce::uint8*> (payload), (int)size, plain.get(), length, why))
        return false;

    text = decodeMessageBytes (plain.get(), (size_t)length);
    // Clears the whole buffer and not just the length bytes that were decoded.
    secureWipe (plain.get(), size);
    return true;
}

juce::MemoryBlock MessageCodec::makeFrame (const juce::String& text) const
{
    const auto payload = protect (text);
    // A failed protect() gives size 0, for which MessageFrame::makeFrame returns an empty block,
    // so failure needs no check here.
    return MessageFrame::makeFrame (payload.getData(), payload.getSize());
}

bool MessageCodec::readFrame (const void* frame, size_t size, juce::String& text, FrameRefusal* why) const
{
    auto refuse = [why] (FrameRefusal reason)
    {
        if (why != nullptr)
            *why = reason;

        return false;
    };

    // Must come first: checkHeader reads 8 bytes unconditionally, and the subtraction of
    // headerSize below would wrap around for a smaller size.
    if (frame == nullptr || size < (size_t)MessageFrame::headerSize)
        return refuse (FrameRefusal::truncatedHeader);

    juce::uint32 payloadLength = 0;
    const auto status = MessageFrame::checkHeader (frame, payloadLength);

    if (status != MessageFrame::HeaderStatus::valid)
        return refuse (frameRefusalFor (status));

    // Exactly one frame is accepted: 40 bytes must announce a payload of 32, so both a cut-off
    // frame and one with bytes after it are refused.
    if ((size_t)payloadLength != size - (size_t)MessageFrame::headerSize)
        return refuse (FrameRefusal::lengthMismatch);

    auto refusal = CryptUtils::Refusal::none;

    if (! unprotect (static_cast<const juce::uint8*> (frame) + MessageFrame::headerSize, payloadLength, text, &refusal))
        return refuse (frameRefusalFor (refusal));

    if (why != nullptr)
        *why = FrameRefusal::none;

    return true;
}

MessageCodec::FrameRefusal MessageCodec::frameRefusalFor (CryptUtils::Refusal why) noexcept
{
    switch (why)
    {
        case CryptUtils::Refusal::none:
            return FrameRefusal::none;
        case CryptUtils::Refusal::inactive:
            return FrameRefusal::inactive;
        case CryptUtils::Refusal::empty:
            return FrameRefusal::badLength; // a frame cannot carry an empty payload
        case CryptUtils::Refusal::tooShort:
            return FrameRefusal::tooShort;
        case CryptUtils::Refusal::macMismatch:
            return FrameRefusal::macMismatch;
        case CryptUtils::Refusal::cipherLength:
            return FrameRefusal::cipherLength;
        case CryptUtils::Refusal::padding:
            return FrameRefusal::padding;
        case CryptUtils::Refusal::emptyPlain:
            return FrameRefusal::emptyPlain;
    }

    // Reached only by a value outside the enumerators; with no default label above, a compiler can
    // warn when a new one is left out.
    return FrameRefusal::padding;
}

MessageCodec::FrameRefusal MessageCodec::frameRefusalFor (MessageFrame::HeaderStatus status) noexcept
{
    switch (status)
    {
        case MessageFrame::HeaderStatus::valid:
            return FrameRefusal::none;
        case MessageFrame::HeaderStatus::badMagicNumber:
            return FrameRefusal::badMagicNumber;
        case MessageFrame::HeaderStatus::badLength:
            return FrameRefusal::badLength;
    }

    return FrameRefusal::badLength;
}

// Payload refusals take their wording from CryptUtils, so both layers describe them alike. The
// header texts spell out their numbers and must be changed together with the constants in
// MessageFrame.
juce::String MessageCodec::describeRefusal (FrameRefusal why)
{
    switch (why)
    {
        case FrameRefusal::none:
            return "accepted";
        case FrameRefusal::truncatedHeader:
            return "the frame is shorter than its 8-byte header";
        case FrameRefusal::badMagicNumber:
            return "bad magic number: a frame starts with 2c 9e b4 f2 (0xF2B49E2C, little-endian)";
        case FrameRefusal::badLength:
            return "bad length: the header announces 0 bytes or at least 10,485,760 bytes";
        case FrameRefusal::lengthMismatch:
            return "length mismatch: the header announces a payload length other than the bytes that follow it";
        case FrameRefusal::inactive:
            return CryptUtils::describeRefusal (CryptUtils::Refusal::inactive);
        case FrameRefusal::tooShort:
            return CryptUtils::describeRefusal (CryptUtils::Refusal::tooShort);
        case FrameRefusal::macMismatch:
            return CryptUtils::describeRefusal (CryptUtils::Refusal::macMismatch);
        case FrameRefusal::cipherLength:
            return CryptUtils::describeRefusal (CryptUtils::Refusal::cipherLength);
        case FrameRefusal::padding:
            return CryptUtils::describeRefusal (CryptUtils::Refusal::padding);
        case FrameRefusal::emptyPlain:
            return CryptUtils::describeRefusal (CryptUtils::Refusal::emptyPlain);
    }

    return "unknown refusal";
}
