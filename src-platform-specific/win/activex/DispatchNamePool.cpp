/*
 * Turns script names into DISPIDs and carries out calls, reads and writes on a script object by
 * those ids. GetIDsOfNames must come first: it adds each unknown name to the shared entries, and
 * dispatchInvoke looks the id up there and then works on the object by name. The object is
 * consulted only at invoke time, so an id may exist before its member does. Arguments and results
 * cross between VARIANT and juce::var on the way.
 */
#include "win/activex/DispatchNamePool.h"

#include "win/activex/VariantConversions.h"

DISPID DispatchNamePool::hashOf (const WCHAR* name) noexcept
{
    juce::uint32 hash = 0; // unsigned arithmetic wraps as the hash requires

    // For "ab" this gives 97 after the first unit, then 97 * 31 + 98 = 3105.
    for (auto* unit = name; *unit != 0; ++unit)
        hash = hash * 31u + (juce::uint32)*unit;

    return (DISPID)hash;
}

HRESULT DispatchNamePool::GetIDsOfNames (LPOLESTR* names, UINT count, DISPID* ids)
{
    if (count == 0)
        return S_OK;

    if (names == nullptr || ids == nullptr)
        return E_POINTER;

    // All names are checked before any is added, so a null one leaves both the pool and the
    // caller's ids untouched.
    for (UINT i = 0; i < count; ++i)
        if (names[i] == nullptr)
            return E_INVALIDARG;

    for (UINT i = 0; i < count; ++i)
    {
        const juce::String name (names[i]);
        int found = -1;

        for (int e = entries.size(); --e >= 0;)
        {
            if (entries.getReference (e).name == name)
            {
                found = e;
                break;
            }
        }

        if (found < 0)
        {
            auto id = hashOf (names[i]);

            // A hash of -5 steps through the reserved range to 1; if another name has 1, it moves
            // on to 2.
            while ((id <= 0 && id >= -1000) || getNameFor (id).isNotEmpty())
                id = (DISPID)((juce::uint32)id + 1u); // past the largest id come the negative ones, free below -1000

            entries.add ({ name, id });
            // An index is kept, not a reference, because adding an entry may move the array's
            // storage.
            found = entries.size() - 1;
        }

        ids[i] = entries.getReference (found).id;
    }

    return S_OK;
}

juce::String DispatchNamePool::getNameFor (DISPID id) const
{
    for (int e = entries.size(); --e >= 0;)
        if (entries.getReference (e).id == id)
            return entries.getReference (e).name;

    return {};
}

HRESULT DispatchNamePool::dispatchInvoke (const juce::var& value, DISPID id, WORD flags, DISPPARAMS* parameters,
                                          VARIANT* result) const
{
    const auto name = getNameFor (id);
    auto* object = value.getDynamicObject();

    // This also keeps an empty name from reaching juce::Identifier, which asserts on one.
    if (name.isEmpty() || object == nullptr)
        return DISP_E_MEMBERNOTFOUND;

    const int count = parameters != nullptr ? (int)parameters->cArgs : 0;

    if (count > 0 && parameters->rgvarg == nullptr)
        return E_INVALIDARG;

    if (parameters != nullptr && parameters->cNamedArgs > 0)
    {
        const bool propertyPutsOwn = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0 &&
                                     parameters->cNamedArgs == 1 && parameters->rgdispidNamedArgs != nullptr &&
                                     parameters->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT;

        if (! propertyPutsOwn)
            return DISP_E_NONAMEDARGS;
    }

    const juce::Identifier identifier (name);

    // VBScript reads a property as DISPATCH_METHOD | DISPATCH_PROPERTYGET: either answers then.
    if ((flags & DISPATCH_METHOD) != 0 && ((flags & DISPATCH_PROPERTYGET) == 0 || object->hasMethod (identifier)))
    {
        if (! object->hasMethod (identifier))
            return DISP_E_MEMBERNOTFOUND;

        // For f(1, 2) rgvarg holds 2, 1; reading from the end restores 1, 2. The array must
        // outlive the call, which only points into it.
        juce::Array<juce::var> arguments;
        arguments.ensureStorageAllocated (count);

        for (int i = count; --i >= 0;) // the last VARIANT is the first argument
            arguments.add (varFromVariant (parameters->rgvarg[i]));

        const juce::var::NativeFunctionArgs call (value, arguments.begin(), count);
        const auto answer = object->invokeMethod (identifier, call);

        if (result != nullptr)
            variantFromVar (answer, *result);

        return S_OK;
    }

    if ((flags & DISPATCH_PROPERTYGET) != 0)
    {
        if (! object->hasProperty (identifier) || result == nullptr)
            return DISP_E_MEMBERNOTFOUND;

        variantFromVar (object->getProperty (identifier), *result);
        return S_OK;
    }

    // The new value is the first VARIANT. A name the object lacks is added by setProperty, so a
    // put can create a property.
    if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0 && count > 0) // VBScript: Set x.name = object
    {
        object->setProperty (identifier, varFromVariant (parameters->rgvarg[0]));
        return S_OK;
    }

    return DISP_E_MEMBERNOTFOUND;
}
