#pragma once

#include <windows.h>
#include <unknwn.h>

#include <juce_core/juce_core.h>

#include "win/system/ComObject.h"

/** The class factory of the control: makes JuceActiveXObject instances for COM.

    Counted among the library's live COM objects while it exists; starts with its creator's
    reference. The control cannot be aggregated: any outer object gives CLASS_E_NOAGGREGATION.
    Nothing thrown inside leaves it (E_OUTOFMEMORY, E_UNEXPECTED).
*/
class JuceActiveXObjectFactory : public ComObject<ComInterface<IClassFactory, IID_IClassFactory>>
{
public:
    JuceActiveXObjectFactory() = default;

    HRESULT STDMETHODCALLTYPE CreateInstance (IUnknown* outer, REFIID riid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer (BOOL lock) override;

private:
    JUCE_DECLARE_NON_COPYABLE (JuceActiveXObjectFactory)
};
