#pragma once

#include <juce_core/juce_core.h>

/*  The field codec of RPC message texts.

    A message is a name (a request also has a leading token before it) followed by fields, each
    written as " [" + type + ":" + value + "]". Types: "string", "bool", "uint", "stringvect" (items
    joined by "%|%"). Values are not quoted, and the reader ends a value at its first "]": so that a
    value (often a page's text) can never end its field early and forge further fields, the writers put
    every "]" of a value as U+FF3D (FULLWIDTH RIGHT SQUARE BRACKET). A stringvect item must not contain
    "%|%".

    The readers take the parameter text of one message (from its first "[" to the end) and a cursor
    that starts at 0 and is shared by the reads of that message in field order. The cursor counts
    characters as juce::String indexes them. A read that finds a wrong type name, or no ":", sets the
    cursor to -1, and every later read of the same text then fails too: uint reads yield 0, string
    reads an empty text, stringvect reads no items. Nothing is logged; the message is still used.
*/

/** The character written in place of every "]" of a value, and of every "[" or "]" of a leading token. */
constexpr juce::juce_wchar fieldRightBracketStandIn = 0xff3d;
constexpr juce::juce_wchar fieldLeftBracketStandIn = 0xff3b;

/** A value as a field carries it: each "]" as fieldRightBracketStandIn. What a runtime echoes of a sent
    value is compared in this form. */
juce::String fieldValueText (const juce::String& value);

/** Appends " [string:" + value + "]", each "]" of the value written as fieldRightBracketStandIn. */
void appendStringField (juce::String& message, const juce::String& value);

/** Appends " [bool:true]" or " [bool:false]". */
void appendBoolField (juce::String& message, bool value);

/** Appends " [uint:" + decimal value + "]" (the runtime's way of sending numbers). */
void appendUIntField (juce::String& message, juce::uint32 value);

/** Appends " [stringvect:" + items joined by "%|%" + "]" ("]" written as in appendStringField). An empty
    array is written like a list of one empty item, which is also how it reads back. */
void appendStringVectField (juce::String& message, const juce::StringArray& items);

/** Reads a "uint" field: a decimal number with optional leading white space and sign, read up to the first
    other character (0 without digits), kept modulo 2^32 as a 32-bit integer, so "4294967295" is -1.
    Returns 0 on failure. */
int readUIntField (int& cursor, const juce::String& parameters);

/** Reads a "string" field; empty on failure. The value ends at the first "]" after the ":". */
juce::String readStringField (int& cursor, const juce::String& parameters);

/** Reads a "bool" field: true only for the value "true"; false on failure. */
bool readBoolField (int& cursor, const juce::String& parameters);

/** Reads a "stringvect" field and appends its items, empty ones included, to items (nothing on failure). */
void readStringVectField (int& cursor, const juce::String& parameters, juce::StringArray& items);

/** Splits an event text: name = the text before the first space, or the whole text; parameters = from the
    first "[" after the name to the end, empty if there is none. */
void splitEventText (const juce::String& text, juce::String& name, juce::String& parameters);

/** A request's leading token as it is written: each "[" and "]" replaced by its stand-in, so that a token
    taken from a page can neither hold a field nor move where the runtime finds the method. */
juce::String leadingTokenText (const juce::String& token);

/** Splits a request text "token Method [..] [..]" as the runtime side reads it. The method is the word
    right before the first " [" (or the text's last word when it has no field), the leading token is
    everything before that word and its space, so a leading token with spaces still splits right;
    parameters as for splitEventText, taken after the method. */
void splitRequestText (const juce::String& text, juce::String& leadingToken, juce::String& method,
                       juce::String& parameters);
