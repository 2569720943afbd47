#pragma once

#include <juce_core/juce_core.h>

class BridgeOutput;

/** Stands in, inside the bridge, for an object of the page: the callback object given to setup or a
    login function. The plug-in calls it as it calls a page object under the other hosts (invokeMethod
    with the callback's name, or "call" for a function with the function itself first); each call
    becomes an event message naming the instance, the page object's number and the method, which the
    page's side of the extension turns into the call of the real function.

    Threads: the plug-in calls it on the message thread (runtime events) or on the instance's thread
    (errors during a call); the output serialises the messages.
*/
class PageObjectHandle : public juce::DynamicObject
{
public:
    PageObjectHandle (BridgeOutput& output, const juce::String& instance, int number);

    juce::var invokeMethod (juce::Identifier method, const juce::var::NativeFunctionArgs& args) override;

    int getNumber() const noexcept
    {
        return number;
    }

private:
    BridgeOutput& output;
    const juce::String instance;
    const int number;

    JUCE_DECLARE_NON_COPYABLE (PageObjectHandle)
};
