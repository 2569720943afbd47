/*
 * Forwards what the plug-in does with a script object to the browser object behind it. Names
 * become browser identifiers and values become variants on the way out, and answers are turned
 * back into vars. Variants filled here are released here, after their content has been converted,
 * so that no variant outlives the call that filled it.
 */
#include "win/npapi/scripting/DynamicObjectWrappingNPObject.h"

#include "diagnostics/Log.h"
#include "win/npapi/scripting/BrowserFunctions.h"
#include "win/npapi/scripting/NPVariantConversions.h"

#include <vector>

DynamicObjectWrappingNPObject::DynamicObjectWrappingNPObject (NPP instance, NPObject* browserObject)
    : npp (instance)
    , source (BrowserFunctions::retainObject (browserObject))
{
}

DynamicObjectWrappingNPObject::~DynamicObjectWrappingNPObject()
{
    BrowserFunctions::releaseObject (source);
}

bool DynamicObjectWrappingNPObject::hasProperty (const juce::Identifier& name) const
{
    auto result = voidNPVariant();
    // The value is fetched just to learn whether the read succeeds, so a property that exists but
    // holds void still counts as found.
    const auto found = BrowserFunctions::getProperty (npp, source, getIdentifierFromString (name.toString()), &result);
    BrowserFunctions::releaseVariantValue (&result);
    return found;
}

const juce::var& DynamicObjectWrappingNPObject::getProperty (const juce::Identifier& name) const
{
    auto result = voidNPVariant();
    BrowserFunctions::getProperty (npp, source, getIdentifierFromString (name.toString()), &result);
    // Converted before the release: text is copied and an object gets a reference of its own, so
    // the var stays valid once the variant is gone.
    lastPropertyValue = varFromNPVariant (npp, &result);
    BrowserFunctions::releaseVariantValue (&result);
    return lastPropertyValue;
}

void DynamicObjectWrappingNPObject::setProperty (const juce::Identifier& name, const juce::var& value)
{
    NPVariant converted;
    npVariantFromVar (npp, value, converted);
    BrowserFunctions::setProperty (npp, source, getIdentifierFromString (name.toString()), &converted);
    BrowserFunctions::releaseVariantValue (&converted);
}

void DynamicObjectWrappingNPObject::removeProperty (const juce::Identifier& name)
{
    BrowserFunctions::removeProperty (npp, source, getIdentifierFromString (name.toString()));
}

bool DynamicObjectWrappingNPObject::hasMethod (const juce::Identifier& name) const
{
    return BrowserFunctions::hasMethod (npp, source, getIdentifierFromString (name.toString()));
}

juce::var DynamicObjectWrappingNPObject::invokeMethod (juce::Identifier name, const juce::var::NativeFunctionArgs& args)
{
    HY_SCOPE_TRACE;

    // A null array or a negative count means no arguments, so the cast to an unsigned size below
    // cannot wrap.
    const auto count = args.arguments != nullptr ? std::max (args.numArguments, 0) : 0;
    std::vector<NPVariant> arguments ((size_t)count);

    for (int i = 0; i < count; ++i)
        npVariantFromVar (npp, args.arguments[i], arguments[(size_t)i]);

    auto result = voidNPVariant();
    juce::var returned;

    if (BrowserFunctions::invoke (npp, source, getIdentifierFromString (name.toString()),
                                  arguments.empty() ? nullptr : arguments.data(), (uint32_t)count, &result))
    {
        returned = varFromNPVariant (npp, &result);
        BrowserFunctions::releaseVariantValue (&result);
    }

    // Frees the string blocks and wrapper references npVariantFromVar made for the call, whether
    // or not it succeeded; the browser does not take them over.
    for (auto& argument : arguments)
        BrowserFunctions::releaseVariantValue (&argument);

    return returned;
}
