#include "win/activex/DynamicObjectWrappingIDispatch.h"

#include "win/activex/DynamicObjectContext.h"
#include "win/activex/DynamicObjectInvokeDelegate.h"
#include "win/activex/VariantConversions.h"
#include "diagnostics/Log.h"

#include <dispex.h>
#include <utility>

namespace
{
// IDispatchEx's id (the MinGW import libraries lack it).
const IID iidDispatchEx = { 0xa6ef9860, 0xc720, 0x11d0, { 0x93, 0x37, 0x00, 0xa0, 0xc9, 0x0d, 0xca, 0xa9 } };

/** Gives up the wrapper's reference on a page object, and the wrapper's use of its context, on the page
    object's own thread. A page object belongs to its apartment: Wine's JScript, for one, corrupts its
    heap when its objects are released from another thread while its own thread runs script. Released
    at once when it is never performed (it could not be posted), since nothing else can release it then.
*/
class PageObjectReleaseDelegate : public DynamicObjectContextDelegate
{
public:
    PageObjectReleaseDelegate (IDispatch* s, DynamicObjectContext& c)
        : source (s)
        , context (c)
    {
    }

    ~PageObjectReleaseDelegate() override
    {
        if (source != nullptr)
            source->Release();

        context.release();
    }

    juce::var perform() override
    {
        std::exchange (source, nullptr)->Release();
        return {};
    }

private:
    IDispatch* source;
    DynamicObjectContext& context;
};
} // namespace

DynamicObjectWrappingIDispatch::DynamicObjectWrappingIDispatch (IDispatch* s)
    : source (s)
    , creatorThread (GetCurrentThreadId())
    , context (DynamicObjectContext::acquire())
{
    HY_SCOPE_TRACE;
    source->AddRef();
}

DynamicObjectWrappingIDispatch::~DynamicObjectWrappingIDispatch()
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("DynObj: deleting object with context: " + logAddress (context));

    if (context == nullptr)
    {
        source->Release();
    }
    else if (GetCurrentThreadId() == creatorThread)
    {
        source->Release();
        context->release();
    }
    else
    {
        context->call (std::make_unique<PageObjectReleaseDelegate> (source, *context)); // runs on the creator thread
    }
}

HRESULT DynamicObjectWrappingIDispatch::getIdOf (const juce::Identifier& name, DISPID& id) const
{
    auto text = name.toString();
    auto* wide = const_cast<LPOLESTR> (text.toWideCharPointer());
    id = DISPID_UNKNOWN;
    const auto found = source->GetIDsOfNames (IID_NULL, &wide, 1, 0, &id);

    if (found != E_NOTIMPL)
        return found;

    // Some script objects name their members only through IDispatchEx (Wine's VBScript class instances).
    IDispatchEx* extended = nullptr;

    if (FAILED (source->QueryInterface (iidDispatchEx, reinterpret_cast<void**> (&extended))) || extended == nullptr)
        return found;

    auto* bstr = SysAllocString (wide);
    const auto named = bstr != nullptr ? extended->GetDispID (bstr, fdexNameCaseSensitive, &id) : E_OUTOFMEMORY;
    SysFreeString (bstr);
    extended->Release();
    return named == S_OK ? S_OK : DISP_E_UNKNOWNNAME;
}

bool DynamicObjectWrappingIDispatch::hasProperty (const juce::Identifier& name) const
{
    HY_SCOPE_TRACE;
    DISPID id;
    return getIdOf (name, id) == S_OK;
}

bool DynamicObjectWrappingIDispatch::hasMethod (const juce::Identifier& name) const
{
    DISPID id;
    return getIdOf (name, id) == S_OK;
}

const juce::var& DynamicObjectWrappingIDispatch::getProperty (const juce::Identifier& name) const
{
    HY_SCOPE_TRACE;
    lastProperty = juce::var();
    DISPID id;

    if (getIdOf (name, id) != S_OK)
        return lastProperty;

    DISPPARAMS none = {};
    VARIANT result;
    VariantInit (&result);
    EXCEPINFO exception = {};
    UINT argumentError = 0;

    if (source->Invoke (id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, &exception, &argumentError) == S_OK)
    {
        lastProperty = varFromVariant (result);
        VariantClear (&result);
    }
    else
    {
        clearExceptionInfo (exception);
    }

    return lastProperty;
}

void DynamicObjectWrappingIDispatch::setProperty (const juce::Identifier& name, const juce::var& value)
{
    HY_SCOPE_TRACE;
    DISPID id;

    if (getIdOf (name, id) != S_OK)
        return;

    VARIANT argument;
    variantFromVar (value, argument);
    DISPID namedPut = DISPID_PROPERTYPUT;
    DISPPARAMS parameters = { &argument, &namedPut, 1, 1 };
    VARIANT result;
    VariantInit (&result);
    EXCEPINFO exception = {};
    UINT argumentError = 0;

    if (source->Invoke (id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &parameters, &result, &exception, &argumentError) ==
        S_OK)
        VariantClear (&result);
    else
        clearExceptionInfo (exception);

    VariantClear (&argument);
}

void DynamicObjectWrappingIDispatch::removeProperty (const juce::Identifier& name)
{
    HY_SCOPE_TRACE;
    setProperty (name, juce::var()); // set to empty: an IDispatch cannot delete a member
}

juce::var DynamicObjectWrappingIDispatch::invokeMethod (juce::Identifier name,
                                                        const juce::var::NativeFunctionArgs& args)
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("DynObj: invokeMethod: name= " + name.toString() + " object context: " + logAddress (context));

    if (context == nullptr)
        return {};

    return context->call (
        std::make_unique<DynamicObjectInvokeDelegate> (*this, name, args.arguments, args.numArguments));
}
