/*  The IDispatch bridge: DISPIDs from names, Invoke on a dynamic object, the two value conversions,
    and page callbacks carried to the page object's thread.
*/

#include "support/ChildOutput.h"
#include "ComSupport.h"
#include "support/MessageLoop.h"

#include "win/activex/DispatchNamePool.h"
#include "win/activex/DynamicObjectContext.h"
#include "win/activex/DynamicObjectWrappingIDispatch.h"
#include "win/activex/IDispatchWrappingDynamicObject.h"
#include "win/activex/VariantConversions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace
{
// Asks the pool for one name, as a script engine would. The cast is needed because GetIDsOfNames
// takes non-const strings. A refusal is reported as a failure but does not stop the test.
DISPID idOf (DispatchNamePool& pool, const wchar_t* name)
{
    auto* text = const_cast<LPOLESTR> (name);
    DISPID id = 0;
    EXPECT_EQ (pool.GetIDsOfNames (&text, 1, &id), S_OK);
    return id;
}

/** A plug-in side object: property "level", methods "join" (its arguments joined by "|"), "Aa" and "BB". */
juce::var makeScriptObject()
{
    // Reference counted: the var returned at the end owns the object, which goes with the last var
    // that refers to it.
    auto* object = new juce::DynamicObject();
    // An int on purpose, so that a test can tell the untouched 7 from a value put as text.
    object->setProperty ("level", 7);
    object->setMethod ("join",
                       [] (const juce::var::NativeFunctionArgs& args)
                       {
                           juce::StringArray parts;

                           for (int i = 0; i < args.numArguments; ++i)
                               parts.add (args.arguments[i].toString());

                           return juce::var (parts.joinIntoString ("|"));
                       });
    // Each of these two returns its own name, so a call that reaches the wrong one of them is
    // visible in the result.
    object->setMethod ("Aa", [] (const juce::var::NativeFunctionArgs&) { return juce::var ("Aa"); });
    object->setMethod ("BB", [] (const juce::var::NativeFunctionArgs&) { return juce::var ("BB"); });
    return juce::var (object);
}

// The caller owns the string and has to pass the VARIANT to VariantClear.
VARIANT bstrVariant (const wchar_t* text)
{
    VARIANT v;
    VariantInit (&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString (text);
    return v;
}

/** One call of a page function, as the page saw it. */
struct PageCall
{
    DWORD thread;
    std::wstring argument;
};

/** A page object whose "onConnected" records each call and answers 42. */
struct PageObject
{
    PageObject()
    {
        // The lambda keeps this, so a PageObject must stay where it was made and must outlive any
        // call to its object.
        object->addMethod (L"onConnected",
                           [this] (const VARIANT* arguments, UINT count, VARIANT* result)
                           {
                               calls.push_back ({ GetCurrentThreadId(), count > 0 ? textOf (arguments[0]) : L"" });

                               // A caller that wants no answer passes a null result; the call is
                               // recorded all the same.
                               if (result != nullptr)
                               {
                                   result->vt = VT_I4;
                                   result->lVal = 42;
                               }

                               return S_OK;
                           });
    }

    ~PageObject()
    {
        // Gives up the test's own reference only. A wrapper that is still alive keeps the script
        // object in existence.
        object->Release();
    }

    /** The page object as the plug-in sees it. */
    juce::var wrapped() const
    {
        VARIANT v;
        VariantInit (&v);
        v.vt = VT_DISPATCH;
        // The VARIANT borrows the pointer without an AddRef. It must therefore not be cleared, as
        // VariantClear would release the reference that belongs to the test.
        v.pdispVal = object;
        return varFromVariant (v);
    }

    /** References on the page object besides the test's own. */
    ULONG otherReferences() const
    {
        // COM has no call to read a reference count, so it is taken from what Release returns.
        // With the test's reference and one wrapper, AddRef raises the count to 3, Release gives
        // 2, and less the test's own that is 1.
        object->AddRef();
        return object->Release() - 1;
    }

    // Initialised before the constructor's body runs, which already needs it for addMethod.
    ScriptObject* object = new ScriptObject();
    std::vector<PageCall> calls;
};

juce::var callOnConnected (const juce::var& wrapped, const juce::String& argument)
{
    // The array lives only until this function returns, so a call that runs later on another
    // thread has to carry its own copy of the argument.
    const juce::var arguments[] = { argument };
    return wrapped.getDynamicObject()->invokeMethod ("onConnected",
                                                     juce::var::NativeFunctionArgs (wrapped, arguments, 1));
}
} // namespace

TEST (DispatchNamePool, OneNameKeepsOneIdAndTheHashIsTheUtf16Hash)
{
    DispatchNamePool pool;
    const auto first = idOf (pool, L"onConnected");

    EXPECT_EQ (idOf (pool, L"onConnected"), first);
    EXPECT_EQ (first, DispatchNamePool::hashOf (L"onConnected"));
    // The figure can be checked by hand with 31 as the multiplier: 65 * 31 + 97 = 2112. "BB" gives
    // the same, 66 * 31 + 66 = 2112, which is why the two names serve as the colliding pair in the
    // next test.
    EXPECT_EQ (DispatchNamePool::hashOf (L"Aa"), 2112);
    EXPECT_EQ (pool.getNameFor (first), "onConnected");
    // An id the pool never gave out yields an empty name, not an error.
    EXPECT_EQ (pool.getNameFor (12345), "");
}

TEST (DispatchNamePool, TwoNamesWithOneHashGetIdsOfTheirOwn)
{
    DispatchNamePool pool;
    // The precondition of the test: without equal hashes the checks below would pass without
    // touching the collision.
    ASSERT_EQ (DispatchNamePool::hashOf (L"Aa"), DispatchNamePool::hashOf (L"BB"));
    const auto aa = idOf (pool, L"Aa");
    const auto bb = idOf (pool, L"BB");
    EXPECT_NE (aa, bb);
    // Asked again after the collision, both names must keep the ids they got first, because a
    // script engine may hold on to an id.
    EXPECT_EQ (idOf (pool, L"Aa"), aa);
    EXPECT_EQ (idOf (pool, L"BB"), bb);

    for (const auto& [id, expected] : { std::pair (aa, L"Aa"), std::pair (bb, L"BB") })
    {
        VARIANT result;
        VariantInit (&result);
        DISPPARAMS none = {};
        // The ids belong to the pool and not to an object, so a fresh object for each call is
        // answered correctly. The result text shows that the id led back to the right name.
        ASSERT_EQ (pool.dispatchInvoke (makeScriptObject(), id, DISPATCH_METHOD, &none, &result), S_OK);
        EXPECT_EQ (textOf (result), expected);
        VariantClear (&result);
    }
}

TEST (DispatchNamePool, ReadingANameThatHashesLikeAMethodLeavesTheMethodWorking)
{
    // The names differ in their last two characters only, and these weigh the same: with 31 as the
    // multiplier "at" gives 97 * 31 + 116 = 3123 and "bU" gives 98 * 31 + 85 = 3123.
    ASSERT_EQ (DispatchNamePool::hashOf (L"heartBebU"), DispatchNamePool::hashOf (L"heartBeat"));
    DispatchNamePool pool;
    auto* object = new juce::DynamicObject();
    object->setMethod ("heartBeat", [] (const juce::var::NativeFunctionArgs&) { return juce::var (1); });
    const juce::var value (object);
    DISPPARAMS none = {};
    VARIANT result;
    VariantInit (&result);

    EXPECT_EQ (pool.dispatchInvoke (value, idOf (pool, L"heartBeat"), DISPATCH_METHOD, &none, &result), S_OK);
    // This lookup puts the second name into the pool and must fail for that name alone. If it took
    // over the first name's id, the method call after it would no longer find heartBeat.
    EXPECT_EQ (pool.dispatchInvoke (value, idOf (pool, L"heartBebU"), DISPATCH_PROPERTYGET, &none, &result),
               DISP_E_MEMBERNOTFOUND);
    // The VARIANT is used again for the next call and has to be empty before that.
    VariantClear (&result);
    EXPECT_EQ (pool.dispatchInvoke (value, idOf (pool, L"heartBeat"), DISPATCH_METHOD, &none, &result), S_OK);
    EXPECT_EQ (textOf (result), L"1");
    VariantClear (&result);
}

TEST (DispatchNamePool, NamedArgumentsAreRefusedButAPropertyPutsOwn)
{
    DispatchNamePool pool;
    const auto value = makeScriptObject();
    VARIANT argument = bstrVariant (L"x");
    // 5 is just an id that is not DISPID_PROPERTYPUT.
    DISPID named = 5, put = DISPID_PROPERTYPUT;

    DISPPARAMS namedCall = { &argument, &named, 1, 1 };
    // One argument, and that one named. A method call is refused, and so is the property put that
    // follows, because the name is not the one reserved for puts.
    EXPECT_EQ (pool.dispatchInvoke (value, idOf (pool, L"join"), DISPATCH_METHOD, &namedCall, nullptr),
               DISP_E_NONAMEDARGS);
    EXPECT_EQ (pool.dispatchInvoke (value, idOf (pool, L"level"), DISPATCH_PROPERTYPUT, &namedCall, nullptr),
               DISP_E_NONAMEDARGS);
    EXPECT_EQ (value.getDynamicObject()->getProperty ("level"), juce::var (7)); // untouched

    // Automation callers mark the new value of a property put with DISPID_PROPERTYPUT, so this one
    // named argument has to be let through.
    DISPPARAMS namedPut = { &argument, &put, 1, 1 };
    EXPECT_EQ (pool.dispatchInvoke (value, idOf (pool, L"level"), DISPATCH_PROPERTYPUT, &namedPut, nullptr), S_OK);
    EXPECT_EQ (value.getDynamicObject()->getProperty ("level"), juce::var ("x"));
    VariantClear (&argument);
}

TEST (DispatchNamePool, RefusesNullArraysFromTheCaller)
{
    DispatchNamePool pool;
    DISPID id = 0;
    LPOLESTR missing[] = { nullptr };

    EXPECT_EQ (pool.GetIDsOfNames (nullptr, 1, &id), E_POINTER);
    // A null array or a null place for the ids is E_POINTER, while a null name inside a valid
    // array is E_INVALIDARG. With both wrong, as in the next line, E_POINTER wins.
    EXPECT_EQ (pool.GetIDsOfNames (missing, 1, &id), E_INVALIDARG);
    EXPECT_EQ (pool.GetIDsOfNames (missing, 1, nullptr), E_POINTER);
}

TEST (DispatchNamePool, DispatchInvokeTable)
{
    struct Case
    {
        const char* what;
        const wchar_t* name;
        WORD flags;
        std::vector<const wchar_t*> arguments; // in page order
        bool withResult;
        HRESULT expected;
        std::wstring expectedResult;
    };

    // Scripts in VBScript cannot tell a property read from a call without arguments and send both
    // flags at once; the object decides. On "level" that gives the value 7, on "join" it makes the
    // call.
    const Case cases[] = {
        { "method with arguments in page order", L"join", DISPATCH_METHOD, { L"a", L"b", L"c" }, true, S_OK, L"a|b|c" },
        { "method without a result VARIANT", L"join", DISPATCH_METHOD, { L"a" }, false, S_OK, L"" },
        { "method or property get (VBScript) on a property",
          L"level",
          DISPATCH_METHOD | DISPATCH_PROPERTYGET,
          {},
          true,
          S_OK,
          L"7" },
        { "method or property get (VBScript) on a method",
          L"join",
          DISPATCH_METHOD | DISPATCH_PROPERTYGET,
          { L"a", L"b" },
          true,
          S_OK,
          L"a|b" },
        { "property put by reference (VBScript's Set)", L"level", DISPATCH_PROPERTYPUTREF, { L"9" }, false, S_OK, L"" },
        { "property get", L"level", DISPATCH_PROPERTYGET, {}, true, S_OK, L"7" },
        { "property get without a result", L"level", DISPATCH_PROPERTYGET, {}, false, DISP_E_MEMBERNOTFOUND, L"" },
        { "property put without an argument", L"level", DISPATCH_PROPERTYPUT, {}, false, DISP_E_MEMBERNOTFOUND, L"" },
        { "property put", L"level", DISPATCH_PROPERTYPUT, { L"9" }, false, S_OK, L"" },
        { "a name the object lacks", L"missing", DISPATCH_METHOD, {}, true, DISP_E_MEMBERNOTFOUND, L"" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        DispatchNamePool pool;
        // A new object and a new pool for each row, so a row that puts "9" does not change the 7
        // that other rows read.
        const auto value = makeScriptObject();
        const auto id = idOf (pool, c.name);

        std::vector<VARIANT> variants;

        // DISPPARAMS holds arguments in reverse: "a", "b", "c" go in as c, b, a. The bridge has to
        // turn them round again, which is what the expected "a|b|c" checks.
        for (auto it = c.arguments.rbegin(); it != c.arguments.rend(); ++it) // the last argument first
            variants.push_back (bstrVariant (*it));

        DISPPARAMS parameters = { variants.data(), nullptr, (UINT)variants.size(), 0 };
        VARIANT result;
        VariantInit (&result);

        EXPECT_EQ (pool.dispatchInvoke (value, id, c.flags, &parameters, c.withResult ? &result : nullptr), c.expected);
        // Also checked for failed calls and for calls without a result: the VARIANT is then still
        // empty and gives an empty text.
        EXPECT_EQ (textOf (result), c.expectedResult);
        VariantClear (&result);

        // The arguments stay the caller's property during and after Invoke, so they are freed here
        // and not by the bridge.
        for (auto& v : variants)
            VariantClear (&v);
    }

    DispatchNamePool pool;
    const auto value = makeScriptObject();
    const auto level = idOf (pool, L"level");
    VARIANT nine = bstrVariant (L"9");
    DISPPARAMS put = { &nine, nullptr, 1, 0 };
    ASSERT_EQ (pool.dispatchInvoke (value, level, DISPATCH_PROPERTYPUT, &put, nullptr), S_OK);
    // The table can check only what a put returns; this checks that the value arrived, and that it
    // was stored as the text "9" without being turned into a number.
    EXPECT_EQ (value.getDynamicObject()->getProperty ("level"), juce::var ("9"));
    VariantClear (&nine);

    // Says two arguments but brings no array. The count must not be believed before the pointer is
    // checked.
    DISPPARAMS countWithoutArray = { nullptr, nullptr, 2, 0 };
    EXPECT_EQ (pool.dispatchInvoke (value, idOf (pool, L"join"), DISPATCH_METHOD, &countWithoutArray, nullptr),
               E_INVALIDARG);
    // The target is a number and not an object, so there is no member to find. The parameters are
    // null as well.
    EXPECT_EQ (pool.dispatchInvoke (juce::var (3), level, DISPATCH_PROPERTYGET, nullptr, nullptr),
               DISP_E_MEMBERNOTFOUND);
}

TEST (VariantConversions, VariantToVarTable)
{
    // This and the locals below are what the by-reference rows point at, so they have to live
    // until the loop has ended.
    LONG byRefLong = 42;
    BSTR byRefText = SysAllocString (L"by reference");
    VARIANT innerText = bstrVariant (L"a VBScript variable"); // VBScript passes every variable so
    VARIANT innerLong;
    VariantInit (&innerLong);
    innerLong.vt = VT_BYREF | VT_I4;
    innerLong.plVal = &byRefLong;
    VARIANT innerVariantReference;
    VariantInit (&innerVariantReference);
    innerVariantReference.vt = VT_BYREF | VT_VARIANT;
    // Builds the chain reference, reference, text. One VARIANT reference is followed, and its
    // target may in turn refer to a plain value such as byRefLong; a second VARIANT reference is
    // not followed and converts to void.
    innerVariantReference.pvarVal = &innerText;

    struct Case
    {
        const char* what;
        VARTYPE type;
        std::function<void (VARIANT&)> fill;
        juce::var expected;
    };

    // The 64-bit rows expect decimal text, so 5000000000 becomes "5000000000" with no digit lost.
    // The unsigned 32-bit row keeps its bits instead, and 0xFFFFFFFF reads as -1. Types with no
    // counterpart, and null references, become void.
    const Case cases[] = {
        { "VT_I1", VT_I1, [] (VARIANT& v) { v.cVal = -5; }, -5 },
        { "VT_UI1", VT_UI1, [] (VARIANT& v) { v.bVal = 200; }, 200 },
        { "VT_I2", VT_I2, [] (VARIANT& v) { v.iVal = -30000; }, -30000 },
        { "VT_UI2", VT_UI2, [] (VARIANT& v) { v.uiVal = 60000; }, 60000 },
        { "VT_I4", VT_I4, [] (VARIANT& v) { v.lVal = -7; }, -7 },
        { "VT_UI4 reinterpreted", VT_UI4, [] (VARIANT& v) { v.ulVal = 0xFFFFFFFFu; }, -1 },
        { "VT_INT", VT_INT, [] (VARIANT& v) { v.intVal = 12; }, 12 },
        { "VT_I8 beyond 32 bits", VT_I8, [] (VARIANT& v) { v.llVal = 5000000000LL; }, "5000000000" },
        { "VT_I8 negative", VT_I8, [] (VARIANT& v) { v.llVal = -5000000000LL; }, "-5000000000" },
        { "VT_UI8", VT_UI8, [] (VARIANT& v) { v.ullVal = UINT64_MAX; }, "18446744073709551615" },
        { "VT_R4", VT_R4, [] (VARIANT& v) { v.fltVal = 1.5f; }, 1.5 },
        { "VT_R8", VT_R8, [] (VARIANT& v) { v.dblVal = -2.25; }, -2.25 },
        { "VT_BOOL VARIANT_TRUE", VT_BOOL, [] (VARIANT& v) { v.boolVal = VARIANT_TRUE; }, true },
        { "VT_BOOL 1", VT_BOOL, [] (VARIANT& v) { v.boolVal = 1; }, true },
        { "VT_BOOL 0", VT_BOOL, [] (VARIANT& v) { v.boolVal = 0; }, false },
        { "VT_EMPTY", VT_EMPTY, [] (VARIANT&) {}, {} },
        { "VT_NULL", VT_NULL, [] (VARIANT&) {}, {} },
        { "VT_DATE", VT_DATE, [] (VARIANT& v) { v.date = 1.0; }, {} },
        { "an array", VT_ARRAY | VT_I4, [] (VARIANT& v) { v.parray = nullptr; }, {} },
        { "VT_I4 by reference", VT_BYREF | VT_I4, [&] (VARIANT& v) { v.plVal = &byRefLong; }, 42 },
        { "VT_BSTR by reference", VT_BYREF | VT_BSTR, [&] (VARIANT& v) { v.pbstrVal = &byRefText; }, "by reference" },
        { "a null reference", VT_BYREF | VT_I4, [] (VARIANT& v) { v.plVal = nullptr; }, {} },
        { "a null BSTR", VT_BSTR, [] (VARIANT& v) { v.bstrVal = nullptr; }, "" },
        { "a VARIANT by reference", VT_BYREF | VT_VARIANT, [&] (VARIANT& v) { v.pvarVal = &innerText; },
          "a VBScript variable" },
        { "a VARIANT by reference holding a reference", VT_BYREF | VT_VARIANT,
          [&] (VARIANT& v) { v.pvarVal = &innerLong; }, 42 },
        { "a VARIANT reference to a VARIANT reference (not allowed)",
          VT_BYREF | VT_VARIANT,
          [&] (VARIANT& v) { v.pvarVal = &innerVariantReference; },
          {} },
        { "a null VARIANT reference", VT_BYREF | VT_VARIANT, [] (VARIANT& v) { v.pvarVal = nullptr; }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Never cleared, because it owns nothing: the pointers that fill puts in are either null
        // or belong to the locals above.
        VARIANT v;
        VariantInit (&v);
        v.vt = c.type;
        c.fill (v);
        const auto converted = varFromVariant (v);

        // juce::var compares loosely, so that 42 equals "42". The type is therefore checked
        // separately, or a number converted to text would pass.
        EXPECT_TRUE (converted.hasSameTypeAs (c.expected));
        EXPECT_EQ (converted, c.expected);
    }

    SysFreeString (byRefText);
    VariantClear (&innerText);
}

TEST (VariantConversions, VarToVariantTable)
{
    struct Case
    {
        const char* what;
        juce::var value;
        VARTYPE expectedType;
        std::wstring expectedText;
    };

    const Case cases[] = {
        { "void", {}, VT_EMPTY, L"" },
        { "int", 12, VT_INT, L"12" },
        { "bool", true, VT_BOOL, L"True" },
        { "double", 2.5, VT_R8, L"2.5" },
        { "string", "text", VT_BSTR, L"text" },
        { "method",
          juce::var (juce::var::NativeFunction ([] (const juce::var::NativeFunctionArgs&) { return juce::var(); })),
          VT_EMPTY, L"" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Left uninitialised on purpose of the check: variantFromVar has to set the whole VARIANT,
        // including VT_EMPTY for a void.
        VARIANT v;
        variantFromVar (c.value, v);
        EXPECT_EQ (v.vt, c.expectedType);

        if (c.expectedType == VT_BOOL)
        {
            // Automation's true is -1, all bits set. A plain 1 would count as true in many places
            // but fail a script's comparison with True.
            EXPECT_EQ (v.boolVal, VARIANT_TRUE);
        }
        else if (c.expectedType != VT_EMPTY)
        {
            EXPECT_EQ (textOf (v), c.expectedText);
        }

        VariantClear (&v);
    }

    VARIANT object;
    variantFromVar (makeScriptObject(), object);
    ASSERT_EQ (object.vt, VT_DISPATCH);
    LPOLESTR name = const_cast<LPOLESTR> (L"level");
    DISPID id = 0;
    // The id is asked from the wrapper and not from a pool of the test's own, so the round trip
    // goes through the interface a page would use.
    ASSERT_EQ (object.pdispVal->GetIDsOfNames (IID_NULL, &name, 1, 0, &id), S_OK);
    DISPPARAMS none = {};
    VARIANT level;
    VariantInit (&level);
    EXPECT_EQ (object.pdispVal->Invoke (id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &level, nullptr, nullptr), S_OK);
    EXPECT_EQ (textOf (level), L"7");
    VariantClear (&object); // the wrapper's one reference: it goes now
}

TEST (DynamicObjectContext, ACallbackOnTheCreatorThreadRunsAtOnceAndReturnsThePagesResult)
{
    PageObject page;
    const auto wrapped = page.wrapped();

    // The answer 42 can come back only because the call runs straight through on this thread; no
    // message is pumped in this test.
    EXPECT_EQ (callOnConnected (wrapped, "now"), juce::var (42));
    ASSERT_EQ (page.calls.size(), 1u);
    EXPECT_EQ (page.calls[0].thread, GetCurrentThreadId());
    EXPECT_EQ (page.calls[0].argument, L"now");
    EXPECT_TRUE (wrapped.getDynamicObject()->hasMethod ("onConnected"));
    EXPECT_FALSE (wrapped.getDynamicObject()->hasProperty ("missing"));
}

TEST (DynamicObjectContext, ACallbackFromAnotherThreadReturnsZeroAndRunsLaterOnTheCreatorThreadInOrder)
{
    PageObject page;
    const auto wrapped = page.wrapped();
    // Filled by the other thread and read after join, so it needs no lock.
    std::vector<juce::var> answers;

    std::thread other (
        [&]
        {
            for (const auto* argument : { "first", "second", "third" })
                answers.push_back (callOnConnected (wrapped, argument));
        });
    other.join();

    // The calls must not wait for the page's thread: that thread is blocked in join and pumps no
    // messages, so a waiting call would never return. They answer 0 at once instead.
    EXPECT_EQ (answers, (std::vector<juce::var> { 0, 0, 0 }));
    EXPECT_TRUE (page.calls.empty()); // nothing ran on the other thread

    // The posted calls run only while this thread handles its messages. The limit of 5 seconds
    // keeps a lost call from hanging the test.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return page.calls.size() == 3; }, 5000));
    const wchar_t* expected[] = { L"first", L"second", L"third" };

    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (page.calls[i].thread, GetCurrentThreadId());
        EXPECT_EQ (page.calls[i].argument, expected[i]);
    }
}

TEST (DynamicObjectContext, ACallThatCannotBePostedLetsGoOfThePageObject)
{
    PageObject page;
    juce::var wrapped;

    // The page object's thread makes the wrapper (and so its context), then its window goes.
    std::thread owner (
        [&]
        {
            wrapped = page.wrapped();
            // The context was made for this thread when the page object was wrapped on it. The
            // lookup has to happen here as well, because a window can be destroyed only by the
            // thread that created it.
            auto* context = DynamicObjectContext::find (GetCurrentThreadId());
            ASSERT_NE (context, nullptr);
            DestroyWindow (context->getWindow());
        });
    owner.join();

    // The caller is not the thread that made the wrapper, so the call has to be posted, and there
    // is no window left to post to. The result is 0, the same as for a call that was posted.
    EXPECT_EQ (callOnConnected (wrapped, "lost"), juce::var (0));
    wrapped = juce::var();
    // Counted after the last var is gone, so any reference still there would belong to the call
    // that was never delivered.
    EXPECT_EQ (page.otherReferences(), 0u); // no delegate keeps the wrapper, and so the page object, alive
    pumpMessagesFor (50);
    EXPECT_TRUE (page.calls.empty());
}

// Clearing the contexts is for ever, so it runs in a child process (see the next test).
TEST (DynamicObjectContextCleared, DISABLED_NothingIsPostedOrRunAfterClearContexts)
{
    PageObject page;
    // Wrapped before the contexts are cleared, so the object has had a context that it can lose.
    const auto wrapped = page.wrapped();

    DynamicObjectContext::clearContexts();

    // Void, and not the 0 of a posted call: after clearing, a call is dropped even on the page
    // object's own thread.
    EXPECT_TRUE (callOnConnected (wrapped, "here").isVoid());
    // Starts as 1, so void can only be the answer of the call.
    juce::var fromOther (1);
    std::thread other ([&] { fromOther = callOnConnected (wrapped, "there"); });
    other.join();
    EXPECT_TRUE (fromOther.isVoid());
    EXPECT_EQ (DynamicObjectContext::find (GetCurrentThreadId()), nullptr);

    pumpMessagesFor (100);
    EXPECT_TRUE (page.calls.empty());
}

TEST (DynamicObjectContext, ClearContextsStopsEveryCall)
{
    juce::ChildProcess child;
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    ASSERT_TRUE (child.start (juce::StringArray {
        self, "--gtest_also_run_disabled_tests", "--gtest_filter=DynamicObjectContextCleared.*", "--gtest_color=no" }));
    juce::String output;
    readOutputUntilEnded (child, output, 30000);

    EXPECT_EQ (child.getExitCode(), 0u) << output;
    // gtest can also exit with 0 when the filter matches no test, so the line that counts one
    // passed test is needed as well. Colours are switched off so that no control codes split this
    // text.
    EXPECT_TRUE (output.contains ("[  PASSED  ] 1 test")) << output;
}

namespace
{
/** Watches the task allocator, which BSTRs come from: the blocks allocated and not yet freed. */
class AllocationSpy : public ComObject<ComInterface<IMallocSpy, IID_IMallocSpy>>
{
public:
    SIZE_T STDMETHODCALLTYPE PreAlloc (SIZE_T request) override
    {
        return request;
    }

    void* STDMETHODCALLTYPE PostAlloc (void* actual) override
    {
        // A failed allocation returns null and leaves nothing that would have to be freed.
        if (actual != nullptr)
            live.insert (actual);

        return actual;
    }

    void* STDMETHODCALLTYPE PreFree (void* request, BOOL) override
    {
        // Blocks allocated before the spy was registered are not in the set; erasing them does
        // nothing, so they do not disturb the count.
        live.erase (request);
        return request;
    }

    void STDMETHODCALLTYPE PostFree (BOOL) override {}

    SIZE_T STDMETHODCALLTYPE PreRealloc (void* request, SIZE_T size, void** newRequest, BOOL) override
    {
        // The old block leaves the set here and PostRealloc enters the new one, so a resized block
        // counts once whether it moved or not.
        live.erase (request);
        *newRequest = request;
        return size;
    }

    void* STDMETHODCALLTYPE PostRealloc (void* actual, BOOL) override
    {
        return PostAlloc (actual);
    }

    void* STDMETHODCALLTYPE PreGetSize (void* request, BOOL) override
    {
        return request;
    }

    SIZE_T STDMETHODCALLTYPE PostGetSize (SIZE_T actual, BOOL) override
    {
        return actual;
    }

    void* STDMETHODCALLTYPE PreDidAlloc (void* request, BOOL) override
    {
        return request;
    }

    int STDMETHODCALLTYPE PostDidAlloc (void*, BOOL, int actual) override
    {
        return actual;
    }

    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}

    std::set<void*> live;
};

/** A page object whose property get and put fail and describe the failure in the exception record. */
class FailingPageObject : public ScriptObject
{
public:
    FailingPageObject()
    {
        // Makes the name known, so that asking for its id succeeds and the wrapper gets as far as
        // Invoke. The body never runs, because Invoke is overridden below.
        addMethod (L"level", [] (const VARIANT*, UINT, VARIANT*) { return S_OK; });
    }

    HRESULT STDMETHODCALLTYPE Invoke (DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO* exception,
                                      UINT*) override
    {
        // With DISP_E_EXCEPTION the three strings become the caller's to free. One get and one put
        // make the six texts that the test below accounts for.
        if (exception != nullptr)
        {
            exception->bstrSource = SysAllocString (L"the page");
            exception->bstrDescription = SysAllocString (L"the getter failed");
            exception->bstrHelpFile = SysAllocString (L"help.html");
        }

        return DISP_E_EXCEPTION;
    }
};
} // namespace

TEST (PageObjectFailures, TheExceptionTextsOfFailingGettersAndSettersAreFreed)
{
    // BSTRs come from the task allocator once the system's BSTR cache is off.
    using SetOaNoCacheFunction = void (WINAPI*)();
    auto noCache = reinterpret_cast<SetOaNoCacheFunction> (
        reinterpret_cast<void*> (GetProcAddress (GetModuleHandleW (L"oleaut32.dll"), "SetOaNoCache")));
    ASSERT_NE (noCache, nullptr);
    // Has to come before anything is counted: with the cache on, a freed BSTR may be kept for
    // reuse, and the spy would still see it as allocated.
    noCache();

    auto* page = new FailingPageObject();
    auto wrapped = [page]
    {
        VARIANT v;
        VariantInit (&v);
        v.vt = VT_DISPATCH;
        v.pdispVal = page;
        return varFromVariant (v);
    }();

    auto* spy = new AllocationSpy();
    ASSERT_EQ (CoRegisterMallocSpy (spy), S_OK);

    // Taken after the page object has been wrapped, so only the get and the put lie between the
    // two counts.
    const auto before = spy->live.size();
    // A getter that fails reads as void; the page's error does not reach the plug-in as a value.
    EXPECT_TRUE (wrapped.getDynamicObject()->getProperty ("level").isVoid());
    wrapped.getDynamicObject()->setProperty ("level", 3);
    const auto after = spy->live.size();

    // The spy is revoked before the test gives up its own reference and before the wrapper goes,
    // so the clean-up does not enter the count.
    CoRevokeMallocSpy();
    spy->Release();
    wrapped = juce::var();
    // The test's own reference, given up last: the wrapper has already let go of the page object
    // in the line before.
    page->Release();

    EXPECT_EQ (after, before); // six texts were handed over: none may be left
}
