#pragma once

#include "NPAPIDeclarations.h"

#include <juce_core/juce_core.h>

struct duk_hthread;
typedef struct duk_hthread duk_context;

class PageScript;

/** What the page sees of a plug-in NPObject: a Proxy whose traps ask the object's NPClass at each access.
    Reading a name asks hasMethod (and gives a function that calls invoke), then hasProperty and getProperty;
    what the plug-in has neither of comes from an ordinary object, so toString and friends work. Writing calls
    setProperty, `delete` calls removeProperty, `in` asks hasMethod and hasProperty. A call of a method writes
    the call and its result to the transcript under the proxy's label, and a failure the plug-in reports
    throws an Error in the page.

    The proxy holds one reference to the object, given back when the collector finalizes it (or when the
    engine goes). A method read from the proxy keeps the proxy's target, and so the reference, alive.
    Browser's thread only.
*/
class NPObjectProxy
{
public:
    /** Pushes a new proxy for the object, labelled for the transcript; it takes a reference of its own. */
    static void push (PageScript& script, NPObject* object, const juce::String& label);

    /** The plug-in object behind a proxy at the stack index; null for any other value. */
    static NPObject* objectAt (duk_context* context, int stackIndex);

private:
    NPObjectProxy() = delete;
};
