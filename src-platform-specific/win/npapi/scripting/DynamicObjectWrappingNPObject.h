#pragma once

#include <juce_core/juce_core.h>

#include "win/npapi/NPAPIDeclarations.h"

/** A browser NPObject (a page function handed over as a callback, a page object, the window object) presented
    to the plug-in as a DynamicObject, so that the plug-in calls it like any of its own objects.

    It keeps nothing of its own: every operation asks the browser. It holds exactly one reference on the browser
    object, taken when it is made and given back when the last var referring to it goes; while it lives, the
    browser object cannot be collected.

    Failures: a browser call that fails gives false or void; nothing is logged beyond the scope trace of
    invokeMethod.

    Threads: the browser's plug-in thread only (NPAPI allows browser calls nowhere else); this class makes no
    thread hand-off.
*/
class DynamicObjectWrappingNPObject : public juce::DynamicObject
{
public:
    DynamicObjectWrappingNPObject (NPP instance, NPObject* browserObject);
    ~DynamicObjectWrappingNPObject() override;

    /** Whether the browser can read the property (NPN_GetProperty succeeds); NPN_HasProperty is not used. */
    bool hasProperty (const juce::Identifier& name) const override;

    /** The property's value, void when the browser gives none. The reference stays valid until the next read. */
    const juce::var& getProperty (const juce::Identifier& name) const override;

    void setProperty (const juce::Identifier& name, const juce::var& value) override;
    void removeProperty (const juce::Identifier& name) override;
    bool hasMethod (const juce::Identifier& name) const override;

    /** Calls the browser object's method; void when the call fails. */
    juce::var invokeMethod (juce::Identifier name, const juce::var::NativeFunctionArgs& args) override;

    NPObject* getBrowserObject() const noexcept
    {
        return source;
    }

private:
    const NPP npp;
    NPObject* const source;

    // getProperty answers a reference; this is what it refers to.
    mutable juce::var lastPropertyValue;

    JUCE_DECLARE_NON_COPYABLE (DynamicObjectWrappingNPObject)
};
