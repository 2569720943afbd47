#include "PageScript.h"

#include "bridge/ScriptStackGuard.h"
#include "bridge/ScriptValueBridge.h"

#include <duktape.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <vector>

/*  Duktape reports script errors by a jump that skips C++ destructors. So page code only ever runs inside a
    protected call (duk_safe_call, duk_pcall), and a function Duktape calls raises an error only after every
    C++ object of the work has gone: the work is done in a helper that leaves the result or an error object
    on the stack, and the function called by Duktape throws it.
*/

namespace
{
// Hidden keys (Duktape's "\xFF" prefix): page script can neither see nor forge them.
const char* const scriptKey = "\xFF"
                              "pageScript";
const char* const heldKey = "\xFF"
                            "held";
const char* const elementsKey = "\xFF"
                                "elements";
const char* const timersKey = "\xFF"
                              "timers";
const char* const handlerKey = "\xFF"
                               "handler";
const char* const npObjectKey = "\xFF"
                                "npObject";
const char* const labelKey = "\xFF"
                             "label";
const char* const targetKey = "\xFF"
                              "target";
const char* const nameKey = "\xFF"
                            "name";

const char* const prelude = R"js(
(function (host, url, userAgent) {
    var global = new Function ("return this") ();
    global.window = global;
    global.location = { href: url };
    global.navigator = { userAgent: userAgent, appName: "Netscape" };
    global.document = {
        title: "",
        getElementById: function (id) { return host.element (String (id)); }
    };
    global.setTimeout = function (callback, delay) {
        if (typeof callback !== "function")
            throw new TypeError ("setTimeout takes a function");
        delay = Number (delay);
        return host.setTimeout (callback, delay > 0 ? Math.min (delay, 2147483647) : 0);
    };
    global.clearTimeout = function (id) { host.clearTimeout (Number (id) | 0); };
    var log = function () { host.log (Array.prototype.join.call (arguments, " ")); };
    global.console = { log: log, info: log, warn: log, error: log };
    global.close = function () { host.close (); };
})
)js";

//==============================================================================
struct PageObject : NPObject
{
    PageScript* script;
    int slot;
};

std::unordered_set<PageObject*> livePageObjects;

juce::String textAt (duk_context* context, duk_idx_t index)
{
    duk_size_t length = 0;
    const auto* bytes = duk_get_lstring (context, index, &length);
    return bytes != nullptr ? ScriptValueBridge::fromEngineString (bytes, length) : juce::String();
}

void pushText (duk_context* context, const juce::String& text)
{
    const auto bytes = ScriptValueBridge::toEngineString (text);
    duk_push_lstring (context, bytes.data(), bytes.size());
}

juce::String identifierName (PageScript& script, NPIdentifier identifier)
{
    std::string text;
    return script.getBrowser().getIdentifierText (identifier, text) ? juce::String::fromUTF8 (text.c_str())
                                                                    : juce::String();
}

// Protected steps: each runs inside duk_safe_call, so a getter or trap of page code that throws lands here.
duk_ret_t safeGet (duk_context* context, void*)
{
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
    duk_push_boolean (context, duk_has_prop (context, -2));
    return 1;
}

duk_ret_t safeDelete (duk_context* context, void*)
{
    duk_push_boolean (context, duk_del_prop (context, -2));
    return 1;
}

/** Pushes the page value behind the object and the name; false (nothing pushed) when the engine is gone. */
bool pushSubject (PageObject* self, NPIdentifier name, PageScript*& script, juce::String& key)
{
    script = self != nullptr ? self->script : nullptr;

    if (script == nullptr)
        return false;

    key = identifierName (*script, name);

    if (key.isEmpty())
        return false;

    auto* context = script->getContext();
    duk_check_stack (context, 16);
    script->pushHeldValue (self->slot);
    pushText (context, key);
    return true;
}

//==============================================================================
// The browser's NPClass for page values.

NPObject* allocatePageObject (NPP, NPClass*)
{
    auto* object = new PageObject();
    object->script = nullptr;
    object->slot = 0;
    livePageObjects.insert (object);
    return object;
}

void deallocatePageObject (NPObject* object)
{
    auto* self = static_cast<PageObject*> (object);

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

    if (! pushSubject (static_cast<PageObject*> (object), name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    return duk_safe_call (context, safeGet, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_is_callable (context, -1);
}

/** Calls a page function: [function this] on the stack; fills the result; reports what the page threw. */
bool callPage (PageScript& script, const NPVariant* args, uint32_t count, NPVariant* result, bool construct,
               const juce::String& what)
{
    auto* context = script.getContext();

    for (uint32_t i = 0; i < count; ++i)
        script.pushVariant (args[i]);

    const auto outcome =
        construct ? duk_pnew (context, (duk_idx_t)count) : duk_pcall_method (context, (duk_idx_t)count);

    if (outcome != DUK_EXEC_SUCCESS)
    {
        script.reportError (what);
        return false;
    }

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

    if ((count > 0 && args == nullptr) || ! pushSubject (self, name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    duk_check_stack (context, (duk_idx_t)count + 8);
    const auto got = duk_safe_call (context, safeGet, nullptr, 2, 1) == DUK_EXEC_SUCCESS; // [function]
    const auto callable = got && duk_is_callable (context, -1);

    NPVariant selfVariant {};
    selfVariant.type = NPVariantType_Object;
    selfVariant.value.objectValue = object;
    const auto argumentText = describeArguments (*script, args, count);
    const auto line = key == "call" && count > 0
                          ? "plugin -> page " + script->describe (selfVariant) + ".call(" + argumentText + ")"
                          : "plugin -> page " + key + "(" + argumentText + ")";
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

    return callPage (*script, args, count, result, true, "a constructor");
}

bool pageHasProperty (NPObject* object, NPIdentifier name)
{
    PageScript* script = nullptr;
    juce::String key;

    if (! pushSubject (static_cast<PageObject*> (object), name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
    return duk_safe_call (context, safeHas, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_get_boolean (context, -1);
}

bool pageGetProperty (NPObject* object, NPIdentifier name, NPVariant* result)
{
    PageScript* script = nullptr;
    juce::String key;

    if (result == nullptr || ! pushSubject (static_cast<PageObject*> (object), name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);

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

    if (value == nullptr || ! pushSubject (static_cast<PageObject*> (object), name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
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

    if (! pushSubject (static_cast<PageObject*> (object), name, script, key))
        return false;

    auto* context = script->getContext();
    const ScriptStackGuard guard (context);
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
    duk_enum (context, -1, DUK_ENUM_OWN_PROPERTIES_ONLY);

    while (duk_next (context, -1, 0))
    {
        found.push_back (script->getBrowser().getStringIdentifier (textAt (context, -1).toRawUTF8()));
        duk_pop (context);
    }

    *count = (uint32_t)found.size();
    *names = static_cast<NPIdentifier*> (script->getBrowser().allocate (found.size() * sizeof (NPIdentifier)));

    for (size_t i = 0; i < found.size(); ++i)
        (*names)[i] = found[i];

    return true;
}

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

//==============================================================================
// The Proxy around a plug-in NPObject.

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
    const auto label = textAt (context, -1);
    duk_pop (context);
    return label;
}

/** The plug-in object of a trap's target (argument 0) and the name (argument 1); null for symbols. */
NPObject* trapSubject (duk_context* context, PageScript*& script, NPIdentifier& identifier)
{
    script = PageScript::fromContext (context);

    if (script == nullptr || ! duk_is_string (context, 1) || duk_is_symbol (context, 1))
        return nullptr;

    auto* object = pluginObjectAt (context, 0);

    if (object == nullptr || ! script->getBrowser().isLive (object))
        return nullptr;

    identifier = script->getBrowser().getStringIdentifier (textAt (context, 1).toRawUTF8());
    return object;
}

duk_ret_t methodCall (duk_context* context);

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

duk_ret_t finalizeTarget (duk_context* context)
{
    auto* script = PageScript::fromContext (context);
    auto* object = pluginObjectAt (context, 0);

    if (script != nullptr && object != nullptr)
    {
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
    const auto numArguments = duk_get_top (context);
    duk_push_current_function (context);
    duk_get_prop_string (context, -1, nameKey);
    const auto name = textAt (context, -1);
    duk_get_prop_string (context, -2, targetKey);
    auto* object = pluginObjectAt (context, -1);
    const auto label = labelAt (context, -1);
    duk_pop_3 (context);

    if (script == nullptr || object == nullptr || ! script->getBrowser().isLive (object) ||
        object->_class->invoke == nullptr)
    {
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

    transcript.endCall ("page <- " + label + "." + name + " returned",
                        succeeded ? (result.type == NPVariantType_Void ? juce::String() : script->describe (result))
                                  : juce::String ("(the plug-in reported a failure)"));

    for (auto& argument : arguments)
        browser->releaseVariant (argument);

    if (! succeeded)
    {
        const auto message = "Error calling method " + name + " on the plug-in object";
        duk_push_error_object (context, DUK_ERR_ERROR, "%s", message.toRawUTF8());
        browser->releaseVariant (result);
        return false;
    }

    script->pushVariant (result);
    browser->releaseVariant (result);
    return true;
}

duk_ret_t methodCall (duk_context* context)
{
    if (callPluginMethod (context))
        return 1;

    return duk_throw (context);
}

void pushHandler (duk_context* context)
{
    duk_push_global_stash (context);

    if (! duk_get_prop_string (context, -1, handlerKey))
    {
        duk_pop (context);
        duk_push_bare_object (context);
        duk_push_c_function (context, trapGet, 3);
        duk_put_prop_string (context, -2, "get");
        duk_push_c_function (context, trapHas, 2);
        duk_put_prop_string (context, -2, "has");
        duk_push_c_function (context, trapSet, 4);
        duk_put_prop_string (context, -2, "set");
        duk_push_c_function (context, trapDeleteProperty, 2);
        duk_put_prop_string (context, -2, "deleteProperty");
        duk_dup_top (context);
        duk_put_prop_string (context, -3, handlerKey);
    }

    duk_remove (context, -2);
}

//==============================================================================
// The host functions behind the prelude.

void pushStashObject (duk_context* context, const char* key)
{
    duk_push_global_stash (context);
    duk_get_prop_string (context, -1, key);
    duk_remove (context, -2);
}

duk_ret_t hostElement (duk_context* context)
{
    auto* script = PageScript::fromContext (context);
    const auto id = textAt (context, 0);
    pushStashObject (context, elementsKey);

    if (duk_get_prop_string (context, -1, duk_get_string (context, 0)))
        return 1;

    duk_pop (context);
    bool found = false;
    juce::String tag;
    auto* object = script->getHost().elementObject (id, found, tag);

    if (! found)
    {
        duk_push_null (context);
        return 1;
    }

    if (object != nullptr)
    {
        script->pushPluginObject (object, id);
    }
    else
    {
        duk_push_object (context);
        pushText (context, id);
        duk_put_prop_string (context, -2, "id");
        pushText (context, tag.toUpperCase());
        duk_put_prop_string (context, -2, "tagName");
        duk_push_string (context, "");
        duk_put_prop_string (context, -2, "textContent");
    }

    // getElementById gives the same object every time.
    duk_dup_top (context);
    duk_put_prop_string (context, -3, duk_get_string (context, 0));
    return 1;
}

int nextTimerId = 1;

duk_ret_t hostSetTimeout (duk_context* context)
{
    auto* script = PageScript::fromContext (context);
    const auto timerId = nextTimerId++;
    pushStashObject (context, timersKey);
    duk_dup (context, 0);
    duk_put_prop_index (context, -2, (duk_uarridx_t)timerId);
    script->getHost().startTimer (timerId, duk_get_int (context, 1));
    duk_push_int (context, timerId);
    return 1;
}

duk_ret_t hostClearTimeout (duk_context* context)
{
    auto* script = PageScript::fromContext (context);
    const auto timerId = duk_get_int (context, 0);
    pushStashObject (context, timersKey);
    duk_del_prop_index (context, -1, (duk_uarridx_t)timerId);
    script->getHost().stopTimer (timerId);
    return 0;
}

duk_ret_t hostLog (duk_context* context)
{
    auto* script = PageScript::fromContext (context);
    script->getTranscript().say ("page: " + textAt (context, 0));
    return 0;
}

duk_ret_t hostClose (duk_context* context)
{
    PageScript::fromContext (context)->getHost().pageClosed();
    return 0;
}

duk_ret_t compileAndRun (duk_context* context, void* source)
{
    // [file name] -> [result]; the text comes through udata so no juce object lives in this frame.
    const auto* text = static_cast<const std::string*> (source);
    duk_compile_lstring_filename (context, 0, text->data(), text->size());
    duk_call (context, 0);
    return 1;
}

void fatalEngineError (void*, const char* message)
{
    std::fprintf (stderr, "test-browser: fatal script engine error: %s\n", message != nullptr ? message : "?");
    std::fflush (stderr);
    std::abort();
}
} // namespace

//==============================================================================
PageScript::PageScript (Host& hostToUse, BrowserTable& browserToUse, Transcript& transcriptToUse, NPP pageInstance,
                        const juce::String& pageURL, const juce::String& userAgent)
    : host (hostToUse)
    , browser (browserToUse)
    , transcript (transcriptToUse)
    , instance (pageInstance)
    , context (duk_create_heap (nullptr, nullptr, nullptr, nullptr, fatalEngineError))
{
    if (context == nullptr)
        fatalEngineError (nullptr, "the heap could not be created");

    duk_push_global_stash (context);
    duk_push_pointer (context, this);
    duk_put_prop_string (context, -2, scriptKey);

    for (auto* key : { heldKey, elementsKey, timersKey })
    {
        duk_push_bare_object (context);
        duk_put_prop_string (context, -2, key);
    }

    duk_pop (context);

    // The prelude is a function of the host object, the address and the user agent.
    duk_eval_string (context, prelude);
    duk_push_bare_object (context);
    const duk_function_list_entry functions[] = {
        { "element", hostElement, 1 }, { "setTimeout", hostSetTimeout, 2 }, { "clearTimeout", hostClearTimeout, 1 },
        { "log", hostLog, 1 },         { "close", hostClose, 0 },           { nullptr, nullptr, 0 }
    };
    duk_put_function_list (context, -1, functions);
    pushText (context, pageURL);
    pushText (context, userAgent);
    duk_call (context, 3);
    duk_pop (context);
}

PageScript::~PageScript()
{
    // Objects the plug-in still holds turn inert; their slots go with the heap.
    for (auto* object : livePageObjects)
        if (object->script == this)
            object->script = nullptr;

    // Destroying the heap runs the finalizers of the proxies' targets, which give back their references.
    auto* heap = context;
    context = nullptr;
    duk_destroy_heap (heap);

    const auto left = std::move (proxyReferences);

    for (const auto& entry : left)
        for (int i = 0; i < entry.second; ++i)
            browser.release (entry.first);
}

const NPClass& PageScript::getPageObjectClass() noexcept
{
    return pageObjectClass;
}

PageScript* PageScript::fromContext (duk_context* context)
{
    duk_push_global_stash (context);
    duk_get_prop_string (context, -1, scriptKey);
    auto* script = static_cast<PageScript*> (duk_get_pointer (context, -1));
    duk_pop_2 (context);
    return script;
}

bool PageScript::run (const juce::String& source, const juce::String& fileName)
{
    const auto text = ScriptValueBridge::toEngineString (source);
    const ScriptStackGuard guard (context);
    pushText (context, fileName);

    if (duk_safe_call (context, compileAndRun, const_cast<std::string*> (&text), 1, 1) != DUK_EXEC_SUCCESS)
    {
        reportError (fileName);
        return false;
    }

    return true;
}

void PageScript::runTimer (int timerId)
{
    const ScriptStackGuard guard (context);
    pushStashObject (context, timersKey);

    if (! duk_get_prop_index (context, -1, (duk_uarridx_t)timerId))
        return;

    duk_del_prop_index (context, -2, (duk_uarridx_t)timerId);
    duk_push_undefined (context);

    if (duk_pcall_method (context, 0) != DUK_EXEC_SUCCESS)
        reportError ("a timer");
}

void PageScript::collectGarbage()
{
    const ScriptStackGuard guard (context);
    duk_push_global_stash (context);
    duk_push_bare_object (context);
    duk_put_prop_string (context, -2, timersKey);
    duk_push_bare_object (context);
    duk_put_prop_string (context, -2, elementsKey);
    duk_gc (context, 0);
    duk_gc (context, 0);
}

NPObject* PageScript::windowObject()
{
    const ScriptStackGuard guard (context);
    duk_push_global_object (context);
    auto variant = toVariant (-1);
    return variant.type == NPVariantType_Object ? variant.value.objectValue : nullptr;
}

void PageScript::reportError (const juce::String& where)
{
    ++scriptErrors;
    juce::String message;

    if (duk_is_error (context, -1))
    {
        duk_get_prop_string (context, -1, "stack");
        message = textAt (context, -1);
        duk_pop (context);
    }

    if (message.isEmpty())
        message = juce::String (duk_safe_to_string (context, -1));

    transcript.say ("page error in " + where + ": " + message);
}

//==============================================================================
NPVariant PageScript::toVariant (int stackIndex)
{
    const auto index = duk_normalize_index (context, stackIndex);
    NPVariant variant {};
    variant.type = NPVariantType_Void;

    switch (duk_get_type (context, index))
    {
        case DUK_TYPE_NULL:
            variant.type = NPVariantType_Null;
            break;

        case DUK_TYPE_BOOLEAN:
            variant.type = NPVariantType_Bool;
            variant.value.boolValue = duk_get_boolean (context, index) != 0;
            break;

        case DUK_TYPE_NUMBER:
        {
            const auto number = duk_get_number (context, index);

            if (std::floor (number) == number && number >= -2147483648.0 && number <= 2147483647.0 &&
                ! (number == 0 && std::signbit (number)))
            {
                variant.type = NPVariantType_Int32;
                variant.value.intValue = (int32_t)number;
            }
            else
            {
                variant.type = NPVariantType_Double;
                variant.value.doubleValue = number;
            }

            break;
        }

        case DUK_TYPE_STRING:
            variant = browser.makeString (textAt (context, index).toStdString());
            break;

        case DUK_TYPE_OBJECT:
        {
            if (auto* object = pluginObjectAt (context, index); object != nullptr && browser.isLive (object))
            {
                variant.type = NPVariantType_Object;
                variant.value.objectValue = browser.retain (object);
                break;
            }

            auto* object = static_cast<PageObject*> (browser.createObject (instance, &pageObjectClass));

            if (object == nullptr)
                break;

            object->script = this;
            object->slot = holdValue (index);
            variant.type = NPVariantType_Object;
            variant.value.objectValue = object;
            break;
        }

        default:
            break; // undefined, and the engine's own kinds (buffers, pointers)
    }

    return variant;
}

void PageScript::pushVariant (const NPVariant& variant)
{
    duk_check_stack (context, 8);

    switch (variant.type)
    {
        case NPVariantType_Null:
            duk_push_null (context);
            return;
        case NPVariantType_Bool:
            duk_push_boolean (context, variant.value.boolValue);
            return;
        case NPVariantType_Int32:
            duk_push_int (context, variant.value.intValue);
            return;
        case NPVariantType_Double:
            duk_push_number (context, variant.value.doubleValue);
            return;
        case NPVariantType_String:
        {
            const auto& text = variant.value.stringValue;
            pushText (context, text.UTF8Characters != nullptr
                                   ? juce::String::fromUTF8 (text.UTF8Characters, (int)text.UTF8Length)
                                   : juce::String());
            return;
        }
        case NPVariantType_Object:
        {
            auto* object = variant.value.objectValue;

            if (! browser.isLive (object))
                break;

            if (object->_class == &pageObjectClass && static_cast<PageObject*> (object)->script == this)
            {
                pushHeldValue (static_cast<PageObject*> (object)->slot);
                return;
            }

            pushPluginObject (object, "[plugin object]");
            return;
        }
        case NPVariantType_Void:
        default:
            break;
    }

    duk_push_undefined (context);
}

void PageScript::pushPluginObject (NPObject* object, const juce::String& label)
{
    duk_check_stack (context, 8);
    noteProxyReference (browser.retain (object));

    // The target inherits from Object.prototype, so the page's toString and friends work as usual.
    duk_push_object (context);
    duk_push_pointer (context, object);
    duk_put_prop_string (context, -2, npObjectKey);
    pushText (context, label);
    duk_put_prop_string (context, -2, labelKey);
    duk_push_c_function (context, finalizeTarget, 2);
    duk_set_finalizer (context, -2);
    pushHandler (context);
    duk_push_proxy (context, 0);
}

void PageScript::noteProxyReference (NPObject* object)
{
    ++proxyReferences[object];
}

void PageScript::proxyFinalized (NPObject* object)
{
    const auto found = proxyReferences.find (object);

    if (found == proxyReferences.end())
        return;

    if (--found->second == 0)
        proxyReferences.erase (found);

    browser.release (object);
}

//==============================================================================
juce::String PageScript::describe (const NPVariant& variant)
{
    switch (variant.type)
    {
        case NPVariantType_Null:
            return "null";
        case NPVariantType_Bool:
            return variant.value.boolValue ? "true" : "false";
        case NPVariantType_Int32:
            return juce::String (variant.value.intValue);
        case NPVariantType_Double:
        {
            char text[32];
            std::snprintf (text, sizeof (text), "%.15g", variant.value.doubleValue);
            return text;
        }
        case NPVariantType_String:
        {
            const auto& text = variant.value.stringValue;
            return ScriptValueBridge::describe (text.UTF8Characters != nullptr
                                                    ? juce::String::fromUTF8 (text.UTF8Characters, (int)text.UTF8Length)
                                                    : juce::String());
        }
        case NPVariantType_Object:
        {
            auto* object = variant.value.objectValue;

            if (browser.isLive (object) && object->_class == &pageObjectClass &&
                static_cast<PageObject*> (object)->script == this)
            {
                const ScriptStackGuard guard (context);
                pushHeldValue (static_cast<PageObject*> (object)->slot);
                return describeValue (-1);
            }

            return "[plugin object]";
        }
        case NPVariantType_Void:
        default:
            return "undefined";
    }
}

juce::String PageScript::describeValue (int stackIndex)
{
    const auto index = duk_normalize_index (context, stackIndex);

    if (duk_is_function (context, index))
    {
        // The function's own name, read without running page code (a plain data property of functions).
        duk_get_prop_string (context, index, "name");
        const auto name = duk_is_string (context, -1) ? textAt (context, -1) : juce::String();
        duk_pop (context);
        return name.isEmpty() ? "[anonymous function]" : "function " + name;
    }

    duk_push_global_object (context);
    const auto isWindow = duk_strict_equals (context, index, -1);
    duk_pop (context);
    return isWindow ? "[window]" : "[page object]";
}

//==============================================================================
int PageScript::holdValue (int stackIndex)
{
    const auto index = duk_normalize_index (context, stackIndex);
    const auto slot = nextSlot++;
    pushStashObject (context, heldKey);
    duk_dup (context, index);
    duk_put_prop_index (context, -2, (duk_uarridx_t)slot);
    duk_pop (context);
    return slot;
}

bool PageScript::pushHeldValue (int slot)
{
    pushStashObject (context, heldKey);
    const auto found = duk_get_prop_index (context, -1, (duk_uarridx_t)slot);
    duk_remove (context, -2);
    return found != 0;
}

void PageScript::releaseValue (int slot)
{
    if (context == nullptr)
        return;

    pushStashObject (context, heldKey);
    duk_del_prop_index (context, -1, (duk_uarridx_t)slot);
    duk_pop (context);
}
