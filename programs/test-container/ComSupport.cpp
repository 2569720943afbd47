/*
 * Turns VARIANTs and strings into each other and lets script call C++ functions through IDispatch.
 * Script first resolves a name with GetIDsOfNames, then passes the id to Invoke, which either
 * hands out a stored object or runs a stored function. Both work on one map keyed by id, which
 * clear() empties, also on destruction.
 */
#include "ComSupport.h"

#include <vector>

std::wstring textOf (const VARIANT& value)
{
    VARIANT text;
    VariantInit (&text);

    // The conversion goes into a separate VARIANT, so the caller's value stays as it was; the cast
    // is there because the API takes a non-const source.
    if (FAILED (VariantChangeType (&text, const_cast<VARIANT*> (&value), 0, VT_BSTR)) || text.bstrVal == nullptr)
        return {};

    // Taking the length from the BSTR keeps embedded null characters.
    std::wstring result (text.bstrVal, SysStringLen (text.bstrVal));
    VariantClear (&text);
    return result;
}

BSTR allocText (const std::wstring& text)
{
    return SysAllocStringLen (text.data(), (UINT)text.size());
}

ScriptObject::~ScriptObject()
{
    clear();
}

void ScriptObject::addMethod (const std::wstring& name, Method method)
{
    // Ids start at 1 and follow the order of adding: the third member gets 3. Methods and values
    // share the numbering.
    const auto id = (DISPID)members.size() + 1;
    members[id] = { name, std::move (method), nullptr };
}

void ScriptObject::addValue (const std::wstring& name, IDispatch* object)
{
    const auto id = (DISPID)members.size() + 1;
    // This reference is given back in clear().
    object->AddRef();
    members[id] = { name, {}, object };
}

void ScriptObject::clear()
{
    // The map is emptied before any Release, because a release can run code that comes back to
    // this object; it then finds no members.
    auto old = std::move (members);
    members.clear();

    for (auto& entry : old)
        if (entry.second.object != nullptr)
            entry.second.object->Release();
}

HRESULT STDMETHODCALLTYPE ScriptObject::GetTypeInfoCount (UINT* count)
{
    if (count != nullptr)
        *count = 0;

    return S_OK;
}

HRESULT STDMETHODCALLTYPE ScriptObject::GetTypeInfo (UINT, LCID, ITypeInfo**)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ScriptObject::GetIDsOfNames (REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids)
{
    if (names == nullptr || ids == nullptr)
        return E_POINTER;

    HRESULT result = S_OK;

    for (UINT i = 0; i < count; ++i)
    {
        ids[i] = DISPID_UNKNOWN;

        // The comparison is case-sensitive, and with duplicate names the one added last wins,
        // since the search runs on. An unknown name doesn't stop the others from being resolved.
        for (const auto& entry : members)
            if (names[i] != nullptr && entry.second.name == names[i])
                ids[i] = entry.first;

        if (ids[i] == DISPID_UNKNOWN)
            result = DISP_E_UNKNOWNNAME;
    }

    return result;
}

HRESULT STDMETHODCALLTYPE ScriptObject::Invoke (DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters,
                                                VARIANT* result, EXCEPINFO*, UINT*)
{
    const auto found = members.find (id);

    if (found == members.end())
        return DISP_E_MEMBERNOTFOUND;

    auto& member = found->second;

    if (member.object != nullptr)
    {
        // Flags are tested as bits, so a call that combines method and property get is accepted
        // here too.
        if ((flags & DISPATCH_PROPERTYGET) == 0 || result == nullptr)
            return DISP_E_MEMBERNOTFOUND;

        member.object->AddRef();
        result->vt = VT_DISPATCH;
        result->pdispVal = member.object;
        return S_OK;
    }

    if ((flags & DISPATCH_METHOD) == 0)
        return DISP_E_MEMBERNOTFOUND;

    const UINT count = parameters != nullptr ? parameters->cArgs : 0;
    std::vector<VARIANT> arguments (count);

    for (UINT i = 0; i < count; ++i) // by value: VBScript passes its variables by reference
    {
        VariantInit (&arguments[i]);

        // DISPPARAMS holds the last argument first: with three arguments, i = 0 reads rgvarg[2].
        // One that can't be copied arrives as empty.
        if (FAILED (VariantCopyInd (&arguments[i], &parameters->rgvarg[count - 1 - i])))
            arguments[i].vt = VT_EMPTY;
    }

    auto method = member.method; // the member may go while it runs (clear() from inside a call)
    const auto called = method (arguments.data(), count, result);

    for (auto& argument : arguments)
        VariantClear (&argument);

    return called;
}
