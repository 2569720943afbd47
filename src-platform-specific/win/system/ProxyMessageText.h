#pragma once

#include "protocol/MessageFrame.h"

#include <juce_core/juce_core.h>

#include <windows.h>

#include <oleauto.h>

/*  The text form of a message on the proxy's COM calls: each byte as two upper-case hexadecimal
    digits, most significant first, nothing between bytes; an empty message is an empty BSTR. The
    plug-in and the proxy executable both use these functions, so both ends read and write the same
    form.
*/
namespace ProxyMessageText
{
/** The longest text that can stand for one message: two digits for each byte of the largest frame. */
constexpr size_t maximumDigits = 2 * (size_t)MessageFrame::maximumPayloadSize;

/** The bytes as hexadecimal digits ("000AFF" for 00 0A FF). */
juce::String toHex (const void* bytes, size_t size);

/** The same text as a new BSTR, or nullptr when the system has no memory for it. The caller frees it. */
BSTR toBSTR (const juce::MemoryBlock& bytes);

/** Reads hexadecimal digits in pairs, each pair one byte. A text shorter than two digits gives no
    bytes and an odd last digit is ignored; so is a text longer than maximumDigits, or one with any
    character that is not a hexadecimal digit (upper or lower case), which also gives false.
*/
bool fromHex (const wchar_t* text, size_t length, juce::MemoryBlock& bytes);

/** fromHex over a BSTR (a null BSTR is the empty text). */
bool fromBSTR (BSTR text, juce::MemoryBlock& bytes);
} // namespace ProxyMessageText
