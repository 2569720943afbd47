/*
 * Lets page script read, write, delete and call the members of a plug-in object as if it were a
 * script object. push() builds a target that carries the object's pointer and label under hidden
 * keys, then wraps it in a Proxy whose traps find the pointer again through trapSubject. A method
 * read from the proxy becomes a function that carries the target and the name, and methodCall runs
 * it through callPluginMethod. The reference taken in push() is counted in PageScript and goes
 * back through finalizeTarget. Before a trap or a call touches the object's class, it checks that
 * the browser table still counts the object as live.
 */
#include "NPObjectProxy.h"
#include "PageScript.h"
#include "bridge/ProxyHandler.h"

#include <duktape.h>

#include <vector>

/*  Duktape reports script errors by a jump that skips C++ destructors. So page code only ever runs inside a
    protected call (duk_safe_call, duk_pcall), and a function Duktape calls raises an error only after every
    C++ object of the work has gone.
*/

namespace
{
// Hidden keys (Duktape's "\xFF" prefix): page script can neither see nor forge them.
const char* const handlerKey = "\xFF"
                               "handler";
const char* const npObjectKey = "\xFF"
                                "npObject";
const char* const labelKey = "\xFF"
                             "label";
// This key and nameKey are set on the functions trapGet makes, not on the proxy's target.
const char* const targetKey = "\xFF"
                              "target";
const char* const nameKey = "\xFF"
                            "name";

// Works for a target and for the proxy around it alike, because Duktape reads a hidden key of a
// proxy from the target without running a trap. An object without the key yields undefined, which
// duk_get_pointer turns into null.
NPObject* pluginObjectAt (duk_context* context, duk_idx_t index)
{
    if (! duk_is_object (context, index))
        return nullptr;

    duk_get_prop_string (context, index, npObjectKey);
    auto* object = static_cast<NPObject*> (duk_get_pointer (context, -1));
    duk_pop (context);
    return object;
}

juce::String labelAt (duk_context* context, duk_idx_t index)
{
    duk_get_prop_string (context, index, labelKey);
    const auto label = PageScript::textAt (context, -1);
    duk_pop (context);
    return label;
}

/** The plug-in object of a trap's target (argument 0) and the name (argument 1); null for symbols. */
NPObject* trapSubject (duk_context* context, PageScript*& script, NPIdentifier& identifier)
{
    script = PageScript::fromContext (context);

    // Symbols have no NPIdentifier here, so they count as names the plug-in does not have. trapGet
    // then looks them up on the target.
    if (script == nullptr || ! duk_is_string (context, 1) || duk_is_symbol (context, 1))
        return nullptr;

    auto* object = pluginObjectAt (context, 0);

    // The proxy may outlast the plug-in's object, so the pointer must pass isLive before a trap
    // reads its _class.
    if (object == nullptr || ! script->getBrowser().isLive (object))
        return nullptr;

    identifier = script->getBrowser().getStringIdentifier (PageScript::textAt (context, 1).toRawUTF8());
    return object;
}

duk_ret_t methodCall (duk_context* context);

// Duktape passes the target at index 0 and the property name at index 1. Methods are asked for
// before properties, so a name the plug-in reports as both reads as a function.
duk_ret_t trapGet (duk_context* context)
{
    PageScript* script = nullptr;
    NPIdentifier identifier = nullptr;
    auto* object = trapSubject (context, script, identifier);

    if (object != nullptr && object->_class->hasMethod != nullptr && object->_class->hasMethod (object, identifier))
    {
        // A method read from the object keeps the object (through the target) for as long as it lives.
        duk_push_c_function (context, methodCall, DUK_VARARGS);
        duk_dup (context, 0);
        duk_put_prop_string (context, -2, targetKey);
        duk_dup (context, 1);
        duk_put_prop_string (context, -2, nameKey);
        return 1;
    }

    if (object != nullptr && object->_class->hasProperty != nullptr && object->_class->getProperty != nullptr &&
        object->_class->hasProperty (object, identifier))
    {
        NPVariant value {};

        if (object->_class->getProperty (object, identifier, &value))
        {
            script->pushVariant (value);
            // Released only after the push: pushVariant makes the engine's own copy or proxy,
            // which takes its own reference, so the one in the variant is still ours to give back.
            script->getBrowser().releaseVariant (value);
            return 1;
        }
    }

    // What the plug-in does not have comes from the target (Object.prototype's toString and friends).
    duk_dup (context, 1);
    duk_get_prop (context, 0);
    return 1;
}

duk_ret_t trapHas (duk_context* context)
{
    PageScript* script = nullptr;
    NPIdentifier identifier = nullptr;
    auto* object = trapSubject (context, script, identifier);
    const auto has = object != nullptr &&
                     ((object->_class->hasMethod != nullptr && object->_class->hasMethod (object, identifier)) ||
                      (object->_class->hasProperty != nullptr && object->_class->hasProperty (object, identifier)));
    duk_push_boolean (context, has);
    return 1;
}

// The assigned value is argument 2. By the Proxy rules a false result makes the assignment throw a
// TypeError in strict page code and pass silently elsewhere.
duk_ret_t trapSet (duk_context* context)
{
    PageScript* script = nullptr;
    NPIdentifier identifier = nullptr;
    auto* object = trapSubject (context, script, identifier);
    auto done = false;

    if (object != nullptr && object->_class->setProperty != nullptr)
    {
        auto value = script->toVariant (2);
        done = object->_class->setProperty (object, identifier, &value);
        // The variant from toVariant is owned here, so it is released whether or not the plug-in
        // accepted the value.
        script->getBrowser().releaseVariant (value);
    }

    duk_push_boolean (context, done);
    return 1;
}

duk_ret_t trapDeleteProperty (duk_context* context)
{
    PageScript* script = nullptr;
    NPIdentifier identifier = nullptr;
    auto* object = trapSubject (context, script, identifier);
    duk_push_boolean (context, object != nullptr && object->_class->removeProperty != nullptr &&
                                   object->_class->removeProperty (object, identifier));
    return 1;
}

// Runs on the target, not on the proxy: a method function can keep the target after the proxy
// itself has gone, and the reference has to last as long.
duk_ret_t finalizeTarget (duk_context* context)
{
    auto* script = PageScript::fromContext (context);
    auto* object = pluginObjectAt (context, 0);

    if (script != nullptr && object != nullptr)
    {
        // The pointer is cleared before the reference goes back, so a second run of the finalizer
        // on the same target finds null and releases nothing.
        duk_push_pointer (context, nullptr);
        duk_put_prop_string (context, 0, npObjectKey);
        script->proxyFinalized (object);
    }

    return 0;
}

/** The work of a method call; leaves the result, or an error object, on the stack top. */
bool callPluginMethod (duk_context* context)
{
    auto* script = PageScript::fromContext (context);
    // Taken before anything else is pushed: methodCall is registered with DUK_VARARGS, so the
    // stack top is exactly the number of arguments the page passed.
    const auto numArguments = duk_get_top (context);
    duk_push_current_function (context);
    duk_get_prop_string (context, -1, nameKey);
    const auto name = PageScript::textAt (context, -1);
    duk_get_prop_string (context, -2, targetKey);
    auto* object = pluginObjectAt (context, -1);
    const auto label = labelAt (context, -1);
    // Drops the function, the name and the target, which leaves the page's arguments alone at
    // indices 0 to numArguments - 1.
    duk_pop_3 (context);

    if (script == nullptr || object == nullptr || ! script->getBrowser().isLive (object) ||
        object->_class->invoke == nullptr)
    {
        // The error is only pushed here. Throwing at this point would jump past the destructors of
        // name and label.
        duk_push_error_object (context, DUK_ERR_ERROR, "the plug-in object is gone");
        return false;
    }

    std::vector<NPVariant> arguments;

    for (duk_idx_t i = 0; i < numArguments; ++i)
        arguments.push_back (script->toVariant (i));

    juce::StringArray argumentTexts;

    for (const auto& argument : arguments)
        argumentTexts.add (script->describe (argument));

    auto& transcript = script->getTranscript();
    transcript.beginCall ("page -> " + label + "." + name + "(" + argumentTexts.joinIntoString (", ") + ")");

    NPVariant result {};
    auto* browser = &script->getBrowser();
    const auto identifier = browser->getStringIdentifier (name.toRawUTF8());
    const auto succeeded = object->_class->invoke (object, identifier, arguments.empty() ? nullptr : arguments.data(),
                                                   (uint32_t)arguments.size(), &result);

    // The texts are built while the result and the arguments still hold their references. A void
    // result leaves the text after "returned" empty.
    transcript.endCall ("page <- " + label + "." + name + " returned",
                        succeeded ? (result.type == NPVariantType_Void ? juce::String() : script->describe (result))
                                  : juce::String ("(the plug-in reported a failure)"));

    for (auto& argument : arguments)
        browser->releaseVariant (argument);

    if (! succeeded)
    {
        const auto message = "Error calling method " + name + " on the plug-in object";
        duk_push_error_object (context, DUK_ERR_ERROR, "%s", message.toRawUTF8());
        // The result is released on failure as well, since the plug-in may have filled it in; it
        // started out zeroed.
        browser->releaseVariant (result);
        return false;
    }

    script->pushVariant (result);
    browser->releaseVariant (result);
    return true;
}

// Holds no C++ object of its own, so duk_throw may jump out of it once callPluginMethod has
// returned and cleaned up.
duk_ret_t methodCall (duk_context* context)
{
    if (callPluginMethod (context))
        return 1;

    return duk_throw (context);
}
} // namespace

//==============================================================================
void NPObjectProxy::push (PageScript& script, NPObject* object, const juce::String& label)
{
    auto* context = script.getContext();
    duk_check_stack (context, 8);
    // The reference is taken and counted before the target exists. One count stands for one proxy,
    // matching the one release its finalizer causes.
    script.noteProxyReference (script.getBrowser().retain (object));

    // The target inherits from Object.prototype, so the page's toString and friends work as usual.
    duk_push_object (context);
    duk_push_pointer (context, object);
    duk_put_prop_string (context, -2, npObjectKey);
    PageScript::pushText (context, label);
    duk_put_prop_string (context, -2, labelKey);
    duk_push_c_function (context, finalizeTarget, 2);
    // Set once the pointer is in place; duk_set_finalizer pops the function, so the target is on
    // top again for the handler.
    duk_set_finalizer (context, -2);
    pushProxyHandler (context, handlerKey, { trapGet, trapHas, trapSet, trapDeleteProperty });
    // Replaces the target and the handler on the stack with the proxy, so push() leaves exactly
    // one new value.
    duk_push_proxy (context, 0);
}

NPObject* NPObjectProxy::objectAt (duk_context* context, int stackIndex)
{
    return pluginObjectAt (context, duk_normalize_index (context, stackIndex));
}
