#include "native-messaging/PageObjectHandle.h"
#include "native-messaging/BridgeMessage.h"
#include "native-messaging/BridgeOutput.h"

PageObjectHandle::PageObjectHandle (BridgeOutput& outputToUse, const juce::String& instanceId, int pageObject)
    : output (outputToUse)
    , instance (instanceId)
    , number (pageObject)
{
}

juce::var PageObjectHandle::invokeMethod (juce::Identifier method, const juce::var::NativeFunctionArgs& args)
{
    int first = 0;

    // A function is called through its "call" with itself as the first argument (the `this` of the call),
    // which the page does not need back.
    if (method == juce::Identifier ("call") && args.numArguments > 0 && args.arguments[0].getDynamicObject() == this)
        first = 1;

    juce::Array<juce::var> arguments;

    for (int i = first; i < args.numArguments; ++i)
    {
        // A page object handed back reaches the page by its number.
        if (auto* handle = dynamic_cast<PageObjectHandle*> (args.arguments[i].getDynamicObject()))
        {
            juce::DynamicObject::Ptr reference (new juce::DynamicObject());
            reference->setProperty ("object", handle->getNumber());
            arguments.add (reference.get());
        }
        else
        {
            arguments.add (args.arguments[i]);
        }
    }

    output.send (BridgeMessage::event (instance, number, method.toString(), arguments), instance, -1,
                 "the plug-in's call of " + method.toString());
    return {};
}
