#pragma once

#include <windows.h>
#include <oleauto.h>

#include <juce_core/juce_core.h>

/** Gives script names their DISPIDs and answers IDispatch::Invoke on a script value.

    A name's DISPID is the 32-bit hash of its UTF-16 code units (h = h * 31 + unit, from 0, wrapping),
    unless that id is taken by another name or is one COM reserves (0 and below, down to -1000): then
    the next free id above it. So every name has a DISPID of its own, and keeps it. Entries are only
    added, never removed, and live as long as the pool (one per dispatch object). Used on its
    object's apartment thread only.
*/
class DispatchNamePool
{
public:
    DispatchNamePool() = default;

    /** The hash of a name. */
    static DISPID hashOf (const WCHAR* name) noexcept;

    /** Writes each name's DISPID, adding the names it does not know yet; names the object lacks are
        accepted here and fail at Invoke. E_POINTER for a null name or DISPID array, E_INVALIDARG for a
        null name inside the array (nothing is added then).
    */
    HRESULT GetIDsOfNames (LPOLESTR* names, UINT count, DISPID* ids);

    /** The name that has that DISPID, or empty text. */
    juce::String getNameFor (DISPID id) const;

    /** Invoke on a value holding a dynamic object: a method call, a property get or a property put.
        The result VARIANT may be null. Unknown names, missing results or arguments give
        DISP_E_MEMBERNOTFOUND; a positive argument count without an argument array, E_INVALIDARG;
        named arguments (other than a property put's own DISPID_PROPERTYPUT), DISP_E_NONAMEDARGS.
    */
    HRESULT dispatchInvoke (const juce::var& value, DISPID id, WORD flags, DISPPARAMS* parameters,
                            VARIANT* result) const;

private:
    struct Entry
    {
        juce::String name;
        DISPID id;
    };

    juce::Array<Entry> entries;

    JUCE_DECLARE_NON_COPYABLE (DispatchNamePool)
};
