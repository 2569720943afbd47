/*
 * Stands between script and the control: calls pass straight through while the element holds its
 * counted reference, and fail with fixed error codes once remove has dropped it.
 */
#include "PageElement.h"

PageElement::PageElement (IDispatch* c)
    : control (c)
{
    control->AddRef();
}

PageElement::~PageElement()
{
    remove();
}

void PageElement::remove()
{
    // The pointer is cleared before Release runs, so a call that comes back in meanwhile finds no
    // control, and a second remove, as from the destructor, does nothing.
    if (control != nullptr)
        std::exchange (control, nullptr)->Release();
}

HRESULT STDMETHODCALLTYPE PageElement::GetTypeInfoCount (UINT* count)
{
    if (count != nullptr)
        *count = 0;

    return S_OK;
}

HRESULT STDMETHODCALLTYPE PageElement::GetTypeInfo (UINT, LCID, ITypeInfo**)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE PageElement::GetIDsOfNames (REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids)
{
    if (control == nullptr)
    {
        for (UINT i = 0; ids != nullptr && i < count; ++i)
            ids[i] = DISPID_UNKNOWN;

        return DISP_E_UNKNOWNNAME;
    }

    return control->GetIDsOfNames (iid, names, count, locale, ids);
}

HRESULT STDMETHODCALLTYPE PageElement::Invoke (DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters,
                                               VARIANT* result, EXCEPINFO* exception, UINT* argumentError)
{
    // Script may still use an id it looked up before the removal.
    if (control == nullptr)
        return DISP_E_MEMBERNOTFOUND;

    return control->Invoke (id, iid, locale, flags, parameters, result, exception, argumentError);
}
