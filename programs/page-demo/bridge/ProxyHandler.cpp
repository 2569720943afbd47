/*
 * Gives each heap one shared Proxy handler object per stash key, built on first use, and leaves it
 * on top of the value stack.
 */
#include "bridge/ProxyHandler.h"

void pushProxyHandler (duk_context* context, const char* stashKey, const ProxyTraps& traps)
{
    duk_push_global_stash (context);

    if (! duk_get_prop_string (context, -1, stashKey))
    {
        // The failed lookup still pushed undefined, which must go so that the new handler sits
        // directly above the stash.
        duk_pop (context);
        duk_push_bare_object (context);
        duk_push_c_function (context, traps.get, 3);
        duk_put_prop_string (context, -2, "get");
        duk_push_c_function (context, traps.has, 2);
        duk_put_prop_string (context, -2, "has");
        duk_push_c_function (context, traps.set, 4);
        duk_put_prop_string (context, -2, "set");
        duk_push_c_function (context, traps.deleteProperty, 2);
        duk_put_prop_string (context, -2, "deleteProperty");
        duk_dup_top (context);
        duk_put_prop_string (context, -3, stashKey);
    }

    duk_remove (context, -2);
}
