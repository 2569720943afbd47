// The page demo's script bridge: a real Duktape heap on the message thread, real juce objects.

#include "bridge/PageObjectWrapper.h"
#include "bridge/PageTimers.h"
#include "bridge/ScriptEngine.h"
#include "bridge/ScriptValueBridge.h"

#include "core/ScriptValueConversion.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>

namespace
{
/** Records what the engine reports. */
struct RecordingObserver : ScriptEngine::Observer
{
    // Joins label and method with a dot, so setup called on the global plugin is stored as
    // "plugin.setup". The arguments and the result are dropped here; tests that need them capture
    // them in the native method itself.
    void pageCalledObject (const juce::String& objectLabel, const juce::String& method, const juce::Array<juce::var>&,
                           const juce::var&) override
    {
        pageCalls.add (objectLabel + "." + method);
    }

    // Separates label and method with a space, unlike the dot used for calls from the page. A call
    // to a method the page object lacks is recorded too, with " (missing)" appended, so a test can
    // tell a call that ran from one that found nothing, although both may give void.
    void objectCallingPage (const PageObjectWrapper& pageObject, const juce::String& method,
                            const juce::Array<juce::var>&, bool found) override
    {
        callsToPage.add (pageObject.getLabel() + " " + method + (found ? "" : " (missing)"));
    }

    void uncaughtScriptError (const juce::String& where, const juce::String& message) override
    {
        errors.add (where + ": " + message);
    }

    // Each list grows in call order and is not cleared during a test, so comparing a whole list
    // also proves that no extra call or error was reported.
    juce::StringArray pageCalls, callsToPage, errors;
};

// Evaluates in the page's global scope, so variables declared by one call are visible to the next.
// A script that fails is recorded as a test failure with its text and error, but the test goes on
// with whatever value came back.
juce::String evaluateText (ScriptEngine& engine, const juce::String& expression)
{
    const auto result = engine.evaluate (expression, "test.js");
    EXPECT_TRUE (result.succeeded) << expression << ": " << result.error;

    // A juce bool converts to the text "1" or "0", so it is spelled out here as script would write
    // it. Expected texts can then say "true" and cannot be confused with the number 1.
    if (result.value.isBool())
        return (bool)result.value ? "true" : "false";

    return result.value.toString();
}

juce::DynamicObject::Ptr makeObject()
{
    // The returned Ptr holds the one reference, so the count starts at 1. The reference-count
    // tests below build on that.
    return new juce::DynamicObject();
}

juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// Gives every test its own engine, and so its own globals, with the observer already attached.
// Tests move values across with setGlobal, getGlobal and evaluate, then check both what script
// sees and what the observer recorded.
class PageBridgeTest : public ::testing::Test
{
protected:
    PageBridgeTest()
    {
        engine->setObserver (&observer);
    }

    // Must stay declared before the engine: members are destroyed in reverse order, so the
    // observer, which the engine knows only by address, outlives the engine's own teardown.
    RecordingObserver observer;
    // Held by pointer so that a test can destroy the engine early with reset() while wrappers made
    // by it still exist.
    std::unique_ptr<ScriptEngine> engine = std::make_unique<ScriptEngine>();
};

//==============================================================================
TEST_F (PageBridgeTest, ScriptValuesArriveAsTheirJuceCounterparts)
{
    struct Case
    {
        const char* script;
        juce::var expected;
    };

    // Script has one number type and juce has several, so the rows around the 32-bit limits fix
    // the choice: 2147483647 still arrives as an int, while 2147483648, one above, arrives as a
    // double. undefined, null and a symbol all become void, so the native side cannot tell them
    // apart.
    const Case cases[] = {
        { "undefined", juce::var() },
        { "null", juce::var() },
        { "true", true },
        { "false", false },
        { "42", 42 },
        { "-1", -1 },
        { "-2147483648", (int)INT_MIN },
        { "2147483647", 2147483647 },
        { "2147483648", 2147483648.0 },
        { "2.5", 2.5 },
        { "1e300", 1e300 },
        { "'plain text'", "plain text" },
        { "''", juce::String() },
        { "'h\\u00e9llo \\u20ac'", utf8 ("h\xc3\xa9llo \xe2\x82\xac") },
        { "'\\ud83d\\ude00 smile'", utf8 ("\xf0\x9f\x98\x80 smile") }, // a surrogate pair is one character
        { "'lone \\ud83d here'", utf8 ("lone \xef\xbf\xbd here") },    // a lone surrogate is U+FFFD
        { "'cut\\u0000here'", "cut" },                                 // as browsers pass strings: up to a zero
        { "Symbol ('s')", juce::var() },
    };

    for (const auto& c : cases)
    {
        const auto result = engine->evaluate (c.script, "case.js");
        ASSERT_TRUE (result.succeeded) << c.script << ": " << result.error;
        // The type is checked apart from the value because juce's comparison converts between
        // types: an int 42 equals the string "42", so the equality check alone would let a wrong
        // type pass.
        EXPECT_TRUE (result.value.hasSameTypeAs (c.expected)) << c.script << " gave " << result.value.toString();
        EXPECT_TRUE (result.value == c.expected) << c.script << " gave " << result.value.toString();
    }

    // NaN is unequal to itself, so it cannot be a row in the table above and is tested with isnan
    // instead.
    const auto notANumber = engine->evaluate ("NaN", "case.js").value;
    EXPECT_TRUE (notANumber.isDouble() && std::isnan ((double)notANumber));
}

TEST_F (PageBridgeTest, ScriptObjectsAndFunctionsArriveAsPageObjectWrappers)
{
    struct Case
    {
        const char* script;
        bool isFunction;
        const char* description;
    };

    // Arrays and proxies get the same description as plain objects; only functions are told apart,
    // and they carry their name. The parentheses around the first and third scripts make them
    // expressions: without them the braces would be read as a block and the function as a
    // declaration.
    const Case cases[] = {
        { "({ a: 1 })", false, "[page object]" },
        { "[1, 2]", false, "[page object]" },
        { "(function onDone () {})", true, "function onDone" },
        { "Math.max", true, "function max" },
        { "new Proxy ({}, {})", false, "[page object]" },
    };

    for (const auto& c : cases)
    {
        const auto value = engine->evaluate (c.script, "case.js").value;
        // The cast gives null both for a value that is no object and for an object of another
        // class, so one check covers both. The pointer is borrowed: value holds the reference that
        // keeps the wrapper alive for the rest of the pass.
        auto* wrapper = dynamic_cast<PageObjectWrapper*> (value.getDynamicObject());
        ASSERT_NE (wrapper, nullptr) << c.script;
        EXPECT_EQ (wrapper->isFunction(), c.isFunction) << c.script;
        EXPECT_EQ (wrapper->describe(), juce::String (c.description)) << c.script;
        // The label comes from the file name passed to evaluate, followed by "result". Objects
        // fetched with getGlobal are labelled with the global's name instead, as later tests show.
        EXPECT_EQ (wrapper->getLabel(), juce::String ("case.js result"));
    }
}

TEST_F (PageBridgeTest, JuceValuesArriveAsTheirScriptCounterparts)
{
    // The binary block and the bare native function below have no script counterpart in this
    // bridge and arrive as undefined. A native function reaches the page only as a method of an
    // object.
    juce::MemoryBlock bytes ("abc", 3);
    juce::Array<juce::var> list { 1, "two", juce::Array<juce::var> { 3.5 } };
    juce::var method (juce::var::NativeFunction ([] (const juce::var::NativeFunctionArgs&) { return juce::var (1); }));

    struct Case
    {
        juce::var value;
        const char* expression;
        const char* expected;
    };

    // The 64-bit row is 2 to the power 40, 1099511627776, which is far beyond an int but exact in
    // a script number. The emoji row shows the change of encoding: four UTF-8 bytes become one
    // surrogate pair, so script sees length 2 and a first unit of d83d. The list row shows that
    // nested arrays are converted as well, into real script arrays.
    const Case cases[] = {
        { juce::var(), "typeof v", "undefined" },
        { juce::var::undefined(), "typeof v", "undefined" },
        { true, "typeof v + ' ' + v", "boolean true" },
        { 7, "typeof v + ' ' + v", "number 7" },
        { (juce::int64)1 << 40, "typeof v + ' ' + v", "number 1099511627776" },
        { -0.25, "typeof v + ' ' + v", "number -0.25" },
        { "text", "typeof v + ' ' + v", "string text" },
        { utf8 ("\xf0\x9f\x98\x80"), "v.length + ' ' + v.charCodeAt (0).toString (16)", "2 d83d" },
        { utf8 ("\xc3\xa9"), "v === '\\u00e9'", "true" },
        { list, "Array.isArray (v) + ' ' + JSON.stringify (v)", "true [1,\"two\",[3.5]]" },
        { method, "typeof v", "undefined" },
        { bytes, "typeof v", "undefined" },
        { makeObject().get(), "typeof v", "object" },
    };

    for (const auto& c : cases)
    {
        engine->setGlobal ("v", c.value);
        EXPECT_EQ (evaluateText (*engine, c.expression), juce::String (c.expected)) << c.expression;
    }
}

TEST_F (PageBridgeTest, ObjectsThatCrossBackAreWrappedAgainAsInABrowser)
{
    auto keeper = makeObject();
    // Shared by both methods through a reference, so it must outlive the calls to them. It owns
    // the wrapper made for whatever the page passed to keep, and giveBack sends that same wrapper
    // into script again.
    juce::var kept;
    keeper->setMethod ("keep",
                       [&kept] (const juce::var::NativeFunctionArgs& args)
                       {
                           kept = args.arguments[0];
                           return juce::var();
                       });
    keeper->setMethod ("giveBack", [&kept] (const juce::var::NativeFunctionArgs&) { return kept; });
    engine->setGlobal ("keeper", keeper.get());

    // A page object handed to the plug-in and back is a new wrapper that still reaches the original.
    EXPECT_EQ (evaluateText (*engine, "var o = { n: 7 }; keeper.keep (o); var back = keeper.giveBack ();"
                                      "[back === o, typeof back, back.n].join ()"),
               "false,object,7");

    // A juce object handed to the page and back is a page-object wrapper around its proxy, which
    // still calls through to the object.
    auto other = makeObject();
    other->setMethod ("answer", [] (const juce::var::NativeFunctionArgs&) { return juce::var (42); });
    engine->setGlobal ("other", other.get());
    evaluateText (*engine, "keeper.keep (other)");
    EXPECT_NE (kept.getDynamicObject(), other.get());
    ASSERT_NE (kept.getDynamicObject(), nullptr);
    // The call goes from the wrapper into the heap, to the proxy's method, and from there out to
    // the lambda on the native object. The 42 then returns through both conversions.
    EXPECT_EQ (kept.getDynamicObject()->invokeMethod ("answer", juce::var::NativeFunctionArgs (kept, nullptr, 0)),
               juce::var (42));
}

//==============================================================================
TEST_F (PageBridgeTest, AFunctionIsCalledThroughCallWithTheFirstArgumentAsThis)
{
    // The function records what it received instead of returning it, because the identity of this
    // can be judged only inside script. join turns each record into text such as
    // "false,false,SUCCESS,2".
    evaluateText (
        *engine,
        "var calls = [];"
        "var other = { name: 'other' };"
        "function onLogin (result, data) { calls.push ([this === onLogin, this === other, result, data].join ()); }");
    const auto callback = engine->getGlobal ("onLogin");
    const auto other = engine->getGlobal ("other");
    // Borrowed from callback, which must stay in scope for as long as the pointer is used.
    auto* function = callback.getDynamicObject();
    ASSERT_NE (function, nullptr);
    ASSERT_TRUE (function->hasMethod ("call"));

    // As the plug-in calls a login callback: the callback itself as the receiver.
    const juce::var asPluginCalls[] = { callback, "SUCCESS", "2" };
    // Three values are passed but the function sees two arguments: "call" takes the first as the
    // receiver, as in script, so "SUCCESS" lands in result and "2" in data. Leaving the receiver
    // out would shift every argument by one.
    function->invokeMethod ("call", juce::var::NativeFunctionArgs (callback, asPluginCalls, 3));

    const juce::var withOtherReceiver[] = { other, "FAILED", "4" };
    function->invokeMethod ("call", juce::var::NativeFunctionArgs (callback, withOtherReceiver, 3));

    // The receiver crosses the bridge wrapped anew, as in a browser: it is never the page's own object.
    EXPECT_EQ (evaluateText (*engine, "calls.join (' | ')"), "false,false,SUCCESS,2 | false,false,FAILED,4");
    EXPECT_EQ (observer.callsToPage, juce::StringArray ({ "onLogin call", "onLogin call" }));
}

TEST_F (PageBridgeTest, CallbackObjectMethodsRunWithTheObjectAsThisAndReturnTheirResult)
{
    evaluateText (*engine,
                  "var page = { seen: [], onConnected: function () { this.seen.push ('connected'); return 5; },"
                  "  onError: function (code, message) { this.seen.push (code + ':' + message); },"
                  "  notAFunction: 3 };");
    const auto callbacks = engine->getGlobal ("page");
    auto* object = callbacks.getDynamicObject();
    ASSERT_NE (object, nullptr);

    EXPECT_TRUE (object->hasMethod ("onConnected"));
    // Having a property of that name is not enough: notAFunction exists, but its value is the
    // number 3, so it does not count as a method.
    EXPECT_FALSE (object->hasMethod ("notAFunction"));
    EXPECT_FALSE (object->hasMethod ("onCallFinished"));

    EXPECT_EQ (callbacks.invoke ("onConnected", nullptr, 0), juce::var (5));
    const juce::var error[] = { "PLUGIN_DISCONNECTED", "Plugin disconnected" };
    // Void is the result both of a method that returns nothing, as here, and of one that does not
    // exist, as on the next line. Only the observer's "(missing)" entry tells them apart.
    EXPECT_TRUE (callbacks.invoke ("onError", error, 2).isVoid());
    EXPECT_TRUE (callbacks.invoke ("onCallFinished", nullptr, 0).isVoid());

    // The texts can reach page.seen only through this.seen, so they prove that each method ran
    // with the page object as its receiver.
    EXPECT_EQ (evaluateText (*engine, "page.seen.join ()"), "connected,PLUGIN_DISCONNECTED:Plugin disconnected");
    EXPECT_EQ (observer.callsToPage,
               juce::StringArray ({ "page onConnected", "page onError", "page onCallFinished (missing)" }));
    // Calling a callback the page did not define is no error: a page may implement just the
    // callbacks it wants.
    EXPECT_TRUE (observer.errors.isEmpty());
}

TEST_F (PageBridgeTest, AnErrorThrownByPageCodeIsReportedAndGivesVoid)
{
    evaluateText (*engine, "var page = { onConnected: function () { throw new RangeError ('page broke'); } };");
    const auto callbacks = engine->getGlobal ("page");

    // The exception stops at the bridge: the native caller gets void and no C++ exception, and the
    // details go to the observer. The place is reported as label, dot and method, here
    // "page.onConnected".
    EXPECT_TRUE (callbacks.invoke ("onConnected", nullptr, 0).isVoid());
    ASSERT_EQ (observer.errors.size(), 1);
    EXPECT_TRUE (observer.errors[0].startsWith ("page.onConnected: RangeError: page broke")) << observer.errors[0];

    // The heap is still usable.
    EXPECT_EQ (evaluateText (*engine, "1 + 1"), "2");
}

TEST_F (PageBridgeTest, PageObjectPropertiesAreReadAndWrittenOnTheScriptObject)
{
    // The getter throws only when it is read, so defining the object succeeds and the error
    // appears at the getProperty call near the end.
    evaluateText (*engine, "var o = { count: 2, get broken () { throw new Error ('getter'); } };");
    const auto wrapped = engine->getGlobal ("o");
    auto* object = wrapped.getDynamicObject();

    EXPECT_TRUE (object->hasProperty ("count"));
    EXPECT_FALSE (object->hasProperty ("absent"));
    EXPECT_EQ (object->getProperty ("count"), juce::var (2));

    object->setProperty ("added", "yes");
    object->removeProperty ("count");
    // Checked from script, not through the wrapper, to show that both changes were made to the
    // page's own object and not to a copy held by the wrapper.
    EXPECT_EQ (evaluateText (*engine, "o.added + ' ' + ('count' in o)"), "yes false");

    // A failing getter is handled like a failing method: void for the caller and one report to the
    // observer.
    EXPECT_TRUE (object->getProperty ("broken").isVoid());
    EXPECT_EQ (observer.errors.size(), 1);
}

//==============================================================================
TEST_F (PageBridgeTest, ADynamicObjectMethodIsCalledWithConvertedArgumentsAndItsResultConvertedBack)
{
    auto plugin = makeObject();
    juce::Array<juce::var> received;
    juce::var receivedThis;
    plugin->setMethod ("setup",
                       [&] (const juce::var::NativeFunctionArgs& args)
                       {
                           // The arguments come as a pointer and a count that belong to the call,
                           // so they are copied into an array to be examined after it returns.
                           received = juce::Array<juce::var> (args.arguments, args.numArguments);
                           receivedThis = args.thisObject;
                           return juce::var ("answer");
                       });
    engine->setGlobal ("plugin", plugin.get());

    EXPECT_EQ (evaluateText (*engine, "plugin.setup (1, 2.5, 'x', true, null, { onConnected: function () {} })"),
               "answer");

    // The null counts as an argument and arrives as void, so six are received, not five. The 1
    // arrives as an int and the 2.5 as a double, by the same rules as evaluated values.
    ASSERT_EQ (received.size(), 6);
    EXPECT_TRUE (received[0].isInt() && (int)received[0] == 1);
    EXPECT_TRUE (received[1].isDouble() && (double)received[1] == 2.5);
    EXPECT_EQ (received[2], juce::var ("x"));
    EXPECT_TRUE (received[3].isBool() && (bool)received[3]);
    EXPECT_TRUE (received[4].isVoid());
    EXPECT_TRUE (received[5].getDynamicObject()->hasMethod ("onConnected"));
    // Native code gets the object itself as its receiver, not a wrapper around the proxy, unlike
    // an object that the page passes as an argument.
    EXPECT_EQ (receivedThis.getDynamicObject(), plugin.get());
    EXPECT_EQ (observer.pageCalls, juce::StringArray ({ "plugin.setup" }));

    // Objects the page passes are labelled after the call, for the host's transcript.
    auto* callbacks = dynamic_cast<PageObjectWrapper*> (received[5].getDynamicObject());
    ASSERT_NE (callbacks, nullptr);
    // Argument numbers in labels count from 1, so index 5 is called argument 6.
    EXPECT_EQ (callbacks->getLabel(), juce::String ("plugin.setup argument 6"));
}

TEST_F (PageBridgeTest, PageObjectsWorkWhileThePageIsInsideAPluginCall)
{
    // The plug-in calls page callbacks from inside page calls (setup() on an initialized plug-in
    // sends onConnected at once): every operation must work from within a script call too.
    auto plugin = makeObject();
    juce::StringArray seen;
    plugin->setMethod ("setup",
                       [&seen] (const juce::var::NativeFunctionArgs& args)
                       {
                           const auto callbacks = args.arguments[1];
                           auto* object = callbacks.getDynamicObject();
                           // Puts three checks into one entry: "1 1 new" means that the method was
                           // found, the property was found and its value was still the one the
                           // page set.
                           seen.add (juce::String ((int)object->hasMethod ("onConnected")) + " " +
                                     juce::String ((int)object->hasProperty ("state")) + " " +
                                     object->getProperty ("state").toString());
                           // Set before onConnected is invoked, so that the callback, running
                           // inside the same setup call, logs "connected" and not "new". That
                           // shows the write takes effect at once and not when setup returns.
                           object->setProperty ("state", "connected");
                           callbacks.invoke ("onConnected", nullptr, 0);

                           const auto done = object->getProperty ("done");
                           const juce::var callArguments[] = { done, "SUCCESS", "2" };
                           done.getDynamicObject()->invokeMethod (
                               "call", juce::var::NativeFunctionArgs (done, callArguments, 3));
                           return juce::var (true);
                       });
    engine->setGlobal ("plugin", plugin.get());

    // Script evaluates the sum from left to right, so setup has run both callbacks before log is
    // joined. The receiver test in done is false because the function given as receiver comes back
    // in a new wrapper.
    EXPECT_EQ (evaluateText (*engine,
                             "var log = [];"
                             "var page = { state: 'new',"
                             "  onConnected: function () { log.push ('onConnected ' + this.state); },"
                             "  done: function done (r, d) { log.push ((this === done) + ' ' + r + ' ' + d); } };"
                             "plugin.setup ('first', page) + ' ' + log.join (', ')"),
               "true onConnected connected, false SUCCESS 2");
    EXPECT_EQ (seen, juce::StringArray ({ "1 1 new" }));
    EXPECT_TRUE (observer.errors.isEmpty()) << observer.errors.joinIntoString ("\n");
}

TEST_F (PageBridgeTest, AMissingMethodRaisesTypeErrorAndMethodsPublishedLaterAppear)
{
    auto plugin = makeObject();
    plugin->setMethod ("setup", [] (const juce::var::NativeFunctionArgs&) { return juce::var (true); });
    engine->setGlobal ("plugin", plugin.get());

    // Asking about an absent method must not throw, since pages test for a method this way before
    // calling it. Only the call below raises the error.
    EXPECT_EQ (evaluateText (*engine, "typeof plugin.tryLogin"), "undefined");
    EXPECT_EQ (evaluateText (*engine, "'tryLogin' in plugin"), "false");
    EXPECT_EQ (evaluateText (*engine, "try { plugin.tryLogin ('a', 'b'); 'no error' } "
                                      "catch (e) { (e instanceof TypeError) + ' ' + e.name }"),
               "true TypeError");

    // Uncaught, the TypeError reaches the observer like any page error.
    EXPECT_FALSE (engine->evaluate ("plugin.tryLogin ()", "page.js").succeeded);
    // Exactly one error is expected although tryLogin was called twice without existing: the
    // TypeError that the page caught itself was not reported.
    ASSERT_EQ (observer.errors.size(), 1);
    EXPECT_TRUE (observer.errors[0].contains ("TypeError")) << observer.errors[0];

    // The object is not published again: the proxy made by the earlier setGlobal looks methods up
    // when they are asked for, so later additions show at once.
    plugin->setMethod ("tryLogin", [] (const juce::var::NativeFunctionArgs&) { return juce::var ("logged"); });
    EXPECT_EQ (evaluateText (*engine, "typeof plugin.tryLogin + ' ' + plugin.tryLogin ()"), "function logged");

    // A method function read before the object dropped the method raises TypeError when called.
    evaluateText (*engine, "var stale = plugin.tryLogin");
    // A juce object keeps its methods among its properties, so removing the property removes the
    // method. The function already read by the page stays callable as a value, but the call finds
    // nothing behind it.
    plugin->removeProperty ("tryLogin");
    EXPECT_EQ (evaluateText (*engine, "try { stale (); 'no error' } catch (e) { e.name }"), "TypeError");
}

TEST_F (PageBridgeTest, JuceObjectPropertiesAreReadWrittenAndDeletedFromScript)
{
    auto object = makeObject();
    object->setProperty ("url", "https://www.halcyra.com/");
    engine->setGlobal ("plugin", object.get());

    EXPECT_EQ (evaluateText (*engine, "plugin.url + ' ' + ('url' in plugin)"), "https://www.halcyra.com/ true");

    // Both changes are checked on the native object next, which shows that the proxy passes writes
    // and deletions through and does not store them on the script side.
    evaluateText (*engine, "plugin.count = 5; delete plugin.url;");
    EXPECT_EQ (object->getProperty ("count"), juce::var (5));
    EXPECT_FALSE (object->hasProperty ("url"));

    // What the object lacks reads as on any object.
    EXPECT_EQ (evaluateText (*engine, "String (plugin) + ' ' + typeof plugin.toString"), "[object Object] function");
}

//==============================================================================
TEST_F (PageBridgeTest, AWrappedScriptObjectStaysAliveExactlyAsLongAsItsWrapper)
{
    // The finalizer sets a global flag when the heap frees the object, which lets the test observe
    // the end of its life from outside.
    evaluateText (*engine,
                  "var finalized = false; var held = {}; Duktape.fin (held, function () { finalized = true; });");
    // Taken before the object is wrapped, so the checks below measure the one hold this test adds,
    // whatever the engine already held.
    const auto before = engine->getNumHeldScriptObjects();

    {
        // The inner scope sets the wrapper's lifetime: leaving it drops the last reference and
        // must release the script object.
        auto wrapped = engine->getGlobal ("held");
        EXPECT_EQ (engine->getNumHeldScriptObjects(), before + 1);

        // From here only the wrapper refers to the object, so surviving the collection proves that
        // the wrapper's hold is one the collector respects.
        evaluateText (*engine, "held = null;");
        engine->collectGarbage();
        EXPECT_EQ (evaluateText (*engine, "finalized"), "false");
        EXPECT_TRUE (wrapped.getDynamicObject()->hasMethod ("hasOwnProperty"));
    }

    EXPECT_EQ (engine->getNumHeldScriptObjects(), before);
    engine->collectGarbage();
    EXPECT_EQ (evaluateText (*engine, "finalized"), "true");
}

TEST_F (PageBridgeTest, AJuceObjectIsGivenBackWhenThePageDropsItsProxy)
{
    auto object = makeObject();
    object->setMethod ("ping", [] (const juce::var::NativeFunctionArgs&) { return juce::var ("pong"); });
    // Measured after setMethod and before publishing, so any rise comes from the engine and the
    // final comparison shows that every reference was returned.
    const auto baseCount = object->getReferenceCount();

    engine->setGlobal ("plugin", object.get());
    evaluateText (*engine, "var ping = plugin.ping;");
    // The proxy and the method function both depend on the object, yet it counts as one held
    // object.
    EXPECT_EQ (engine->getNumHeldJuceObjects(), 1);
    EXPECT_GT (object->getReferenceCount(), baseCount);

    // A method function read from the proxy keeps the object reachable.
    evaluateText (*engine, "plugin = null;");
    engine->collectGarbage();
    EXPECT_EQ (evaluateText (*engine, "ping ()"), "pong");

    // Dropping the method function removes the last script path to the object. Only then may the
    // collection release it, which brings the held count to 0.
    evaluateText (*engine, "ping = null;");
    engine->collectGarbage();
    EXPECT_EQ (engine->getNumHeldJuceObjects(), 0);
    EXPECT_EQ (object->getReferenceCount(), baseCount);
}

TEST_F (PageBridgeTest, AWrapperThatOutlivesItsEngineIsInert)
{
    evaluateText (*engine, "var page = { onConnected: function () { return 1; } };");
    auto callbacks = engine->getGlobal ("page");
    auto object = makeObject();
    engine->setGlobal ("plugin", object.get());

    // Destroys the heap while a wrapper still points into it and a native object is still
    // published. From here evaluateText cannot be used, since there is no engine.
    engine.reset();

    // The wrapper belongs to callbacks and not to the engine, so the pointer stays valid. Every
    // operation on it must answer as if the object were empty, without reaching for the heap.
    auto* wrapper = callbacks.getDynamicObject();
    EXPECT_FALSE (wrapper->hasMethod ("onConnected"));
    EXPECT_TRUE (callbacks.invoke ("onConnected", nullptr, 0).isVoid());
    EXPECT_TRUE (wrapper->getProperty ("onConnected").isVoid());
    EXPECT_EQ (object->getReferenceCount(), 1); // the engine gave back its reference
    callbacks = juce::var();                    // and dropping the wrapper afterwards is safe
}

TEST_F (PageBridgeTest, ThePluginMayDropTheCallbackObjectWhileItRuns)
{
    // As when a page calls setup() again from inside onConnected: the plug-in replaces the object
    // it is calling.
    auto plugin = makeObject();
    // Holds the plug-in's only reference to the current callback object, so each setup call
    // releases the one before it.
    juce::var stored;
    plugin->setMethod ("setup",
                       [&stored] (const juce::var::NativeFunctionArgs& args)
                       {
                           stored = args.arguments[0];
                           return juce::var (true);
                       });
    engine->setGlobal ("plugin", plugin.get());
    // The page clears first at the end, so that stored alone keeps that object alive. Otherwise
    // the page's own reference would hide a premature release.
    evaluateText (*engine, "var log = [];"
                           "var first = { onConnected: function () { plugin.setup (second); log.push ('first'); } };"
                           "var second = { onConnected: function () { log.push ('second'); } };"
                           "plugin.setup (first); first = null;");

    auto* firstObject = stored.getDynamicObject();
    // During this call setup(second) overwrites stored and releases the wrapper being invoked, yet
    // the function must run on and log "first" afterwards. The raw pointer must not be used again
    // after this line.
    firstObject->invokeMethod ("onConnected", juce::var::NativeFunctionArgs (stored, nullptr, 0));
    // stored now holds second, so this logs "second" and completes the expected "first,second".
    stored.invoke ("onConnected", nullptr, 0);

    EXPECT_EQ (evaluateText (*engine, "log.join ()"), "first,second");
    EXPECT_TRUE (observer.errors.isEmpty());
}
} // namespace

namespace
{
//==============================================================================
class PageTimersTest : public PageBridgeTest
{
protected:
    // Publishes a host object with setTimeout and clearTimeout, both backed by timers. The local
    // pointer goes away with the constructor, and the engine's reference keeps the object alive.
    // The lambdas capture this, so they are usable only during the fixture's life.
    PageTimersTest()
    {
        auto host = makeObject();
        host->setMethod ("setTimeout", [this] (const juce::var::NativeFunctionArgs& args)
                         { return juce::var (timers.add (args.arguments[0], (int)args.arguments[1])); });
        host->setMethod ("clearTimeout",
                         [this] (const juce::var::NativeFunctionArgs& args)
                         {
                             timers.cancel ((int)args.arguments[0]);
                             return juce::var();
                         });
        engine->setGlobal ("host", host.get());
        evaluateText (*engine, "var log = [];");
    }

    // Runs before the base class destroys the engine, so pending page functions are dropped while
    // their heap still exists and none can fire between tests.
    ~PageTimersTest() override
    {
        timers.cancelAll();
    }

    // As a member of the derived class it is destroyed before the engine in the base, which the
    // order of teardown relies on.
    PageTimers timers;
};

TEST_F (PageTimersTest, DueFunctionsRunOnTheMessageLoopInDueOrderAndCancelledOnesNever)
{
    // Delays are given out of order on purpose. By due time they are 0, 0, 10, 20 and 60. The two
    // zeros keep the order in which they were set, the 10 is cancelled before the loop runs, and
    // so the log reads first, second, this, late.
    evaluateText (*engine, "host.setTimeout (function () { log.push ('late'); }, 60);"
                           "host.setTimeout (function () { log.push ('first'); }, 0);"
                           "host.setTimeout (function () { log.push ('second'); }, 0);"
                           "var dropped = host.setTimeout (function () { log.push ('cancelled'); }, 10);"
                           "host.setTimeout (function () { log.push ('this ' + (this === undefined || this === "
                           "(function () { return this; }) ())); }, 20);"
                           "host.clearTimeout (dropped);");

    EXPECT_EQ (evaluateText (*engine, "log.length"), "0"); // nothing runs before the loop does
    ASSERT_TRUE (pumpMessagesUntil ([this] { return timers.getNumPending() == 0; }, 10000));
    EXPECT_EQ (evaluateText (*engine, "log.join ()"), "first,second,this true,late");
}

TEST_F (PageTimersTest, AZeroDelayTimeoutSetByATimeoutRunsInALaterPass)
{
    // A page that re-arms itself with 0 ms must hand the loop back between runs: were re-armed
    // timeouts run in the same pass, all 1000 would run before the loop got control again.
    evaluateText (*engine, "var count = 0;"
                           "function again () { if (++count < 1000) host.setTimeout (again, 0); }"
                           "host.setTimeout (again, 0);");

    // The condition itself runs script between messages. Reaching 3 shows that re-armed timeouts
    // do run, and stopping below 1000 shows that the loop got control before the chain was
    // finished.
    ASSERT_TRUE (pumpMessagesUntil ([this] { return evaluateText (*engine, "count >= 3") == "true"; }, 10000));
    EXPECT_EQ (evaluateText (*engine, "count < 1000"), "true");
    // Each run arms exactly one successor, so one is left waiting; the fixture's destructor
    // cancels it.
    EXPECT_EQ (timers.getNumPending(), 1);
}

TEST_F (PageTimersTest, OnlyFunctionsAreScheduled)
{
    // A refused request gives the id 0 and leaves nothing pending. Strings of code, which browsers
    // accept here, are refused like any other value that is not a function.
    EXPECT_EQ (evaluateText (*engine, "host.setTimeout ({}, 0) + ' ' + host.setTimeout ('code', 0)"), "0 0");
    EXPECT_EQ (timers.getNumPending(), 0);
}
} // namespace

TEST_F (PageBridgeTest, NumbersAreWrittenAsThePagesOwnStringGivesThem)
{
    // The page's engine is the oracle: what reaches the plug-in from a number, and what the transcript
    // shows of it, is String (n) of that number.
    for (auto* number : { "5551234567",
                          "3.0",
                          "-0",
                          "NaN",
                          "Infinity",
                          "-Infinity",
                          "1e21",
                          "1e20",
                          "1e-7",
                          "0.1",
                          "123456789012345680000",
                          "Math.pow (2, 53)",
                          "0.1 + 0.2",
                          "-2.5e-9",
                          "1.7976931348623157e308",
                          "5e-324",
                          "12345",
                          "-123456.789",
                          "2147483648",
                          "-2147483649" })
    {
        // The same source text is evaluated twice, once as a number that crosses the bridge and
        // once inside String(), so no expected text is written by hand. For example 3.0 must give
        // "3", -0 must give "0" and 1e21 must give "1e+21", while 1e20 is written out in full
        // digits.
        const auto value = engine->evaluate (number, "case.js").value;
        const auto pageText = evaluateText (*engine, juce::String ("String (") + number + ")");

        // Both conversions are held to the same text, so the transcript shows a number just as the
        // plug-in receives it.
        EXPECT_EQ (ScriptValueConversion::text (value), pageText) << number;
        EXPECT_EQ (ScriptValueBridge::describe (value), pageText) << number;
    }
}
