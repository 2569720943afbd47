/*
 * Lets plug-in code reach values of the page's script engine through the function table of an
 * NPClass. wrap() stores a page value in the engine's stash and returns an NPObject that remembers
 * the engine and the slot. Each table entry that touches the page first checks that the engine is
 * still there, then pushes the held value onto the Duktape stack under a ScriptStackGuard and
 * works on it. The set of live objects is shared by allocation, deallocation and detach(), which
 * must run before the engine goes so that no entry follows a stale pointer.
 */
#include "PageValueClass.h"
#include "PageScript.h"

#include "bridge/ScriptStackGuard.h"

#include <duktape.h>

#include <unordered_set>
#include <vector>

/*  Duktape reports script errors by a jump that skips C++ destructors. So page code only ever runs inside a
    protected call (duk_safe_call, duk_pcall), and a function Duktape calls raises an error only after every
    C++ object of the work has gone.
*/

namespace
{
// Derives from NPObject so that the pointer the plug-in holds can be cast back in each entry. A
// null script marks an inert object, and slot 0 means that no value is held.
struct PageObject : NPObject
{
    PageScript* script;
    int slot;
};

// Every object between its allocation and its deallocation. The plug-in decides how long an object
// lives, so detach() needs this set to find those that outlast their engine.
std::unordered_set<PageObject*> livePageObjects;

// Gives an empty string when the browser has no text for the identifier, which findSubject() then
// treats as a refusal.
juce::String identifierName (PageScript& script, NPIdentifier identifier)
{
    std::string text;
    return script.getBrowser().getIdentifierText (identifier, text) ? juce::String::fromUTF8 (text.c_str())
                                                                    : juce::String();
}

// Protected steps: each runs inside duk_safe_call, so a getter or trap of page code that throws lands here.
duk_ret_t safeGet (duk_context* context, void*)
{
    // The callers pass 2 arguments and ask for 1 result, so object and key are replaced by one
    // value: the property's, or the error when the read threw. The stack height is the same either
    // way.
    duk_get_prop (context, -2); // [object key] -> [object value]
    return 1;
}

duk_ret_t safePut (duk_context* context, void*)
{
    duk_put_prop (context, -3); // [object key value] -> [object]
    return 0;
}

duk_ret_t safeHas (duk_context* context, void*)
{
    // The test pops the key before the answer is pushed: [object key] -> [object boolean]. It
    // covers inherited names too, like the `in` operator.
    duk_push_boolean (context, duk_has_prop (context, -2));
    return 1;
}

duk_ret_t safeDelete (duk_context* context, void*)
{
    duk_push_boolean (context, duk_del_prop (context, -2));
    return 1;
}

/** The engine and the name of an access to the page value behind the object; false when the engine is gone. */
bool findSubject (PageObject* self, NPIdentifier name, PageScript*& script, juce::String& key)
{
    // Tests the engine before the name, because looking up the name already goes through the
    // engine's browser. An empty name is refused as well, so a page property named "" cannot be
    // reached from here.
    script = self != nullptr ? self->script : nullptr;

    if (script == nullptr)
        return false;

    key = identifierName (*script, name);
    return key.isNotEmpty();
}

/** Pushes the page value behind the object and the name. Called under the entry's stack guard, which so puts the
    stack back below both.
*/
void pushSubject (PageScript& script, PageObject* self, const juce::String& key)
{
    // Reserves room first, since Duktape does not grow the value stack on a plain push. The 16
    // entries also cover the few values an entry pushes afterwards.
    auto* context = script.getContext();
    duk_check_stack (context, 16);
    script.pushHeldValue (self->slot);
    PageScript::pushText (context, key);
}

//==============================================================================
// The browser's NPClass for page values.

NPObject* allocatePageObject (NPP, NPClass*)
{
    // Reached through the class table when wrap() creates an object. It starts out inert, and
    // wrap() fills in the engine and the slot once creation has succeeded.
    auto* object = new PageObject();
    object->script = nullptr;
    object->slot = 0;
    livePageObjects.insert (object);
    return object;
}

void deallocatePageObject (NPObject* object)
{
    auto* self = static_cast<PageObject*> (object);

    // The slot belongs to the engine's stash, so it is given back only while the engine exists.
    // After detach() the pointer is null and the stash has no more use for the slot.
    if (self->script != nullptr)
        self->script->releaseValue (self->slot);

    livePageObjects.erase (self);
    delete self;
}

void invalidatePageObject (NPObject*) {}

bool pageHasMethod (NPObject* object, NPIdentifier name)
{
    PageScript* script = nullptr;
    juce::String key;

    if (! findSubject (static_cast<PageObject*> (object), name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    pushSubject (*script, static_cast<PageObject*> (object), key);
    // Reads the property rather than testing its presence, because a method here is a property
    // whose value is callable. A getter therefore runs, and one that throws counts as no method.
    return duk_safe_call (context, safeGet, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_is_callable (context, -1);
}

/** Calls a page function: [function this] on the stack; fills the result; reports what the page threw. */
bool callPage (PageScript& script, const NPVariant* args, uint32_t count, NPVariant* result, bool construct,
               const juce::String& what)
{
    auto* context = script.getContext();

    for (uint32_t i = 0; i < count; ++i)
        script.pushVariant (args[i]);

    // duk_pnew takes [constructor args] and duk_pcall_method takes [function this args]. Both
    // leave exactly one value, the result or the error, which is why the code below reads index -1
    // in either case.
    const auto outcome =
        construct ? duk_pnew (context, (duk_idx_t)count) : duk_pcall_method (context, (duk_idx_t)count);

    if (outcome != DUK_EXEC_SUCCESS)
    {
        script.reportError (what);
        return false;
    }

    // A plug-in that passes no result pointer drops the return value. Otherwise the variant is the
    // caller's to release.
    if (result != nullptr)
        *result = script.toVariant (-1);

    return true;
}

juce::String describeArguments (PageScript& script, const NPVariant* args, uint32_t count)
{
    juce::StringArray parts;

    for (uint32_t i = 0; i < count; ++i)
        parts.add (script.describe (args[i]));

    return parts.joinIntoString (", ");
}

bool pageInvoke (NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    auto* self = static_cast<PageObject*> (object);
    PageScript* script = nullptr;
    juce::String key;

    // A null argument array is accepted only with a count of 0, before anything is read from it.
    if ((count > 0 && args == nullptr) || ! findSubject (self, name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    pushSubject (*script, self, key);
    // Room for the arguments plus some working space: 3 arguments reserve 11 entries.
    duk_check_stack (context, (duk_idx_t)count + 8);
    const auto got = duk_safe_call (context, safeGet, nullptr, 2, 1) == DUK_EXEC_SUCCESS; // [function]
    const auto callable = got && duk_is_callable (context, -1);

    NPVariant selfVariant {};
    selfVariant.type = NPVariantType_Object;
    selfVariant.value.objectValue = object;
    const auto argumentText = describeArguments (*script, args, count);
    // For "call" the value itself is described, as the name alone would not tell which function
    // runs. For example, "call" with the arguments (null, 5) on a page function f finds f.call,
    // gets f as `this`, and so runs f(5).
    const auto line = key == "call" && count > 0
                          ? "plugin -> page " + script->describe (selfVariant) + ".call(" + argumentText + ")"
                          : "plugin -> page " + key + "(" + argumentText + ")";
    // Written before the function is called, so that whatever the call itself writes comes after
    // this line.
    script->getTranscript().say (line + (callable ? "" : "  (the page has no such function)"));

    if (! callable)
        return false;

    // [function] -> [function value]: the object is the function's `this`.
    script->pushHeldValue (self->slot);
    return callPage (*script, args, count, result, false, "a callback, " + key);
}

bool pageInvokeDefault (NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    auto* self = static_cast<PageObject*> (object);
    auto* script = self->script;

    if (script == nullptr || (count > 0 && args == nullptr))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    duk_check_stack (context, (duk_idx_t)count + 8);
    script->pushHeldValue (self->slot);

    if (! duk_is_callable (context, -1))
        return false;

    NPVariant selfVariant {};
    selfVariant.type = NPVariantType_Object;
    selfVariant.value.objectValue = object;
    script->getTranscript().say ("plugin -> page " + script->describe (selfVariant) + "(" +
                                 describeArguments (*script, args, count) + ")");
    // A direct call has no object to act on, so undefined fills the `this` place that callPage()
    // expects under the arguments.
    duk_push_undefined (context);
    return callPage (*script, args, count, result, false, "a callback");
}

bool pageConstruct (NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    auto* self = static_cast<PageObject*> (object);
    auto* script = self->script;

    if (script == nullptr || (count > 0 && args == nullptr))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    duk_check_stack (context, (duk_idx_t)count + 8);
    script->pushHeldValue (self->slot);

    if (! duk_is_constructable (context, -1))
        return false;

    // No `this` is pushed here, unlike in the two invoke entries: construction makes its own
    // object, and an extra value would be taken for the constructor's first argument.
    return callPage (*script, args, count, result, true, "a constructor");
}

bool pageHasProperty (NPObject* object, NPIdentifier name)
{
    PageScript* script = nullptr;
    juce::String key;

    if (! findSubject (static_cast<PageObject*> (object), name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    pushSubject (*script, static_cast<PageObject*> (object), key);
    return duk_safe_call (context, safeHas, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_get_boolean (context, -1);
}

bool pageGetProperty (NPObject* object, NPIdentifier name, NPVariant* result)
{
    PageScript* script = nullptr;
    juce::String key;

    if (result == nullptr || ! findSubject (static_cast<PageObject*> (object), name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    pushSubject (*script, static_cast<PageObject*> (object), key);

    if (duk_safe_call (context, safeGet, nullptr, 2, 1) != DUK_EXEC_SUCCESS)
    {
        script->reportError ("a property read, " + key);
        return false;
    }

    *result = script->toVariant (-1);
    return true;
}

bool pageSetProperty (NPObject* object, NPIdentifier name, const NPVariant* value)
{
    PageScript* script = nullptr;
    juce::String key;

    if (value == nullptr || ! findSubject (static_cast<PageObject*> (object), name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    pushSubject (*script, static_cast<PageObject*> (object), key);
    // Completes [object key value], the layout that safePut() consumes whole. That is why the
    // protected call takes 3 values and returns none.
    script->pushVariant (*value);

    if (duk_safe_call (context, safePut, nullptr, 3, 0) != DUK_EXEC_SUCCESS)
    {
        script->reportError ("a property write, " + key);
        return false;
    }

    return true;
}

bool pageRemoveProperty (NPObject* object, NPIdentifier name)
{
    PageScript* script = nullptr;
    juce::String key;

    if (! findSubject (static_cast<PageObject*> (object), name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    pushSubject (*script, static_cast<PageObject*> (object), key);
    return duk_safe_call (context, safeDelete, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_get_boolean (context, -1);
}

bool pageEnumerate (NPObject* object, NPIdentifier** names, uint32_t* count)
{
    auto* self = static_cast<PageObject*> (object);
    auto* script = self->script;

    if (script == nullptr || names == nullptr || count == nullptr)
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    script->pushHeldValue (self->slot);
    std::vector<NPIdentifier> found;
    // Lists own enumerable keys and leaves inherited ones out. Each duk_next pushes one key, which
    // must be popped before the next round because the enumerator is addressed as index -1.
    duk_enum (context, -1, DUK_ENUM_OWN_PROPERTIES_ONLY);

    while (duk_next (context, -1, 0))
    {
        found.push_back (script->getBrowser().getStringIdentifier (PageScript::textAt (context, -1).toRawUTF8()));
        duk_pop (context);
    }

    *count = (uint32_t)found.size();
    *names = static_cast<NPIdentifier*> (script->getBrowser().allocate (found.size() * sizeof (NPIdentifier)));

    for (size_t i = 0; i < found.size(); ++i)
        (*names)[i] = found[i];

    return true;
}

// The order is that of the NPClass struct, and the version announces that the last two entries,
// enumerate and construct, are present. The table's address also identifies the browser's own
// objects in slotOf().
NPClass pageObjectClass = { NP_CLASS_STRUCT_VERSION_CTOR,
                            allocatePageObject,
                            deallocatePageObject,
                            invalidatePageObject,
                            pageHasMethod,
                            pageInvoke,
                            pageInvokeDefault,
                            pageHasProperty,
                            pageGetProperty,
                            pageSetProperty,
                            pageRemoveProperty,
                            pageEnumerate,
                            pageConstruct };

} // namespace

//==============================================================================
NPObject* PageValueClass::wrap (PageScript& script, NPP instance, int stackIndex)
{
    auto* object = static_cast<PageObject*> (script.getBrowser().createObject (instance, &pageObjectClass));

    if (object != nullptr)
    {
        object->script = &script;
        object->slot = script.holdValue (stackIndex);
    }

    return object;
}

int PageValueClass::slotOf (const NPObject* object, const PageScript& script)
{
    // The class must match before the cast below, since an object of the plug-in's own class has
    // no PageObject part. Objects of another or a departed engine give 0 too; real slots start at
    // 1.
    if (object == nullptr || object->_class != &pageObjectClass)
        return 0;

    const auto* value = static_cast<const PageObject*> (object);
    return value->script == &script ? value->slot : 0;
}

void PageValueClass::detach (const PageScript& script)
{
    // Clears the pointer and deletes nothing: the plug-in still holds references, and each object
    // goes when its last one is released.
    for (auto* object : livePageObjects)
        if (object->script == &script)
            object->script = nullptr;
}

const NPClass& PageValueClass::get() noexcept
{
    return pageObjectClass;
}
