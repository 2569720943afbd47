/*
 * Converts values both ways between the Duktape stack and juce::var, and recodes text on the way.
 * The directions are not mirror images: toVar() wraps script objects, arrays and functions
 * included, while push() copies a var array element by element and gives a DynamicObject a proxy.
 * Duktape strings hold characters above U+FFFF as two surrogates of three bytes each, where juce
 * text is read as plain UTF-8, so strings pass through fromEngineString() and toEngineString().
 * describe() only turns vars into readable text.
 */
#include "bridge/ScriptValueBridge.h"
#include "bridge/PageObjectWrapper.h"
#include "bridge/PluginObjectProxy.h"
#include "bridge/ScriptEngine.h"
#include "bridge/ScriptStackGuard.h"
#include "core/ScriptValueConversion.h"

#include <duktape.h>

#include <climits>
#include <cmath>

namespace
{
// Arrays nested deeper than this are cut off (a var array cannot refer to itself, but it can be deep).
constexpr int maximumArrayDepth = 32;

juce::var numberToVar (double number)
{
    if (std::isfinite (number) && number == std::floor (number) && number >= (double)INT_MIN &&
        number <= (double)INT_MAX)
        return (int)number;

    return number;
}

// Encodes one code point without rejecting surrogates, which toEngineString() relies on. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void appendUtf8 (std::string& out, juce::uint32 codePoint)
{
    if (codePoint < 0x80)
    {
        out += (char)codePoint;
    }
    else if (codePoint < 0x800)
    {
        out += (char)(0xc0 | (codePoint >> 6));
        out += (char)(0x80 | (codePoint & 0x3f));
    }
    else if (codePoint < 0x10000)
    {
        out += (char)(0xe0 | (codePoint >> 12));
        out += (char)(0x80 | ((codePoint >> 6) & 0x3f));
        out += (char)(0x80 | (codePoint & 0x3f));
    }
    else
    {
        out += (char)(0xf0 | (codePoint >> 18));
        out += (char)(0x80 | ((codePoint >> 12) & 0x3f));
        out += (char)(0x80 | ((codePoint >> 6) & 0x3f));
        out += (char)(0x80 | (codePoint & 0x3f));
    }
}

/** The surrogate (U+D800..U+DFFF) encoded as three bytes at p, or 0 if there is none. */
juce::uint32 surrogateAt (const unsigned char* p, size_t available)
{
    // The length is tested first so that nothing past the end is read. After ED, a second byte of
    // A0 to BF marks a surrogate; 80 to 9F belongs to ordinary characters below U+D800.
    if (available < 3 || p[0] != 0xed || (p[1] & 0xe0) != 0xa0 || (p[2] & 0xc0) != 0x80)
        return 0;

    return 0xd000u | ((juce::uint32) (p[1] & 0x3f) << 6) | (juce::uint32) (p[2] & 0x3f);
}

juce::String quoted (const juce::String& text)
{
    // Backslashes go first; done later, they would double the ones added for quotes and line
    // breaks.
    auto escaped = text.replace ("\\", "\\\\").replace ("\"", "\\\"").replace ("\n", "\\n").replace ("\r", "\\r");
    return "\"" + escaped + "\"";
}
} // namespace

//==============================================================================
juce::var ScriptValueBridge::toVar (ScriptEngine& engine, int stackIndex, const juce::String& label)
{
    auto* context = engine.getContext();
    const auto index = duk_normalize_index (context, stackIndex);

    if (index == DUK_INVALID_INDEX)
        return {};

    switch (duk_get_type (context, index))
    {
        case DUK_TYPE_BOOLEAN:
            return duk_get_boolean (context, index) != 0;

        case DUK_TYPE_NUMBER:
            return numberToVar (duk_get_number (context, index));

        case DUK_TYPE_STRING:
        {
            // Symbols are strings inside Duktape; the plug-in has no use for them.
            if (duk_is_symbol (context, index))
                return {};

            duk_size_t length = 0;
            const auto* bytes = duk_get_lstring (context, index, &length);
            return fromEngineString (bytes, length);
        }

        case DUK_TYPE_OBJECT:
        case DUK_TYPE_LIGHTFUNC:
            return PageObjectWrapper::wrap (engine, index, label);

        default: // undefined, null, buffers, pointers
            return {};
    }
}

void ScriptValueBridge::push (ScriptEngine& engine, const juce::var& value, const juce::String& label)
{
    pushWithDepth (engine, value, label, 0);
}

void ScriptValueBridge::pushWithDepth (ScriptEngine& engine, const juce::var& value, const juce::String& label,
                                       int depth)
{
    auto* context = engine.getContext();

    // Room for this value and an array's element; only a runaway stack of a million entries fails here.
    duk_check_stack (context, 4);

    if (value.isBool())
    {
        duk_push_boolean (context, (bool)value ? 1 : 0);
    }
    else if (value.isInt() || value.isInt64() || value.isDouble())
    {
        // Script numbers are doubles, so an int64 beyond 2^53 may be rounded here.
        duk_push_number (context, (double)value);
    }
    else if (value.isString())
    {
        const auto bytes = toEngineString (value.toString());
        duk_push_lstring (context, bytes.data(), bytes.size());
    }
    else if (const auto* array = value.getArray())
    {
        const auto arrayIndex = duk_push_array (context);

        // The outermost array has depth 0, so 32 levels keep their elements and an array at depth
        // 32 arrives empty.
        if (depth < maximumArrayDepth)
        {
            for (int i = 0; i < array->size(); ++i)
            {
                pushWithDepth (engine, array->getReference (i), label + "[" + juce::String (i) + "]", depth + 1);
                duk_put_prop_index (context, arrayIndex, (duk_uarridx_t)i);
            }
        }
    }
    else if (value.getDynamicObject() != nullptr)
    {
        // Each push makes a new proxy, so the page sees the same juce object, pushed twice, as two
        // different objects.
        PluginObjectProxy::push (engine, value, label);
    }
    else
    {
        // void, undefined, methods and binary data have no script form here.
        duk_push_undefined (context);
    }
}

//==============================================================================
juce::String ScriptValueBridge::fromEngineString (const char* bytes, size_t numBytes)
{
    if (bytes == nullptr)
        return {};

    std::string utf8;
    utf8.reserve (numBytes);
    const auto* p = reinterpret_cast<const unsigned char*> (bytes);
    size_t i = 0;

    // A zero byte ends the text, so a script string with an embedded NUL is cut there.
    while (i < numBytes && p[i] != 0)
    {
        if (const auto first = surrogateAt (p + i, numBytes - i))
        {
            // A surrogate at i proves that three bytes are there, so this subtraction cannot wrap
            // below zero.
            const auto second = surrogateAt (p + i + 3, numBytes - i - 3);

            if (first < 0xdc00 && second >= 0xdc00)
            {
                // ED A0 BD ED B8 80 holds D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 gives
                // U+1F600.
                appendUtf8 (utf8, 0x10000u + ((first - 0xd800u) << 10) + (second - 0xdc00u));
                i += 6;
            }
            else
            {
                // A surrogate without its partner becomes the replacement character. Only its own
                // three bytes are skipped, so a high surrogate right after it can still start a
                // pair.
                appendUtf8 (utf8, 0xfffd);
                i += 3;
            }

            continue;
        }

        utf8 += (char)p[i];
        ++i;
    }

    return juce::String::fromUTF8 (utf8.data(), (int)utf8.size());
}

std::string ScriptValueBridge::toEngineString (const juce::String& text)
{
    std::string bytes;
    bytes.reserve ((size_t)text.getNumBytesAsUTF8());

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto codePoint = (juce::uint32)p.getAndAdvance();

        if (codePoint >= 0x10000 && codePoint <= 0x10ffff)
        {
            // The way back for U+1F600: 0xF600 >> 10 is 0x3D, giving D83D, and the low ten bits
            // are 0x200, giving DE00.
            appendUtf8 (bytes, 0xd800u + ((codePoint - 0x10000u) >> 10));
            appendUtf8 (bytes, 0xdc00u + ((codePoint - 0x10000u) & 0x3ffu));
        }
        else
        {
            appendUtf8 (bytes, codePoint);
        }
    }

    return bytes;
}

//==============================================================================
juce::String ScriptValueBridge::describe (const juce::var& value)
{
    if (value.isVoid() || value.isUndefined())
        return "undefined";

    if (value.isBool())
        return (bool)value ? "true" : "false";

    if (value.isString())
        return quoted (value.toString());

    // As the page's String (n) writes them, the way the plug-in sends them on.
    if (value.isInt() || value.isInt64() || value.isDouble())
        return ScriptValueConversion::text (value);

    if (const auto* array = value.getArray())
        return "[" + describeList (array->begin(), array->size()) + "]";

    // Tested before isObject(), which is true for a wrapper too and would label it a plug-in
    // object.
    if (auto* wrapper = dynamic_cast<PageObjectWrapper*> (value.getDynamicObject()))
        return wrapper->describe();

    if (value.isObject())
        return "[plug-in object]";

    if (value.isMethod())
        return "[native method]";

    return "[binary data]";
}

juce::String ScriptValueBridge::describeList (const juce::var* values, int numValues)
{
    juce::StringArray parts;

    for (int i = 0; i < numValues; ++i)
        parts.add (describe (values[i]));

    return parts.joinIntoString (", ");
}
