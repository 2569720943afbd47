#pragma once

#include "NPAPIDeclarations.h"

class PageScript;

/** The browser's NPClass for page values (functions, objects, the window) handed to the plug-in. Each entry
    runs page code in the value's engine: invoke calls the named function with the value as `this` (so "call"
    on a page function calls it), invokeDefault and construct call or construct the value itself, and the
    property entries read, write, test and delete the value's properties; enumerate lists its own keys.
    Every call into the page runs protected: an error the page throws is shown in the transcript and counted,
    and the entry answers false. Each entry line the plug-in causes is written to the transcript.

    An object holds its value (in the engine's stash) until its last reference goes. When the engine goes
    first, its objects turn inert: every entry answers false. Browser's thread only.
*/
class PageValueClass
{
public:
    /** A new object (one reference, the caller's) for the page value at the stack index, or null. */
    static NPObject* wrap (PageScript& script, NPP instance, int stackIndex);

    /** The stash slot of the value behind the object when it is one of the script's; 0 otherwise. */
    static int slotOf (const NPObject* object, const PageScript& script);

    /** Makes every object of the script inert, for when its engine goes. */
    static void detach (const PageScript& script);

    static const NPClass& get() noexcept;

private:
    PageValueClass() = delete;
};
