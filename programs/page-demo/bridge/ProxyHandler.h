#pragma once

#include <duktape.h>

/** The traps of a script Proxy that presents a host object to the page (the plug-in's object in the page demo,
    an NPObject in the test browser). Duktape calls each with its usual arguments.
*/
struct ProxyTraps
{
    duk_c_function get;            // (target, key, receiver)
    duk_c_function has;            // (target, key)
    duk_c_function set;            // (target, key, value, receiver)
    duk_c_function deleteProperty; // (target, key)
};

/** Pushes the heap's one handler object for these traps: made on first use and kept in the global stash under
    the key (a hidden key, so page script can neither see nor replace it), the same object afterwards.
*/
void pushProxyHandler (duk_context* context, const char* stashKey, const ProxyTraps& traps);
