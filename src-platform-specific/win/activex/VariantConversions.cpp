/*
 * Translates values between juce::var and VARIANT in both directions. Dynamic objects go out
 * inside a new IDispatch wrapper, and dispatch pointers come in inside a new DynamicObject
 * wrapper; kinds without a counterpart become VT_EMPTY or void. The caller of variantFromVar must
 * call VariantClear on what it gets, since it owns the string or reference inside.
 */
#include "win/activex/VariantConversions.h"

#include "win/activex/DynamicObjectWrappingIDispatch.h"
#include "win/activex/IDispatchWrappingDynamicObject.h"

void variantFromVar (const juce::var& value, VARIANT& out)
{
    VariantInit (&out);

    if (value.isBool())
    {
        out.vt = VT_BOOL;
        // VARIANT_TRUE is -1, all bits set, so a C++ true (1) must not be stored directly.
        out.boolVal = (bool)value ? VARIANT_TRUE : VARIANT_FALSE;
    }
    else if (value.isInt())
    {
        out.vt = VT_INT;
        out.intVal = (int)value;
    }
    else if (value.isDouble())
    {
        out.vt = VT_R8;
        out.dblVal = (double)value;
    }
    else if (value.isString())
    {
        // The type is set only once the string exists, so a failed allocation leaves VT_EMPTY,
        // which VariantClear accepts.
        if (auto* text = SysAllocString (value.toString().toWideCharPointer()))
        {
            out.vt = VT_BSTR;
            out.bstrVal = text;
        }
    }
    else if (value.isObject() && value.getDynamicObject() != nullptr)
    {
        out.vt = VT_DISPATCH;
        out.pdispVal = new IDispatchWrappingDynamicObject (value); // comes with the reference the caller owns
    }
    // void, methods, arrays and other objects: VT_EMPTY (already so).
}

namespace
{
/** The address of a by-reference VARIANT's value, or the inline value's, or nullptr. */
const void* valueAddress (const VARIANT& value)
{
    if ((value.vt & VT_BYREF) == 0)
        return &value.bVal; // every inline member starts at the same place

    return value.byref;
}

// T must match the VARIANT's type code: the bytes are read as they lie, with no check.
template <typename T>
T read (const void* address)
{
    return *static_cast<const T*> (address);
}
} // namespace

void clearExceptionInfo (EXCEPINFO& exception) noexcept
{
    // SysFreeString ignores null and the record is zeroed afterwards, so clearing it twice is
    // harmless.
    SysFreeString (exception.bstrSource);
    SysFreeString (exception.bstrDescription);
    SysFreeString (exception.bstrHelpFile);
    exception = {};
}

juce::var varFromVariant (const VARIANT& value)
{
    // Tested first because VT_TYPEMASK below strips the flag: a VT_ARRAY with VT_I4 would be read
    // as a number.
    if ((value.vt & VT_ARRAY) != 0)
        return {};

    if (value.vt == (VT_BYREF | VT_VARIANT))
    {
        // The VARIANT it names may hold a reference of any other kind, but not another VARIANT reference.
        if (value.pvarVal == nullptr || value.pvarVal->vt == (VT_BYREF | VT_VARIANT))
            return {};

        return varFromVariant (*value.pvarVal);
    }

    const auto* address = valueAddress (value);

    if (address == nullptr)
        return {};

    switch (value.vt & VT_TYPEMASK)
    {
        case VT_I1:
            return (int)read<signed char> (address);
        case VT_UI1:
            return (int)read<unsigned char> (address);
        case VT_I2:
            return (int)read<SHORT> (address);
        case VT_UI2:
            return (int)read<USHORT> (address);
        case VT_I4:
        case VT_INT:
            return (int)read<LONG> (address);
        case VT_UI4:
        case VT_UINT:
            // For example, 4294967295 becomes -1.
            return (int)read<ULONG> (address); // reinterpreted as signed 32 bits
        case VT_I8:
            // Text keeps every digit, while a double holds all integers exactly only up to 2 to
            // the power 53.
            return juce::String ((juce::int64)read<LONGLONG> (address));
        case VT_UI8:
            return juce::String ((juce::uint64)read<ULONGLONG> (address));
        case VT_R4:
            return (double)read<FLOAT> (address);
        case VT_R8:
            return read<DOUBLE> (address);
        case VT_BSTR:
        {
            const auto text = read<BSTR> (address);
            return text != nullptr ? juce::String (text, SysStringLen (text)) : juce::String();
        }
        case VT_BOOL:
            return read<VARIANT_BOOL> (address) != 0;
        case VT_DISPATCH:
        {
            auto* dispatch = read<IDispatch*> (address);

            if (dispatch == nullptr)
                return {};

            // The wrapper takes its own reference, so the caller can clear the VARIANT afterwards.
            return juce::var (new DynamicObjectWrappingIDispatch (dispatch));
        }
        default:
            return {};
    }
}
