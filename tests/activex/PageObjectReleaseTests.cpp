/*  Page objects let go of on another thread than the page's (the last reference of a wrapper may drop
    anywhere): the reference on the page object is given up on the page's thread. Releasing Wine's
    JScript objects from another thread while the page's thread runs script crashed the engine.
*/

#include "ComSupport.h"
#include "ScriptHost.h"
#include "support/MessageLoop.h"

#include "win/activex/DynamicObjectWrappingIDispatch.h"
#include "win/activex/VariantConversions.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Checks what becomes of page objects that native code keeps after a script call has ended. A kept
// object sits in a wrapper made by varFromVariant, and dropping that wrapper on another thread
// must not release the object there: the release waits until the page's thread pumps messages. The
// first test does this in bulk while JScript is running, the second follows one object whose
// destructor records its thread, and the third calls a method of a kept VBScript object. Script
// output arrives through the line callback given to ScriptHost, which is closed before it is
// released.
TEST (PageObjectRelease, JScriptObjectsReleasedOnAnotherThreadLeaveTheEngineWorking)
{
    std::vector<juce::var> kept;
    auto* pluginObject = new ScriptObject();
    pluginObject->addMethod (L"keep",
                             [&kept] (const VARIANT* arguments, UINT count, VARIANT*)
                             {
                                 if (count > 0)
                                     kept.push_back (varFromVariant (arguments[0]));

                                 return S_OK;
                             });

    std::vector<std::wstring> lines;
    auto* scripts = new ScriptHost (nullptr, L"plugin", pluginObject,
                                    [&lines] (const std::wstring& line) { lines.push_back (line); });
    std::wstring problem;
    ASSERT_TRUE (scripts->start (problem)) << juce::String (problem.c_str());

    constexpr int rounds = 200;

    for (int round = 0; round < rounds; ++round)
    {
        // Every call passes a new object that itself holds a function and an array, so one wrapper
        // stands for several engine objects.
        ASSERT_TRUE (
            scripts->run (L"for (var i = 0; i < 50; i++)"
                          L"    plugin.keep ({ onConnected: function (m) { return m + i; }, n: [i, 'x' + i] });"));
        auto batch = std::move (kept);
        // A moved-from vector is only promised to be valid, not empty; clearing it makes the count
        // of 50 hold in the next round too.
        kept.clear();
        ASSERT_EQ (batch.size(), 50u);

        // Another thread drops the last references while this one keeps the engine busy.
        std::thread other ([batch = std::move (batch)]() mutable { batch.clear(); });
        // Builds 200 short-lived objects, so the engine allocates while the other thread lets go
        // of its batch. The digits of 0 to 199 make 10 + 180 + 300 = 490 characters, logged once
        // per round.
        ASSERT_TRUE (scripts->run (L"var s = ''; for (var j = 0; j < 200; j++) s += { a: j }.a;"
                                   L"console.log (s.length);"));
        // Joining first means the whole batch has been dropped before the pump starts, so its
        // releases are not left to overlap the next round.
        other.join();
        pumpMessagesFor (2); // the releases run here, on the page's thread
    }

    // By now 200 rounds of 50 objects, 10000 in all, have gone through the other thread.
    ASSERT_TRUE (scripts->run (L"console.log ('still working ' + (1 + 2));"));
    ASSERT_FALSE (lines.empty());
    EXPECT_EQ (lines.back(), L"page: still working 3");
    EXPECT_FALSE (scripts->hadScriptError());

    scripts->close();
    scripts->Release();
    pluginObject->Release();
}

namespace
{
/** A page object that notes the thread of its last release. */
class ReleaseWitness : public ScriptObject
{
public:
    explicit ReleaseWitness (DWORD& thread)
        : releasedOn (thread)
    {
    }

    ~ReleaseWitness() override
    {
        // A destructor runs on whichever thread gives up the last reference, so this records
        // exactly the thread the test asks about.
        releasedOn = GetCurrentThreadId();
    }

private:
    // Refers to a local of the test, which must therefore outlive the object.
    DWORD& releasedOn;
};
} // namespace

TEST (PageObjectRelease, AWrapperDroppedOnAnotherThreadReleasesThePageObjectOnItsOwnThread)
{
    // Windows gives no thread the id 0, so 0 means the object is still alive.
    DWORD releasedOn = 0;
    auto* page = new ReleaseWitness (releasedOn);

    VARIANT v;
    VariantInit (&v);
    v.vt = VT_DISPATCH;
    // The variant only borrows the pointer: no reference is added for it, and so it must not be
    // cleared with VariantClear either.
    v.pdispVal = page;
    auto wrapped = varFromVariant (v);
    page->Release(); // only the wrapper holds it now

    // Moving the var into the lambda leaves no second holder behind in the test, so the assignment
    // on the other thread drops the last reference to the wrapper.
    std::thread other ([wrapped = std::move (wrapped)]() mutable { wrapped = juce::var(); });
    other.join();
    EXPECT_EQ (releasedOn, 0u); // not released on the other thread

    // Nothing has been pumped on this thread until now, so the release could not have run earlier.
    // The wait ends as soon as the destructor has written an id.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return releasedOn != 0; }, 5000));
    EXPECT_EQ (releasedOn, GetCurrentThreadId());
}

TEST (VBScriptPage, AVBScriptClassObjectPassedByReferenceIsCalledBack)
{
    juce::var kept;
    auto* pluginObject = new juce::DynamicObject();
    pluginObject->setMethod ("keep",
                             [&kept] (const juce::var::NativeFunctionArgs& args)
                             {
                                 // Keeps the second argument and returns the first as text, so one
                                 // call shows both directions of the conversion.
                                 kept = args.numArguments > 1 ? args.arguments[1] : juce::var();
                                 return juce::var (args.numArguments > 0 ? args.arguments[0].toString() : "");
                             });
    VARIANT plugin;
    // This variant owns the reference that keeps the plug-in object's IDispatch alive for the
    // host; it is cleared last.
    variantFromVar (juce::var (pluginObject), plugin);

    std::vector<std::wstring> lines;
    auto* scripts = new ScriptHost (
        nullptr, L"plugin", plugin.pdispVal, [&lines] (const std::wstring& line) { lines.push_back (line); },
        ScriptHost::Language::vbscript);
    std::wstring problem;
    ASSERT_TRUE (scripts->start (problem)) << juce::String (problem.c_str());

    ASSERT_TRUE (scripts->run (L"Class PageCallbacks\n"
                               L"    Public Sub onConnected(text)\n"
                               L"        console.log \"onConnected \" & text\n"
                               L"    End Sub\n"
                               L"End Class\n"
                               L"Dim pageName, callbacks\n"
                               L"pageName = \"A VBScript page\"\n"
                               L"Set callbacks = New PageCallbacks\n"
                               L"console.log \"keep gives \" & plugin.keep(pageName, callbacks)\n"));
    ASSERT_TRUE (kept.isObject());

    auto* wrapper = dynamic_cast<DynamicObjectWrappingIDispatch*> (kept.getDynamicObject());
    ASSERT_NE (wrapper, nullptr);
    DISPID id = 0;
    EXPECT_EQ (wrapper->getIdOf ("onConnected", id), S_OK);
    const juce::var arguments[] = { "from the plug-in" };
    // The call comes from native code after the script has finished, so it works only if the
    // wrapper still holds the class instance.
    kept.getDynamicObject()->invokeMethod ("onConnected", juce::var::NativeFunctionArgs (kept, arguments, 1));

    EXPECT_EQ (lines, (std::vector<std::wstring> { L"page: keep gives A VBScript page",
                                                   L"page: onConnected from the plug-in" }));
    // The callback object is let go before the engine that made it is closed.
    kept = juce::var();
    scripts->close();
    scripts->Release();
    VariantClear (&plugin);
}
