#pragma once

#include <windows.h>
#include <unknwn.h>

#include <juce_core/juce_core.h>

/** The class factory of the control: makes JuceActiveXObject instances for COM.

    Counted among the module's live objects while it exists. Used on the thread that obtained it:
    its reference count is a plain integer. The control is never aggregated.
*/
class JuceActiveXObjectFactory : public IClassFactory
{
public:
    JuceActiveXObjectFactory();
    virtual ~JuceActiveXObjectFactory();

    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE CreateInstance (IUnknown* outer, REFIID riid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer (BOOL lock) override;

private:
    ULONG referenceCount = 0;

    JUCE_DECLARE_NON_COPYABLE (JuceActiveXObjectFactory)
};
