/*
 * Runs a page's scripts and timers in a Duktape heap of its own and carries values between that
 * heap and the plug-in's NPVariants. The constructor fills the global stash with a pointer back to
 * the PageScript and with tables for held values, elements and timers, then runs a prelude that
 * gives the page its window, document, console and timer functions. Those call the host functions,
 * which find the PageScript through the stash and pass requests on to the Host. Page objects on
 * their way to the plug-in are wrapped by PageValueClass and kept by slot number; plug-in objects
 * on their way to the page become NPObjectProxy proxies, whose references are counted here.
 */
#include "PageScript.h"
#include "NPObjectProxy.h"
#include "PageValueClass.h"

#include "bridge/ScriptStackGuard.h"
#include "bridge/ScriptValueBridge.h"

#include <duktape.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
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
// The literal is split because a hex escape takes in every hex digit that follows: written as one
// piece, the "e" of "elements" would become part of the escape.
const char* const elementsKey = "\xFF"
                                "elements";
const char* const timersKey = "\xFF"
                              "timers";

// Evaluates to a function that the constructor calls once. The page cannot reach host itself, only
// the functions that close over it. Arguments are made plain here, before they reach C++: a delay
// of "50" becomes 50, while -5, NaN or a missing delay becomes 0, and the upper limit keeps the
// delay within an int.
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
// The host functions behind the prelude.

void pushStashObject (duk_context* context, const char* key)
{
    // Leaves only the wanted table on the stack; the stash below it is removed, so the caller has
    // one value to account for.
    duk_push_global_stash (context);
    duk_get_prop_string (context, -1, key);
    duk_remove (context, -2);
}

duk_ret_t hostElement (duk_context* context)
{
    auto* script = PageScript::fromContext (context);
    const auto id = PageScript::textAt (context, 0);
    pushStashObject (context, elementsKey);

    // A hit returns the cached object at once. The table has no prototype, so an id such as
    // "toString" is not found by inheritance.
    if (duk_get_prop_string (context, -1, duk_get_string (context, 0)))
        return 1;

    // Drops the undefined of the failed lookup, which puts the elements table back on top for the
    // store at the end.
    duk_pop (context);
    bool found = false;
    juce::String tag;
    auto* object = script->getHost().elementObject (id, found, tag);

    // The null is not cached, so a later call with the same id asks the host again.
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
        PageScript::pushText (context, id);
        duk_put_prop_string (context, -2, "id");
        PageScript::pushText (context, tag.toUpperCase());
        duk_put_prop_string (context, -2, "tagName");
        duk_push_string (context, "");
        duk_put_prop_string (context, -2, "textContent");
    }

    // getElementById gives the same object every time.
    duk_dup_top (context);
    // The stack is now id, table, result, copy: index -3 is the table, and the put uses up the
    // copy, leaving the result on top to return.
    duk_put_prop_string (context, -3, duk_get_string (context, 0));
    return 1;
}

// Shared by all PageScript objects in the process, so two pages do not get the same timer number.
// Numbers start at 1.
int nextTimerId = 1;

duk_ret_t hostSetTimeout (duk_context* context)
{
    auto* script = PageScript::fromContext (context);
    const auto timerId = nextTimerId++;
    pushStashObject (context, timersKey);
    duk_dup (context, 0);
    duk_put_prop_index (context, -2, (duk_uarridx_t)timerId);
    // Started only after the callback is in the table, where runTimer will look for it under the
    // same number.
    script->getHost().startTimer (timerId, duk_get_int (context, 1));
    duk_push_int (context, timerId);
    return 1;
}

// Removing the callback is what cancels the timer for the engine; the host is told as well. An
// unknown or already fired number deletes nothing and raises no error.
duk_ret_t hostClearTimeout (duk_context* context)
{
    auto* script = PageScript::fromContext (context);
    const auto timerId = duk_get_int (context, 0);
    pushStashObject (context, timersKey);
    duk_del_prop_index (context, -1, (duk_uarridx_t)timerId);
    script->getHost().stopTimer (timerId);
    return 0;
}

// Gets a single text, because the prelude has already joined the arguments: console.log ("a", 1)
// arrives as "a 1".
duk_ret_t hostLog (duk_context* context)
{
    auto* script = PageScript::fromContext (context);
    script->getTranscript().say ("page: " + PageScript::textAt (context, 0));
    return 0;
}

duk_ret_t hostClose (duk_context* context)
{
    PageScript::fromContext (context)->getHost().pageClosed();
    return 0;
}

/** [error] -> [text]: the error's stack when it has one as text, else the value as text. */
duk_ret_t safeErrorText (duk_context* context, void*)
{
    // Looks only at the top value, as reportError passes a copy of the error as the one argument.
    if (duk_is_error (context, -1))
    {
        duk_get_prop_string (context, -1, "stack");

        if (duk_is_string (context, -1))
            return 1;

        duk_pop (context);
    }

    // May run a toString written by the page, which can throw. The protected call then fails and
    // reportError falls back to its fixed message.
    duk_to_string (context, -1);
    return 1;
}

/** [function] -> [name]: the function's name when it is text, else empty text. */
duk_ret_t safeFunctionName (duk_context* context, void*)
{
    duk_get_prop_string (context, -1, "name");

    if (! duk_is_string (context, -1))
    {
        duk_pop (context);
        duk_push_string (context, "");
    }

    return 1;
}

duk_ret_t compileAndRun (duk_context* context, void* source)
{
    // [file name] -> [result]; the text comes through udata so no juce object lives in this frame.
    const auto* text = static_cast<const std::string*> (source);
    // Takes the file name off the stack and leaves the compiled function. Flags of 0 compile the
    // text as global code, so variables one script block declares are there for the next.
    duk_compile_lstring_filename (context, 0, text->data(), text->size());
    duk_call (context, 0);
    return 1;
}

// Duktape requires that a fatal error handler does not return, so the process ends here. The flush
// comes first because abort need not write out buffered output.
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

    // The pointer must be in the stash before any host function runs, since fromContext is their
    // only way back to this object.
    duk_push_global_stash (context);
    duk_push_pointer (context, this);
    duk_put_prop_string (context, -2, scriptKey);

    for (auto* key : { heldKey, elementsKey, timersKey })
    {
        // Bare objects have no prototype, so a lookup by id or number finds only what was stored.
        duk_push_bare_object (context);
        duk_put_prop_string (context, -2, key);
    }

    duk_pop (context);

    // The prelude is a function of the host object, the address and the user agent.
    duk_eval_string (context, prelude);
    // The function from the prelude lies below this object, so host, address and user agent go on
    // in the order of its parameters.
    duk_push_bare_object (context);
    const duk_function_list_entry functions[] = {
        { "element", hostElement, 1 }, { "setTimeout", hostSetTimeout, 2 }, { "clearTimeout", hostClearTimeout, 1 },
        { "log", hostLog, 1 },         { "close", hostClose, 0 },           { nullptr, nullptr, 0 }
    };
    duk_put_function_list (context, -1, functions);
    PageScript::pushText (context, pageURL);
    PageScript::pushText (context, userAgent);
    // This call is not protected: an error raised in the prelude would go to fatalEngineError and
    // end the process.
    duk_call (context, 3);
    duk_pop (context);
}

PageScript::~PageScript()
{
    // Objects the plug-in still holds turn inert; their slots go with the heap.
    PageValueClass::detach (*this);

    // Destroying the heap runs the finalizers of the proxies' targets, which give back their references.
    auto* heap = context;
    // Cleared before the heap goes. Finalizers release plug-in objects, and if the plug-in lets go
    // of a page object in turn, releaseValue sees the null and stays away from the dying heap.
    context = nullptr;
    duk_destroy_heap (heap);

    // References that no finalizer gave back are released here, as many times as they were
    // counted.
    const auto left = std::move (proxyReferences);

    for (const auto& entry : left)
        for (int i = 0; i < entry.second; ++i)
            browser.release (entry.first);
}

const NPClass& PageScript::getPageObjectClass() noexcept
{
    return PageValueClass::get();
}

// Null when the stash holds no pointer, because duk_get_pointer gives null for other types. The
// stack is left as it was.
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
    PageScript::pushText (context, fileName);

    // Takes the file name as its one argument and leaves one value, the script's result or the
    // error. On failure reportError reads that error from the top; the guard clears it afterwards.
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

    // A timer cleared before it fired has no entry left, so a late call from the host does
    // nothing.
    if (! duk_get_prop_index (context, -1, (duk_uarridx_t)timerId))
        return;

    // Removed before the call, so the timer fires once and its callback is no longer held by the
    // table. The order on the stack is table, callback.
    duk_del_prop_index (context, -2, (duk_uarridx_t)timerId);
    // The callback's this value; a function that is not strict sees the global object instead.
    duk_push_undefined (context);

    if (duk_pcall_method (context, 0) != DUK_EXEC_SUCCESS)
        reportError ("a timer");
}

// Drops the cached elements and waiting callbacks so that the proxies they keep alive can be
// finalized. Values held for the plug-in stay. Afterwards a pending timer finds no callback, and
// getElementById builds a new object.
void PageScript::collectGarbage()
{
    const ScriptStackGuard guard (context);
    duk_push_global_stash (context);
    duk_push_bare_object (context);
    duk_put_prop_string (context, -2, timersKey);
    duk_push_bare_object (context);
    duk_put_prop_string (context, -2, elementsKey);
    duk_gc (context, 0);
    // The second pass can free objects whose finalizers ran in the first.
    duk_gc (context, 0);
}

// The variant is not released here, so its reference passes to the caller. The result is null when
// no wrapper could be made.
NPObject* PageScript::windowObject()
{
    const ScriptStackGuard guard (context);
    duk_push_global_object (context);
    auto variant = toVariant (-1);
    return variant.type == NPVariantType_Object ? variant.value.objectValue : nullptr;
}

// Expects the error on the stack top and leaves it there; only a copy is used up by the conversion
// to text.
void PageScript::reportError (const juce::String& where)
{
    ++scriptErrors;
    juce::String message;

    // The error's stack is an accessor that page code can replace, and reading it at the engine's recursion
    // limit raises another error: read only inside a protected call, so nothing unwinds through this frame.
    duk_dup_top (context);

    if (duk_safe_call (context, safeErrorText, nullptr, 1, 1) == DUK_EXEC_SUCCESS)
        message = PageScript::textAt (context, -1);

    duk_pop (context);

    if (message.isEmpty())
        message = "(an error whose text could not be read)";

    transcript.say ("page error in " + where + ": " + message);
}

//==============================================================================
NPVariant PageScript::toVariant (int stackIndex)
{
    // Made absolute so that the index keeps its meaning if something is pushed during the
    // conversion. The caller owns the returned variant and gives it back with releaseVariant.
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

            // Whole numbers in the int32 range go out as Int32, others as Double: 3 is Int32,
            // while 3.5, 2147483648, NaN and the infinities are Double. Negative zero also stays a
            // Double, since an integer would lose its sign. With numbersAsDoubles set, even 3 is a
            // Double.
            if (! numbersAsDoubles && std::floor (number) == number && number >= -2147483648.0 &&
                number <= 2147483647.0 && ! (number == 0 && std::signbit (number)))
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
            variant = browser.makeString (PageScript::textAt (context, index).toStdString());
            break;

        case DUK_TYPE_OBJECT:
        {
            // A proxy is unwrapped, so the plug-in gets its own object back with one more
            // reference. A proxy whose object is no longer live falls through and is wrapped like
            // any page object.
            if (auto* object = NPObjectProxy::objectAt (context, index); object != nullptr && browser.isLive (object))
            {
                variant.type = NPVariantType_Object;
                variant.value.objectValue = browser.retain (object);
                break;
            }

            // If no wrapper comes back, the variant stays Void and the plug-in sees undefined.
            if (auto* object = PageValueClass::wrap (*this, instance, index))
            {
                variant.type = NPVariantType_Object;
                variant.value.objectValue = object;
            }

            break;
        }

        default:
            break; // undefined, and the engine's own kinds (buffers, pointers)
    }

    return variant;
}

// Pushes exactly one value whatever the type, and leaves the variant's own reference with the
// caller.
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
            // UTF8Length counts bytes and the text need not end in a zero, so the length is passed
            // along. A null pointer becomes the empty string.
            PageScript::pushText (context, text.UTF8Characters != nullptr
                                               ? juce::String::fromUTF8 (text.UTF8Characters, (int)text.UTF8Length)
                                               : juce::String());
            return;
        }
        case NPVariantType_Object:
        {
            auto* object = variant.value.objectValue;

            // An object that is no longer live reaches the page as undefined.
            if (! browser.isLive (object))
                break;

            // A non-zero slot marks one of this page's own values coming back. Pushing the held
            // value itself keeps its identity, so the page can compare it with === to what it gave
            // out.
            if (const auto slot = PageValueClass::slotOf (object, *this); slot != 0)
            {
                pushHeldValue (slot);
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

// Makes a new proxy on each call, so two proxies for one plug-in object are not === to each other,
// though toVariant turns both into the same NPObject.
void PageScript::pushPluginObject (NPObject* object, const juce::String& label)
{
    NPObjectProxy::push (*this, object, label);
}

// A first entry starts at zero. With two proxies for an object the count is 2; one finalizer takes
// it to 1 and the second removes the entry, each giving back one reference.
void PageScript::noteProxyReference (NPObject* object)
{
    ++proxyReferences[object];
}

void PageScript::proxyFinalized (NPObject* object)
{
    const auto found = proxyReferences.find (object);

    // An object without a count has no reference to give back, so nothing is released.
    if (found == proxyReferences.end())
        return;

    if (--found->second == 0)
        proxyReferences.erase (found);

    // Comes last, when the count is already correct, because releasing the object may run the
    // plug-in's own code.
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
            // Fifteen significant digits show 0.1 as 0.1 and 3.0 as 3. The longest results, such
            // as -1.23456789012345e-308 with 22 characters, fit the buffer.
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

            // isLive is asked first, so slotOf is not called with an object that has gone. Page
            // values are described by their kind; other objects get the fixed text.
            if (const auto slot = browser.isLive (object) ? PageValueClass::slotOf (object, *this) : 0; slot != 0)
            {
                const ScriptStackGuard guard (context);
                pushHeldValue (slot);
                return describeValue (-1);
            }

            return "[plugin object]";
        }
        case NPVariantType_Void:
        default:
            return "undefined";
    }
}

// Leaves the stack as it found it. Functions are shown by name, the global object as the window,
// and other objects without detail, so none of their properties are read.
juce::String PageScript::describeValue (int stackIndex)
{
    const auto index = duk_normalize_index (context, stackIndex);

    if (duk_is_function (context, index))
    {
        // The function's own name; page code can turn it into a getter, so it is read in a protected call.
        duk_dup (context, index);
        const auto read = duk_safe_call (context, safeFunctionName, nullptr, 1, 1) == DUK_EXEC_SUCCESS;
        const auto name = read ? PageScript::textAt (context, -1) : juce::String();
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
    // Needed because pushing the table below would make a relative index point at a different
    // value.
    const auto index = duk_normalize_index (context, stackIndex);
    // Numbers only go up, so the slot of a released value is not handed to another one.
    const auto slot = nextSlot++;
    pushStashObject (context, heldKey);
    duk_dup (context, index);
    duk_put_prop_index (context, -2, (duk_uarridx_t)slot);
    duk_pop (context);
    return slot;
}

// Pushes one value even when the slot is empty, in which case it is undefined and the result is
// false. Callers must pop it either way.
bool PageScript::pushHeldValue (int slot)
{
    pushStashObject (context, heldKey);
    const auto found = duk_get_prop_index (context, -1, (duk_uarridx_t)slot);
    duk_remove (context, -2);
    return found != 0;
}

void PageScript::releaseValue (int slot)
{
    // The destructor has already cleared the context; the slots go with the heap, so there is
    // nothing to delete.
    if (context == nullptr)
        return;

    pushStashObject (context, heldKey);
    duk_del_prop_index (context, -1, (duk_uarridx_t)slot);
    duk_pop (context);
}

//==============================================================================
juce::String PageScript::textAt (duk_context* context, int index)
{
    duk_size_t length = 0;
    // Does not convert: a value that is not a string gives null and so an empty text. The explicit
    // length keeps text that contains zero characters whole.
    const auto* bytes = duk_get_lstring (context, index, &length);
    return bytes != nullptr ? ScriptValueBridge::fromEngineString (bytes, length) : juce::String();
}

void PageScript::pushText (duk_context* context, const juce::String& text)
{
    const auto bytes = ScriptValueBridge::toEngineString (text);
    // Duktape copies the bytes into a string of its own, so the local buffer may go when this
    // returns.
    duk_push_lstring (context, bytes.data(), bytes.size());
}
