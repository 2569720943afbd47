#pragma once

#include "ComSupport.h"

/** The page's <object> element as script sees it: it forwards every IDispatch call to the control it
    holds, until the element is removed from the page. Then it lets go of the control (as Internet
    Explorer's element does) and answers every script call with DISP_E_MEMBERNOTFOUND, while the page
    may still hold the element, and objects it read through it. On the container's apartment thread.
*/
class PageElement : public ComObject<ComInterface<IDispatch, IID_IDispatch>>
{
public:
    explicit PageElement (IDispatch* control);
    ~PageElement() override;

    /** Takes the control out of the page: its reference goes. */
    void remove();

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount (UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo (UINT, LCID, ITypeInfo**) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke (DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                                      EXCEPINFO* exception, UINT* argumentError) override;

private:
    IDispatch* control;
};
