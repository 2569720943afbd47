#include "bridge/PluginObjectProxy.h"
#include "bridge/ProxyHandler.h"
#include "bridge/ScriptEngine.h"
#include "bridge/ScriptValueBridge.h"

#include <duktape.h>

/*  The traps and method functions below are called by Duktape. Duktape reports script errors by
    a jump that skips C++ destructors, so every function that Duktape may leave that way (it raises
    an error, or it reads a property of a page object, whose getter may throw) holds no juce object;
    the juce work is done in helpers that return before the risky step.
*/

namespace
{
const char* const objectIdKey = "\xFF"
                                "juceObject";
const char* const handlerKey = "\xFF"
                               "proxyHandler";
const char* const targetKey = "\xFF"
                              "target";
const char* const methodKey = "\xFF"
                              "method";

enum class Outcome
{
    done,
    missing,
    failed
};

/** The engine's id of the juce object behind a proxy or its target; 0 if there is none. A hidden key
    is read from the target without running any trap, so this never runs page code.
*/
int objectIdAt (duk_context* context, duk_idx_t index)
{
    duk_get_prop_string (context, index, objectIdKey);
    const auto objectId = (int)duk_get_int_default (context, -1, 0);
    duk_pop (context);
    return objectId;
}

bool isNameKey (duk_context* context, duk_idx_t index)
{
    return duk_is_string (context, index) && ! duk_is_symbol (context, index);
}

juce::String nameAt (duk_context* context, duk_idx_t index)
{
    duk_size_t length = 0;
    const auto* bytes = duk_get_lstring (context, index, &length);
    return ScriptValueBridge::fromEngineString (bytes, length);
}

/** The juce object behind a trap's target (argument 0), with its label. */
struct TrapSubject
{
    explicit TrapSubject (duk_context* context)
        : engine (ScriptEngine::fromContext (context))
    {
        if (engine == nullptr)
            return;

        const auto objectId = objectIdAt (context, 0);

        if (const auto* held = engine->findJuceObject (objectId))
            self = *held;

        label = engine->getJuceObjectLabel (objectId);
        name = nameAt (context, 1);
    }

    juce::DynamicObject* getObject() const
    {
        return name.isNotEmpty() ? self.getDynamicObject() : nullptr;
    }

    ScriptEngine* engine;
    juce::var self; // held for the whole access: the object may drop other references meanwhile
    juce::String label;
    juce::String name;
};

duk_ret_t callMethod (duk_context* context);

void pushMethodFunction (duk_context* context)
{
    // The function keeps the target, and with it the juce object, alive while the page holds it.
    duk_push_c_function (context, callMethod, DUK_VARARGS);
    duk_dup (context, 0);
    duk_put_prop_string (context, -2, targetKey);
    duk_dup (context, 1);
    duk_put_prop_string (context, -2, methodKey);
}

//==============================================================================
Outcome lookUpMember (duk_context* context)
{
    const TrapSubject subject (context);
    auto* object = subject.getObject();

    if (object == nullptr)
        return Outcome::missing;

    const juce::Identifier name (subject.name);

    if (object->hasMethod (name))
    {
        pushMethodFunction (context);
        return Outcome::done;
    }

    if (object->hasProperty (name))
    {
        const auto value = object->getProperty (name);
        ScriptValueBridge::push (*subject.engine, value, subject.label + "." + subject.name);
        return Outcome::done;
    }

    return Outcome::missing;
}

bool hasMember (duk_context* context)
{
    const TrapSubject subject (context);
    auto* object = subject.getObject();

    if (object == nullptr)
        return false;

    const juce::Identifier name (subject.name);
    return object->hasMethod (name) || object->hasProperty (name);
}

bool setMember (duk_context* context)
{
    const TrapSubject subject (context);
    auto* object = subject.getObject();

    if (object == nullptr)
        return false;

    object->setProperty (subject.name,
                         ScriptValueBridge::toVar (*subject.engine, 2, subject.label + "." + subject.name));
    return true;
}

bool deleteMember (duk_context* context)
{
    const TrapSubject subject (context);
    auto* object = subject.getObject();

    if (object == nullptr || ! object->hasProperty (subject.name))
        return false;

    object->removeProperty (subject.name);
    return true;
}

/** Calls the juce method for a method function. On success the result is pushed; otherwise the
    error message is.
*/
Outcome invokeFromScript (duk_context* context)
{
    const auto numArguments = duk_get_top (context);
    auto* engine = ScriptEngine::fromContext (context);

    duk_push_current_function (context);
    duk_get_prop_string (context, -1, targetKey);
    const auto objectId = objectIdAt (context, -1);
    duk_get_prop_string (context, -2, methodKey);
    const auto method = nameAt (context, -1);
    duk_pop_3 (context);

    juce::var self;
    juce::String label;

    if (engine != nullptr)
    {
        if (const auto* held = engine->findJuceObject (objectId))
            self = *held;

        label = engine->getJuceObjectLabel (objectId);
    }

    auto* object = method.isNotEmpty() ? self.getDynamicObject() : nullptr;

    if (object == nullptr || ! object->hasMethod (method))
    {
        const auto message = ScriptValueBridge::toEngineString (label + "." + method + " is not a function");
        duk_push_lstring (context, message.data(), message.size());
        return Outcome::missing;
    }

    juce::Array<juce::var> arguments;

    for (duk_idx_t i = 0; i < numArguments; ++i)
        arguments.add (
            ScriptValueBridge::toVar (*engine, i, label + "." + method + " argument " + juce::String (i + 1)));

    if (auto* observer = engine->getObserver())
        observer->pageCallingObject (label, method, arguments);

    juce::var result;
    bool threw = false;

    try
    {
        result =
            object->invokeMethod (method, juce::var::NativeFunctionArgs (self, arguments.begin(), arguments.size()));
    }
    catch (...)
    {
        threw = true;
    }

    if (auto* observer = engine->getObserver())
        observer->pageCalledObject (label, method, arguments, result);

    if (threw)
    {
        // An exception must not cross Duktape's C frames: it becomes a script error.
        const auto message = ScriptValueBridge::toEngineString (label + "." + method + " failed in the plug-in");
        duk_push_lstring (context, message.data(), message.size());
        return Outcome::failed;
    }

    ScriptValueBridge::push (*engine, result, label + "." + method + " result");
    return Outcome::done;
}

//==============================================================================
duk_ret_t callMethod (duk_context* context)
{
    switch (invokeFromScript (context))
    {
        case Outcome::done:
            return 1;
        case Outcome::missing:
            return duk_error (context, DUK_ERR_TYPE_ERROR, "%s", duk_get_string (context, -1));
        case Outcome::failed:
        default:
            return duk_error (context, DUK_ERR_ERROR, "%s", duk_get_string (context, -1));
    }
}

duk_ret_t trapGet (duk_context* context) // (target, key, receiver)
{
    if (isNameKey (context, 1) && lookUpMember (context) == Outcome::done)
        return 1;

    // What the object does not offer reads as on a plain object: undefined, toString, symbols.
    duk_dup (context, 1);
    duk_get_prop (context, 0);
    return 1;
}

duk_ret_t trapHas (duk_context* context) // (target, key)
{
    if (isNameKey (context, 1) && hasMember (context))
    {
        duk_push_true (context);
        return 1;
    }

    duk_dup (context, 1);
    duk_push_boolean (context, duk_has_prop (context, 0));
    return 1;
}

duk_ret_t trapSet (duk_context* context) // (target, key, value, receiver)
{
    if (! (isNameKey (context, 1) && setMember (context)))
    {
        duk_dup (context, 1);
        duk_dup (context, 2);
        duk_put_prop (context, 0);
    }

    duk_push_true (context);
    return 1;
}

duk_ret_t trapDeleteProperty (duk_context* context) // (target, key)
{
    if (! (isNameKey (context, 1) && deleteMember (context)))
    {
        duk_dup (context, 1);
        duk_del_prop (context, 0);
    }

    duk_push_true (context);
    return 1;
}

duk_ret_t finalizeTarget (duk_context* context) // (target, heapIsBeingDestroyed)
{
    if (auto* engine = ScriptEngine::fromContext (context))
        engine->releaseJuceObject (objectIdAt (context, 0));

    return 0;
}
} // namespace

//==============================================================================
void PluginObjectProxy::push (ScriptEngine& engine, const juce::var& object, const juce::String& label)
{
    auto* context = engine.getContext();
    duk_check_stack (context, 8);

    const auto objectId = engine.holdJuceObject (object, label);

    // The target inherits from Object.prototype, so the page's toString and friends work as usual.
    duk_push_object (context);
    duk_push_int (context, objectId);
    duk_put_prop_string (context, -2, objectIdKey);
    duk_push_c_function (context, finalizeTarget, 2);
    duk_set_finalizer (context, -2);

    pushProxyHandler (context, handlerKey, { trapGet, trapHas, trapSet, trapDeleteProperty });
    duk_push_proxy (context, 0);
}
