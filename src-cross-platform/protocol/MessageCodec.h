#pragma once

#include "protocol/CryptUtils.h"
#include "protocol/MessageFrame.h"

/** A message text's whole way to the wire and back over one CryptUtils:
    text -> byte form (UTF-16LE, Base64) -> protected payload -> frame, and the reverse.

    The codec only reads its CryptUtils, which must outlive it. Which direction it serves follows
    from the key the CryptUtils was built with (CryptUtils::keyForRuntimeSide).
*/
class MessageCodec
{
public:
    /** Why readFrame() refused a frame, in the order in which the checks run. */
    enum class FrameRefusal
    {
        none,
        truncatedHeader, // fewer than 8 bytes
        badMagicNumber,  // the first 4 bytes are not 2C 9E B4 F2
        badLength,       // the announced length is 0 or at least 10,485,760
        lengthMismatch,  // the announced length differs from the payload bytes given
        inactive,        // the CryptUtils has no valid key
        tooShort,        // payload shorter than the 20-byte MAC
        macMismatch,     // MAC differs ("MAC error" is logged)
        cipherLength,    // ciphertext length 0 or not a multiple of 16
        padding,         // bad pad bytes
        emptyPlain       // nothing but padding
    };

    explicit MessageCodec (const CryptUtils& cryptUtils) noexcept;

    /** The protected payload of a text; empty when the text is empty or protection fails. */
    juce::MemoryBlock protect (const juce::String& text) const;

    /** The text of a protected payload; false (and why, when given) if the payload is refused. */
    bool unprotect (const void* payload, size_t size, juce::String& text, CryptUtils::Refusal* why = nullptr) const;

    /** The whole frame (header and protected payload) of a text; empty on failure. */
    juce::MemoryBlock makeFrame (const juce::String& text) const;

    /** The text of exactly one whole frame; false (and why, when given) if the frame is refused. */
    bool readFrame (const void* frame, size_t size, juce::String& text, FrameRefusal* why = nullptr) const;

    static FrameRefusal frameRefusalFor (CryptUtils::Refusal why) noexcept;
    static FrameRefusal frameRefusalFor (MessageFrame::HeaderStatus status) noexcept;

    /** A short English description of a refusal, for diagnostics. */
    static juce::String describeRefusal (FrameRefusal why);

private:
    const CryptUtils& cryptUtils;

    JUCE_DECLARE_NON_COPYABLE (MessageCodec)
};
