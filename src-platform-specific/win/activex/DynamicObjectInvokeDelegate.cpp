/*
 * Carries one script call over to the page object's thread: the constructor copies the arguments
 * into the delegate, and perform() later turns the name into a DISPID and the copies into
 * VARIANTs, calls Invoke and converts the result back. The copies matter because the caller's
 * array may be gone by the time a posted call runs.
 */
#include "win/activex/DynamicObjectInvokeDelegate.h"

#include "win/activex/VariantConversions.h"
#include "diagnostics/Log.h"

#include <vector>

DynamicObjectInvokeDelegate::DynamicObjectInvokeDelegate (DynamicObjectWrappingIDispatch& t, const juce::Identifier& n,
                                                          const juce::var* args, int count)
    : target (&t)
    , name (n)
{
    if (args != nullptr)
        arguments.addArray (args, count);

    HY_LOG_TRACE ("DynObj: Created delegate for method: " + name.toString());
}

DynamicObjectInvokeDelegate::~DynamicObjectInvokeDelegate()
{
    HY_SCOPE_TRACE;
    arguments.clear();
    HY_LOG_TRACE ("DynObj: Deleted delegate for method: " + name.toString());
    target = nullptr;
}

juce::var DynamicObjectInvokeDelegate::perform()
{
    return doInvoke();
}

juce::var DynamicObjectInvokeDelegate::doInvoke()
{
    HY_LOG_TRACE ("DynObj: real invokeMethod: name= " + name.toString());

    DISPID id;
    const auto found = target->getIdOf (name, id);

    if (found != S_OK)
    {
        HY_LOG_TRACE ("DynObj: failed invokeMethod: with error = " + juce::String ((juce::uint32)found) +
                      (found == DISP_E_UNKNOWNNAME ? " [UNKNOWN NAME OR METHOD]" : ""));
        return {};
    }

    const auto count = arguments.size();
    // One spare element keeps data() pointing at real storage when there are no arguments; the
    // call is still given the true count.
    std::vector<VARIANT> variants ((size_t)count + 1);

    for (auto& v : variants)
        VariantInit (&v);

    // IDispatch takes arguments in reverse: for f(a, b, c), variants[0] gets c, variants[1] gets b
    // and variants[2] gets a.
    for (int i = 0; i < count; ++i)
        variantFromVar (arguments.getReference (count - 1 - i), variants[(size_t)i]); // the last one first

    DISPPARAMS parameters = { variants.data(), nullptr, (UINT)count, 0 };
    VARIANT result;
    VariantInit (&result);
    EXCEPINFO exception = {};
    UINT argumentError = 0;
    juce::var answer;

    const auto invoked = target->getSource()->Invoke (id, IID_NULL, 0, DISPATCH_METHOD, &parameters, &result,
                                                      &exception, &argumentError);

    if (invoked == S_OK)
    {
        // Converted before the clear, which frees the string or object reference that the VARIANT
        // holds.
        answer = varFromVariant (result);
        VariantClear (&result);
    }
    else
    {
        HY_LOG_TRACE ("DynObj: invokeMethod: FAILED error = " + juce::String ((juce::uint32)invoked));
        clearExceptionInfo (exception); // a failing script may describe itself; that text is ours
    }

    for (auto& v : variants)
        VariantClear (&v);

    return answer;
}
