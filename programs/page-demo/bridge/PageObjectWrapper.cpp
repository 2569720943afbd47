/*
 * Turns DynamicObject operations into accesses to a script object in the Duktape heap. wrap() has
 * the engine hold the object under a reference id, and the destructor gives that id back. In
 * between, an operation asks getUsableEngine() for a live engine on the right thread, pushes the
 * held object and the key, and does the access in a protected call. No method pops what it pushed;
 * that is left to the ScriptStackGuard.
 */
#include "bridge/PageObjectWrapper.h"
#include "bridge/ScriptEngine.h"
#include "bridge/ScriptStackGuard.h"
#include "bridge/ScriptValueBridge.h"

#include <duktape.h>
#include <juce_events/juce_events.h>

namespace
{
// Property work runs page code (getters, proxies), which may throw: always through a protected call.
// These functions keep no juce objects, since Duktape leaves them by its error jump. A safe-call
// function shares its caller's stack frame, so it works relative to the top.

duk_ret_t getSafely (duk_context* context, void*)
{
    duk_get_prop (context, -2); // [object, key] -> [object, value]
    return 1;
}

duk_ret_t hasSafely (duk_context* context, void*)
{
    duk_push_boolean (context, duk_has_prop (context, -2)); // [object, key] -> [object, found]
    return 1;
}

duk_ret_t putSafely (duk_context* context, void*)
{
    duk_put_prop (context, -3); // [object, key, value] -> [object]
    // Callers still ask for one result: Duktape fills that slot with undefined here, or with the
    // error value when the call fails.
    return 0;
}

duk_ret_t deleteSafely (duk_context* context, void*)
{
    duk_del_prop (context, -2); // [object, key] -> [object]
    return 0;
}

void pushKey (duk_context* context, const juce::Identifier& name)
{
    // Pushed with its length, so a zero byte in the name does not cut it short.
    const auto bytes = ScriptValueBridge::toEngineString (name.toString());
    duk_push_lstring (context, bytes.data(), bytes.size());
}
} // namespace

//==============================================================================
juce::var PageObjectWrapper::wrap (ScriptEngine& engine, int stackIndex, const juce::String& label)
{
    auto* context = engine.getContext();
    // A relative index would shift with the pushes below: with three values on the stack, -1
    // becomes 2 and stays valid.
    const auto index = duk_normalize_index (context, stackIndex);
    const bool isFunction = duk_is_function (context, index) != 0;
    juce::String functionName;

    if (isFunction)
    {
        ScriptStackGuard stackGuard (context);
        duk_dup (context, index);
        duk_push_string (context, "name");

        // Page code can replace `name` with a throwing getter or a value that is not a string. The
        // name then stays empty and describe() says just "function".
        if (duk_safe_call (context, getSafely, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_is_string (context, -1))
        {
            duk_size_t length = 0;
            const auto* bytes = duk_get_lstring (context, -1, &length);
            functionName = ScriptValueBridge::fromEngineString (bytes, length);
        }
    }

    // Keeps the script object reachable after it leaves the stack. The wrapper owns this id and
    // cannot be copied, so the id is released once.
    const auto referenceId = engine.holdScriptObject (index);
    return juce::var (new PageObjectWrapper (engine, referenceId, label, isFunction, functionName));
}

PageObjectWrapper::PageObjectWrapper (ScriptEngine& engineToUse, int referenceIdToUse, const juce::String& labelToUse,
                                      bool isFunction, const juce::String& nameOfFunction)
    : engine (&engineToUse)
    , referenceId (referenceIdToUse)
    , label (labelToUse)
    , function (isFunction)
    , functionName (nameOfFunction)
{
}

PageObjectWrapper::~PageObjectWrapper()
{
    auto* liveEngine = engine.get();

    // With the engine gone there is no heap left to release anything in.
    if (liveEngine == nullptr)
        return;

    if (liveEngine->isEngineThread())
    {
        liveEngine->releaseScriptObject (referenceId);
        return;
    }

    // Dropped on another thread: the heap may only be touched on its own (message) thread.
    juce::MessageManager::callAsync (
        [weakEngine = engine, id = referenceId]
        {
            // The wrapper no longer exists when this runs, so the lambda carries copies of the
            // weak reference and the id. The engine is looked up again because it may have been
            // destroyed while the message waited.
            if (auto* stillLive = weakEngine.get())
                stillLive->releaseScriptObject (id);
        });
}

ScriptEngine* PageObjectWrapper::getUsableEngine() const
{
    auto* liveEngine = engine.get();

    if (liveEngine == nullptr)
        return nullptr;

    // A call from another thread would corrupt the heap; such a caller gets nothing.
    jassert (liveEngine->isEngineThread());
    // jassert does nothing in release builds, so the thread is tested again here.
    return liveEngine->isEngineThread() ? liveEngine : nullptr;
}

//==============================================================================
bool PageObjectWrapper::hasProperty (const juce::Identifier& propertyName) const
{
    auto* liveEngine = getUsableEngine();

    if (liveEngine == nullptr)
        return false;

    auto* context = liveEngine->getContext();
    ScriptStackGuard stackGuard (context);
    duk_check_stack (context, 4);
    liveEngine->pushHeldScriptObject (referenceId);
    pushKey (context, propertyName);

    // The result is read only on success, since after a failure the top holds the error. A proxy
    // that throws counts as not having the property, and the error is not reported.
    return duk_safe_call (context, hasSafely, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_get_boolean (context, -1) != 0;
}

const juce::var& PageObjectWrapper::getProperty (const juce::Identifier& propertyName) const
{
    // References into a std::map stay valid when other names are added, so a returned one lasts as
    // long as the wrapper. Its value changes with the next read of the same name.
    auto& value = propertyValues[propertyName.toString()];
    // Cleared first, so that a missing engine or a throwing getter gives void and not the value of
    // an earlier read.
    value = juce::var();

    if (auto* liveEngine = getUsableEngine())
    {
        auto* context = liveEngine->getContext();
        ScriptStackGuard stackGuard (context);
        duk_check_stack (context, 4);
        liveEngine->pushHeldScriptObject (referenceId);
        pushKey (context, propertyName);

        // The label grows with the path: `done` read from "plugin.setup" becomes
        // "plugin.setup.done", so nested callbacks can still be traced to the plug-in.
        if (duk_safe_call (context, getSafely, nullptr, 2, 1) == DUK_EXEC_SUCCESS)
            value = ScriptValueBridge::toVar (*liveEngine, -1, label + "." + propertyName.toString());
        else
            liveEngine->reportUncaughtError (label + "." + propertyName.toString(), liveEngine->describeError (-1));
    }

    return value;
}

void PageObjectWrapper::setProperty (const juce::Identifier& propertyName, const juce::var& newValue)
{
    auto* liveEngine = getUsableEngine();

    if (liveEngine == nullptr)
        return;

    auto* context = liveEngine->getContext();
    ScriptStackGuard stackGuard (context);
    duk_check_stack (context, 4);
    liveEngine->pushHeldScriptObject (referenceId);
    pushKey (context, propertyName);
    ScriptValueBridge::push (*liveEngine, newValue, label + "." + propertyName.toString());

    // Three values go in: object, key and new value. A setter that throws is reported and the
    // caller is not told.
    if (duk_safe_call (context, putSafely, nullptr, 3, 1) != DUK_EXEC_SUCCESS)
        liveEngine->reportUncaughtError (label + "." + propertyName.toString(), liveEngine->describeError (-1));
}

void PageObjectWrapper::removeProperty (const juce::Identifier& propertyName)
{
    auto* liveEngine = getUsableEngine();

    if (liveEngine == nullptr)
        return;

    auto* context = liveEngine->getContext();
    ScriptStackGuard stackGuard (context);
    duk_check_stack (context, 4);
    liveEngine->pushHeldScriptObject (referenceId);
    pushKey (context, propertyName);

    if (duk_safe_call (context, deleteSafely, nullptr, 2, 1) != DUK_EXEC_SUCCESS)
        liveEngine->reportUncaughtError (label + "." + propertyName.toString(), liveEngine->describeError (-1));
}

bool PageObjectWrapper::hasMethod (const juce::Identifier& methodName) const
{
    auto* liveEngine = getUsableEngine();

    if (liveEngine == nullptr)
        return false;

    auto* context = liveEngine->getContext();
    ScriptStackGuard stackGuard (context);
    duk_check_stack (context, 4);
    liveEngine->pushHeldScriptObject (referenceId);
    pushKey (context, methodName);

    // Reads the property, since only its value shows whether it can be called; a getter therefore
    // runs. An error in it means "no such method" and is not reported.
    return duk_safe_call (context, getSafely, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_is_callable (context, -1);
}

juce::var PageObjectWrapper::invokeMethod (juce::Identifier methodName, const juce::var::NativeFunctionArgs& args)
{
    // The page may drop this object while it runs (a callback that calls setup() again replaces the
    // plug-in's callback object): it must live until the call is over.
    const juce::DynamicObject::Ptr keepAlive (this);

    auto* liveEngine = getUsableEngine();

    if (liveEngine == nullptr)
        return {};

    const auto method = methodName.toString();
    const juce::Array<juce::var> arguments (args.arguments, juce::jmax (0, args.numArguments));
    // The call below looks the property up again, so a getter behind the method runs twice.
    const bool found = hasMethod (methodName);

    // Told before the call, so that its line precedes whatever the page does in response, and also
    // when the method is missing.
    if (auto* observer = liveEngine->getObserver())
        observer->objectCallingPage (*this, method, arguments, found);

    if (! found)
        return {};

    auto* context = liveEngine->getContext();
    ScriptStackGuard stackGuard (context);
    // Object, key and arguments need the argument count plus 2; the rest is headroom for the
    // conversions.
    duk_check_stack (context, arguments.size() + 8);

    // The current top is the index the object is about to get: with 4 values on the stack it lands
    // at 4, the key at 5 and the arguments from 6. This index does not depend on the number of
    // arguments.
    const auto objectIndex = duk_get_top (context);
    liveEngine->pushHeldScriptObject (referenceId);
    pushKey (context, methodName);

    for (int i = 0; i < arguments.size(); ++i)
        ScriptValueBridge::push (*liveEngine, arguments.getReference (i),
                                 label + "." + method + " argument " + juce::String (i + 1));

    // Calls the method with the object as `this` and replaces key and arguments with one value,
    // the result or the error.
    if (duk_pcall_prop (context, objectIndex, arguments.size()) != DUK_EXEC_SUCCESS)
    {
        liveEngine->reportUncaughtError (label + "." + method, liveEngine->describeError (-1));
        return {};
    }

    // The conversion happens before the stack guard is destroyed, while the result is still on the
    // stack.
    return ScriptValueBridge::toVar (*liveEngine, -1, label + "." + method + " result");
}

//==============================================================================
const juce::String& PageObjectWrapper::getLabel() const noexcept
{
    return label;
}

bool PageObjectWrapper::isFunction() const noexcept
{
    return function;
}

juce::String PageObjectWrapper::describe() const
{
    if (! function)
        return "[page object]";

    return functionName.isNotEmpty() ? "function " + functionName : juce::String ("function");
}
