/*
 * Translates values, names and text between JUCE and the browser, in both directions. Vars made
 * from variants own a copy of the text or a reference on the object, so the variant can be
 * released afterwards. Variants made from vars may own a block of browser memory or an object
 * reference, which the caller gives back with releaseVariantValue. Incoming text is first spread
 * into a zero-terminated row of code points, from which the juce::String is built.
 */
#include "win/npapi/scripting/NPVariantConversions.h"

#include "win/npapi/scripting/BrowserFunctions.h"
#include "win/npapi/scripting/DynamicObjectWrappingNPObject.h"
#include "win/npapi/scripting/NPObjectWrappingDynamicObject.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

juce::var varFromNPVariant (NPP npp, const NPVariant* variant)
{
    if (variant == nullptr)
        return {};

    switch (variant->type)
    {
        case NPVariantType_Bool:
            return variant->value.boolValue;

        case NPVariantType_Int32:
            return (int)variant->value.intValue;

        case NPVariantType_Double:
            return variant->value.doubleValue;

        case NPVariantType_String:
        {
            const auto& text = variant->value.stringValue;

            if (text.UTF8Characters == nullptr)
                return {};

            // The browser's string need not end in a zero, so its length goes along.
            return textFromBrowserUTF8 (text.UTF8Characters, text.UTF8Length);
        }

        case NPVariantType_Object:
            if (variant->value.objectValue == nullptr)
                return {};

            // Wraps the object without looking at its class, so a wrapper of this library coming
            // back from the page is also held as a browser object.
            return juce::var (new DynamicObjectWrappingNPObject (npp, variant->value.objectValue));

        case NPVariantType_Void:
        case NPVariantType_Null:
        default:
            return {};
    }
}

namespace
{
void setInt32 (NPVariant& variant, int32_t value) noexcept
{
    variant.type = NPVariantType_Int32;
    variant.value.intValue = value;
}

void setDouble (NPVariant& variant, double value) noexcept
{
    variant.type = NPVariantType_Double;
    variant.value.doubleValue = value;
}

// Copies the text into a block from the browser's allocator, since the browser frees it with the
// variant. "abc" takes 4 bytes with its closing zero but reports a length of 3. When no block is
// given, the variant stays the void its caller set.
void setString (NPVariant& variant, const juce::String& text)
{
    const auto utf8 = text.toUTF8();
    const auto length = std::strlen (utf8.getAddress());

    if (auto* block = static_cast<char*> (BrowserFunctions::memAlloc ((uint32_t)(length + 1))))
    {
        std::memcpy (block, utf8.getAddress(), length + 1);
        variant.type = NPVariantType_String;
        variant.value.stringValue.UTF8Characters = block;
        variant.value.stringValue.UTF8Length = (uint32_t)length;
    }
}
} // namespace

// Overwrites the variant without releasing what it held, so pass one that owns nothing. Void,
// arrays and other kinds not tested for below leave it void.
void npVariantFromVar (NPP npp, const juce::var& value, NPVariant& variant)
{
    variant = voidNPVariant();

    if (value.isBool())
    {
        variant.type = NPVariantType_Bool;
        variant.value.boolValue = (bool)value;
    }
    else if (value.isInt())
    {
        setInt32 (variant, (int)value);
    }
    else if (value.isInt64())
    {
        const auto number = (juce::int64)value;

        // NPAPI has no 64-bit integer: 2147483647 still goes as an int32, while 2147483648 becomes
        // a double, which is exact for whole numbers up to 2 to the power of 53.
        if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max())
            setInt32 (variant, (int32_t)number);
        else
            setDouble (variant, (double)number);
    }
    else if (value.isDouble())
    {
        setDouble (variant, (double)value);
    }
    else if (value.isString())
    {
        setString (variant, value.toString());
    }
    else if (value.isObject() && ! value.isArray())
    {
        if (auto* object = wrapForBrowser (npp, value))
        {
            variant.type = NPVariantType_Object;
            variant.value.objectValue = object;
        }
    }
}

NPIdentifier getIdentifierFromString (const juce::String& name)
{
    return BrowserFunctions::getStringIdentifier (name.toRawUTF8());
}

juce::String identifierFromNP (NPIdentifier identifier)
{
    auto* text = BrowserFunctions::utf8FromIdentifier (identifier);

    if (text == nullptr)
        return {};

    auto name = textFromDefaultMultibyte (text, std::strlen (text));
    BrowserFunctions::memFree (text);
    return name;
}

juce::String textFromDefaultMultibyte (const char* bytes, size_t length)
{
    juce::String text;

    if (bytes == nullptr)
        return text;

    const auto end = std::find (bytes, bytes + length, '\0');
    std::vector<juce::juce_wchar> characters (bytes, end);

    // Plain char may be signed, so byte 0xE9 may have been widened to 0xFFFFFFE9; the cast brings
    // it back to 0xE9. Each byte becomes one character.
    for (auto& c : characters)
        c = (juce::juce_wchar) (unsigned char)c;

    characters.push_back (0);
    text = juce::String (juce::CharPointer_UTF32 (characters.data()));
    return text;
}

juce::String textFromBrowserUTF8 (const char* bytes, size_t length)
{
    if (bytes == nullptr)
        return {};

    static constexpr juce::juce_wchar replacement = 0xfffd;
    const auto* in = reinterpret_cast<const juce::uint8*> (bytes);
    // Text ends at the first zero byte even when the length given goes further.
    const auto end = static_cast<size_t> (std::find (bytes, bytes + length, '\0') - bytes);

    std::vector<juce::juce_wchar> characters;
    characters.reserve (end + 1);

    for (size_t i = 0; i < end;)
    {
        const auto lead = in[i++];

        if (lead < 0x80)
        {
            characters.push_back (lead);
            continue;
        }

        // The number of continuation bytes and the range the first of them must lie in (which rules out overlong
        // forms, surrogates and values above U+10FFFF).
        int needed = 0;
        juce::uint8 lowest = 0x80, highest = 0xbf;

        if (lead >= 0xc2 && lead <= 0xdf)
            needed = 1;
        else if (lead >= 0xe0 && lead <= 0xef)
            needed = 2;
        else if (lead >= 0xf0 && lead <= 0xf4)
            needed = 3;

        if (lead == 0xe0)
            lowest = 0xa0;
        else if (lead == 0xed)
            highest = 0x9f;
        else if (lead == 0xf0)
            lowest = 0x90;
        else if (lead == 0xf4)
            highest = 0x8f;

        // A stray continuation byte, or a lead that no valid sequence starts with, is replaced on
        // its own.
        if (needed == 0)
        {
            characters.push_back (replacement);
            continue;
        }

        // Keeps the payload bits of the lead. For E2 82 AC, needed is 2 and the mask 0x0f, so
        // value goes 0x2, 0x82, 0x20AC.
        auto value = (juce::juce_wchar) (lead & (0x3f >> needed));
        auto complete = true;

        // The narrowed range holds for the first continuation byte alone, so the loop step widens
        // it again to 0x80 to 0xbf.
        for (int k = 0; k < needed; ++k, lowest = 0x80, highest = 0xbf)
        {
            // E2 41, for example, gives one replacement and then the letter A.
            if (i >= end || in[i] < lowest || in[i] > highest)
            {
                // The bytes read so far become one replacement; the byte that broke the sequence is read anew.
                complete = false;
                break;
            }

            value = (value << 6) | (juce::juce_wchar) (in[i++] & 0x3f);
        }

        characters.push_back (complete ? value : replacement);
    }

    characters.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (characters.data()));
}

juce::String textFromBrowserUTF8 (const char* text)
{
    return text != nullptr ? textFromBrowserUTF8 (text, std::strlen (text)) : juce::String();
}
