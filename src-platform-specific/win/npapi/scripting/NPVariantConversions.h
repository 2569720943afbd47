#pragma once

#include <juce_core/juce_core.h>

#include "win/npapi/NPAPIDeclarations.h"

/*  The value and identifier conversions between the browser's scripting model (NPVariant, NPIdentifier) and the
    plug-in's (juce::var, juce::Identifier). All of them call the browser through BrowserFunctions, on the
    browser's plug-in thread.

    Neither value conversion recognises its own wrappers: an object that crossed in one direction and comes
    back is wrapped again.
*/

/** Void and Null give void; Bool, Int32 and Double their value; String its text (textFromBrowserUTF8 of the
    variant's byte length); Object a new DynamicObjectWrappingNPObject that holds one reference on the browser object.
    A null variant, or a string whose characters are missing, gives void.
*/
juce::var varFromNPVariant (NPP npp, const NPVariant* variant);

/** Fills the variant, which the receiver owns and frees with NPN_ReleaseVariantValue. Void, methods and
    anything else without an NPAPI form (arrays, binary blocks) give Void; int gives Int32; a 64-bit integer
    gives Int32 when it fits and Double otherwise; bool Bool; double Double; a string a copy of its UTF-8 text
    with a terminating zero in a block from NPN_MemAlloc (Void when the browser gives no block); an object an
    NPObjectWrappingDynamicObject made by wrapForBrowser (Void when the browser creates none).
*/
void npVariantFromVar (NPP npp, const juce::var& value, NPVariant& variant);

/** NPN_GetStringIdentifier of the name as UTF-8 (null when the browser answers nothing). */
NPIdentifier getIdentifierFromString (const juce::String& name);

/** The browser's text for the identifier, each byte taken as one character as the C runtime's default
    multibyte conversion does (not decoded as UTF-8); the browser's copy is freed with NPN_MemFree. An
    identifier the browser has no text for gives an empty name. Names of ASCII characters come back as they
    went in through getIdentifierFromString.
*/
juce::String identifierFromNP (NPIdentifier identifier);

/** Bytes as text the way the C runtime's default ("C" locale) multibyte conversion reads them: each byte one
    character, up to the first zero byte or the length, whichever comes first.
*/
juce::String textFromDefaultMultibyte (const char* bytes, size_t length);

/** Text from the browser (strings, the user agent, embed parameters, addresses) decoded as UTF-8 up to the first
    zero byte or the length: each byte sequence that is not well-formed UTF-8 (a stray continuation byte, a lead
    byte without its continuation bytes, an overlong form, a surrogate, a value above U+10FFFF) becomes one
    U+FFFD for its longest valid beginning, as browsers decode, and the text after it is kept.
*/
juce::String textFromBrowserUTF8 (const char* bytes, size_t length);

/** textFromBrowserUTF8 of a zero-terminated text; empty text for null. */
juce::String textFromBrowserUTF8 (const char* text);

/** A Void variant. */
inline NPVariant voidNPVariant() noexcept
{
    NPVariant variant {};
    variant.type = NPVariantType_Void;
    return variant;
}
