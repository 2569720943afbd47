#pragma once

#include <juce_core/juce_core.h>

/*  The byte form of a message text, the plain bytes that CryptUtils protects:
    the text's UTF-16 code units as little-endian byte pairs (no byte-order mark, no terminator),
    encoded as standard Base64 (A-Z a-z 0-9 + /, "=" padding to a group of four, no line breaks),
    one ASCII byte per Base64 character. So n code units become 4 * ceil (2n / 3) bytes.

    Decoding is lenient, the reverse of the three steps:
      1. the bytes are 8-bit text up to the first zero byte;
      2. Base64 is read four characters at a time up to the first "=" or the end; a character outside the
         alphabet counts as 0; a final group of two or three characters yields one or two bytes, a single
         leftover character nothing;
      3. the bytes are little-endian UTF-16 code units up to the first zero unit or the end (an odd last
         byte is ignored).

    Unpaired surrogates: a high surrogate not followed by a low one, or a low surrogate not preceded by a
    high one, becomes U+FFFD in both directions, so a decoded text is always well-formed and every text
    that holds none survives encode/decode unchanged. Encoding also writes U+FFFD for any character that
    is no Unicode scalar value (surrogate code points or values above U+10FFFF that malformed UTF-8 in a
    juce::String can yield).
*/

/** The plain bytes of a message text (empty text -> no bytes). */
juce::MemoryBlock encodeMessageBytes (const juce::String& text);

/** The message text of plain bytes, read leniently as described above (no bytes -> empty text). */
juce::String decodeMessageBytes (const void* data, size_t size);
