#pragma once

#include "protocol/MessageMac.h"
#include "protocol/MessageCodec.h"

/** Builds deliberately broken frames for fault injection, each one refused by the receiving end for
    exactly one reason:

    - magic:   the header's magic number has one bit flipped;
    - length:  the header announces 10,485,760 bytes, the first length a reader refuses;
    - mac:     the last MAC byte has one bit flipped;
    - padding: the MAC is valid, but the decrypted last block ends in a byte that is no pad value.

    A reader drops a bad header and goes on with the next 8 bytes; so that it is in step again for the
    next frame, the payload behind a bad header is filled up with zero bytes to a multiple of 8.
*/
class FrameCorruption
{
public:
    enum class Mode
    {
        none,
        magic,
        length,
        mac,
        padding
    };

    /** runtimeSideKey is the 72-byte key as the runtime uses it (CryptUtils::keyForRuntimeSide), of which
        the outgoing MAC key is needed to sign the padding case. */
    FrameCorruption (const CryptUtils& runtimeCrypt, const juce::MemoryBlock& runtimeSideKey);

    /** The broken frame of a text; empty if the text cannot be protected or mode is none. */
    juce::MemoryBlock makeCorruptedFrame (const juce::String& text, Mode mode) const;

    /** "magic", "length", "mac", "padding" (and "none") to a mode; false for anything else. */
    static bool parseMode (const juce::String& name, Mode& mode);

    static juce::String modeName (Mode mode);

private:
    juce::MemoryBlock withBadHeader (const juce::MemoryBlock& payload, juce::uint32 magic, juce::uint32 length) const;
    juce::MemoryBlock withBadPadding (const juce::String& text) const;

    const CryptUtils& crypt;
    const MessageCodec codec;
    MessageMac outgoingMac;

    JUCE_DECLARE_NON_COPYABLE (FrameCorruption)
};
