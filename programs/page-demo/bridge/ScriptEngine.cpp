/*
 * Owns one Duktape heap and keeps values alive across the border between script and juce: script
 * values in a hidden object in the heap's stash, juce vars in a map, both under ids counted up
 * from 1. The engine also stashes its own address, so that a C callback, which is given only a
 * context, gets back to it through fromContext(). evaluate() runs source in a protected call and
 * turns a script error into a failed result and a report to the observer. Teardown has a fixed
 * order, because finalizers call back into the engine while the heap is destroyed.
 */
#include "bridge/ScriptEngine.h"
#include "bridge/ScriptStackGuard.h"
#include "bridge/ScriptValueBridge.h"

#include <duktape.h>

#include <cstdio>
#include <cstdlib>

namespace
{
// Hidden keys (Duktape's "\xFF" prefix): the page script can neither see nor forge them.
const char* const engineKey = "\xFF"
                              "engine";
const char* const heldObjectsKey = "\xFF"
                                   "heldObjects";

void fatalEngineError (void*, const char* message)
{
    // Duktape cannot go on after a fatal error; the demo says why before it stops.
    std::fprintf (stderr, "page-demo: fatal script engine error: %s\n", message != nullptr ? message : "?");
    std::fflush (stderr);
    // Duktape requires that a fatal handler never returns. The constructor counts on this too:
    // nothing after its null check tests the heap again.
    std::abort();
}

void pushHeldObjects (duk_context* context)
{
    duk_push_global_stash (context);
    duk_get_prop_string (context, -1, heldObjectsKey);
    duk_remove (context, -2);
}

duk_ret_t compileAndRun (duk_context* context, void* sourceBytes)
{
    // Stack top: the file name. The source text is passed through udata so that no juce object lives
    // in a frame that Duktape may leave by its error jump.
    const auto* source = static_cast<const std::string*> (sourceBytes);
    // Compiling replaces the file name with a function, and the call replaces that with the
    // completion value, which is the one result returned.
    duk_compile_lstring_filename (context, 0, source->data(), source->size());
    duk_call (context, 0);
    return 1;
}
} // namespace

//==============================================================================
void ScriptEngine::HeapDeleter::operator() (duk_context* context) const noexcept
{
    // unique_ptr::reset() clears its pointer before it calls this, so getContext() is already null
    // while the finalizers run; they work with the context they are given.
    duk_destroy_heap (context);
}

ScriptEngine::ScriptEngine()
    : heap (duk_create_heap (nullptr, nullptr, nullptr, nullptr, fatalEngineError))
    , engineThread (juce::Thread::getCurrentThreadId())
{
    if (heap == nullptr)
        fatalEngineError (nullptr, "the heap could not be created");

    auto* context = heap.get();
    duk_push_global_stash (context);
    // A raw address is enough because the engine cannot be copied and destroys the heap before it
    // goes itself.
    duk_push_pointer (context, this);
    duk_put_prop_string (context, -2, engineKey);
    duk_push_bare_object (context);
    duk_put_prop_string (context, -2, heldObjectsKey);
    duk_pop (context);
}

ScriptEngine::~ScriptEngine()
{
    // Wrappers that the host side still holds must not reach into a heap that is going away.
    masterReference.clear();
    observer = nullptr;

    // Destroying the heap runs the finalizers of the proxies' targets, which give back their juce
    // objects; whatever is left is dropped after the heap is gone.
    heap.reset();
    // Left to member order, this map would be destroyed before the heap, and the finalizers would
    // look up ids in a dead map.
    heldJuceObjects.clear();
}

void ScriptEngine::setObserver (Observer* newObserver) noexcept
{
    observer = newObserver;
}

ScriptEngine::Observer* ScriptEngine::getObserver() const noexcept
{
    return observer;
}

duk_context* ScriptEngine::getContext() const noexcept
{
    return heap.get();
}

bool ScriptEngine::isEngineThread() const noexcept
{
    return juce::Thread::getCurrentThreadId() == engineThread;
}

ScriptEngine* ScriptEngine::fromContext (duk_context* context)
{
    ScriptStackGuard stackGuard (context);
    duk_push_global_stash (context);
    duk_get_prop_string (context, -1, engineKey);
    return static_cast<ScriptEngine*> (duk_get_pointer (context, -1));
}

//==============================================================================
ScriptEngine::EvaluationResult ScriptEngine::evaluate (const juce::String& source, const juce::String& fileName)
{
    EvaluationResult result;
    auto* context = getContext();
    ScriptStackGuard stackGuard (context);

    const auto sourceBytes = ScriptValueBridge::toEngineString (source);
    const auto nameBytes = ScriptValueBridge::toEngineString (fileName);
    duk_push_lstring (context, nameBytes.data(), nameBytes.size());

    // One argument (the name) goes in and one value comes out, the completion value or the error,
    // so index -1 is valid in both branches.
    if (duk_safe_call (context, compileAndRun, const_cast<std::string*> (&sourceBytes), 1, 1) == DUK_EXEC_SUCCESS)
    {
        result.succeeded = true;
        result.value = ScriptValueBridge::toVar (*this, -1, fileName + " result");
    }
    else
    {
        result.error = describeError (-1);
        reportUncaughtError (fileName, result.error);
    }

    return result;
}

void ScriptEngine::setGlobal (const juce::String& name, const juce::var& value)
{
    auto* context = getContext();
    ScriptStackGuard stackGuard (context);
    ScriptValueBridge::push (*this, value, name);
    const auto key = ScriptValueBridge::toEngineString (name);
    duk_put_global_lstring (context, key.data(), key.size());
}

juce::var ScriptEngine::getGlobal (const juce::String& name)
{
    auto* context = getContext();
    ScriptStackGuard stackGuard (context);
    const auto key = ScriptValueBridge::toEngineString (name);
    duk_get_global_lstring (context, key.data(), key.size());
    return ScriptValueBridge::toVar (*this, -1, name);
}

void ScriptEngine::collectGarbage()
{
    duk_gc (getContext(), 0);
    duk_gc (getContext(), 0);
}

int ScriptEngine::getNumHeldScriptObjects() const noexcept
{
    return numHeldScriptObjects;
}

int ScriptEngine::getNumHeldJuceObjects() const noexcept
{
    return (int)heldJuceObjects.size();
}

//==============================================================================
int ScriptEngine::holdScriptObject (int stackIndex)
{
    auto* context = getContext();
    // A relative index such as -1 would mean another value once the table is pushed, so it is made
    // absolute first.
    const auto index = duk_normalize_index (context, stackIndex);

    if (index == DUK_INVALID_INDEX)
        return 0;

    ScriptStackGuard stackGuard (context);

    const auto referenceId = nextScriptReference++;
    pushHeldObjects (context);
    duk_dup (context, index);
    duk_put_prop_index (context, -2, (duk_uarridx_t)referenceId);
    ++numHeldScriptObjects;
    return referenceId;
}

bool ScriptEngine::pushHeldScriptObject (int referenceId)
{
    auto* context = getContext();
    pushHeldObjects (context);
    const auto found = duk_get_prop_index (context, -1, (duk_uarridx_t)referenceId) != 0;
    duk_remove (context, -2);
    return found;
}

void ScriptEngine::releaseScriptObject (int referenceId)
{
    auto* context = getContext();
    ScriptStackGuard stackGuard (context);
    pushHeldObjects (context);

    // Without this test, releasing an unknown id, or the same id twice, would lower the count
    // below the number of values really held.
    if (duk_has_prop_index (context, -1, (duk_uarridx_t)referenceId))
    {
        duk_del_prop_index (context, -1, (duk_uarridx_t)referenceId);
        --numHeldScriptObjects;
    }
}

int ScriptEngine::holdJuceObject (const juce::var& object, const juce::String& label)
{
    // There is no search for an existing entry: the same object held twice gets two ids, and each
    // is released on its own.
    const auto objectId = nextJuceObjectId++;
    heldJuceObjects[objectId] = { object, label };
    return objectId;
}

const juce::var* ScriptEngine::findJuceObject (int objectId) const
{
    const auto found = heldJuceObjects.find (objectId);
    // Points into the map, so it is valid only until this id is released; the proxy code copies
    // the var before it calls into the object.
    return found != heldJuceObjects.end() ? &found->second.object : nullptr;
}

juce::String ScriptEngine::getJuceObjectLabel (int objectId) const
{
    const auto found = heldJuceObjects.find (objectId);
    return found != heldJuceObjects.end() ? found->second.label : juce::String();
}

void ScriptEngine::releaseJuceObject (int objectId)
{
    // The var is moved out first: dropping it may run destructors that come back here.
    const auto found = heldJuceObjects.find (objectId);

    if (found == heldJuceObjects.end())
        return;

    const auto released = std::move (found->second.object);
    // The entry is gone before released is destroyed at the end of the scope, so a nested call
    // sees a consistent map.
    heldJuceObjects.erase (found);
}

//==============================================================================
juce::String ScriptEngine::describeError (int stackIndex)
{
    auto* context = getContext();
    const auto index = duk_normalize_index (context, stackIndex);
    ScriptStackGuard stackGuard (context);
    // The conversion replaces its stack slot with text, so it works on a copy and the error at the
    // caller's index stays as it was.
    duk_dup (context, index);
    duk_size_t length = 0;
    duk_safe_to_stacktrace (context, -1);
    const auto* text = duk_get_lstring (context, -1, &length);
    return ScriptValueBridge::fromEngineString (text, length);
}

void ScriptEngine::reportUncaughtError (const juce::String& where, const juce::String& message)
{
    if (observer != nullptr)
        observer->uncaughtScriptError (where, message);
}
