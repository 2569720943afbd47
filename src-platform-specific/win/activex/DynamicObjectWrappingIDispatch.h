#pragma once

#include <windows.h>
#include <oleauto.h>

#include <juce_core/juce_core.h>

class DynamicObjectContext;

/** Presents a page object (a callback object, a function) to the plug-in as a DynamicObject.

    Holds one reference on the page object. invokeMethod() may be called from any thread and is
    carried to the thread that constructed the wrapper (its DynamicObjectContext): there it runs at
    once and returns the page's result; from elsewhere it returns the integer 0 at once and runs later.
    The property operations and the method test use the page object on the calling thread, so callers
    use them only on the creator thread. Failures of the page object are logged and give void (the
    texts of its exception record are freed).
    The reference on the page object is given up on the creator thread too: a wrapper destroyed
    elsewhere posts the release there (and releases at once only when it cannot be posted). The
    wrapper holds a use of its thread's context from its construction until that release.
*/
class DynamicObjectWrappingIDispatch : public juce::DynamicObject
{
public:
    explicit DynamicObjectWrappingIDispatch (IDispatch* source);
    ~DynamicObjectWrappingIDispatch() override;

    bool hasProperty (const juce::Identifier& name) const override;
    const juce::var& getProperty (const juce::Identifier& name) const override;
    void setProperty (const juce::Identifier& name, const juce::var& value) override;
    void removeProperty (const juce::Identifier& name) override;
    bool hasMethod (const juce::Identifier& name) const override;
    juce::var invokeMethod (juce::Identifier name, const juce::var::NativeFunctionArgs& args) override;

    /** The page object's DISPID for a name (through IDispatchEx::GetDispID where GetIDsOfNames is not
        implemented), or the failure.
    */
    HRESULT getIdOf (const juce::Identifier& name, DISPID& id) const;

    IDispatch* getSource() const noexcept
    {
        return source;
    }

    DWORD getCreatorThread() const noexcept
    {
        return creatorThread;
    }

private:
    IDispatch* const source;
    const DWORD creatorThread;
    DynamicObjectContext* const context; // one use of it; nullptr once contexts are cleared
    mutable juce::var lastProperty;      // getProperty hands out a reference

    JUCE_DECLARE_NON_COPYABLE (DynamicObjectWrappingIDispatch)
};
