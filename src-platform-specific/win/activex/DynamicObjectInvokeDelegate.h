#pragma once

#include "win/activex/DynamicObjectContextDelegate.h"
#include "win/activex/DynamicObjectWrappingIDispatch.h"

/** One method call of a page object, made on the page object's thread: keeps the wrapper alive and
    its own copy of the arguments until it is destroyed. perform() makes the call (once) and returns
    the page's result, or void when the page object lacks the name or the call fails (both logged).
*/
class DynamicObjectInvokeDelegate : public DynamicObjectContextDelegate
{
public:
    DynamicObjectInvokeDelegate (DynamicObjectWrappingIDispatch& target, const juce::Identifier& name,
                                 const juce::var* arguments, int count);
    ~DynamicObjectInvokeDelegate() override;

    juce::var perform() override;

private:
    juce::var doInvoke();

    juce::ReferenceCountedObjectPtr<DynamicObjectWrappingIDispatch> target;
    juce::Identifier name;
    juce::Array<juce::var> arguments;

    JUCE_DECLARE_NON_COPYABLE (DynamicObjectInvokeDelegate)
};
