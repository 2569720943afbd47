#pragma once

#include <duktape.h>

/** Puts a Duktape value stack back to the height it had when the guard was made, so that a
    bridge operation leaves the stack as it found it on every path.
*/
class ScriptStackGuard
{
public:
    explicit ScriptStackGuard (duk_context* contextToGuard) noexcept
        : context (contextToGuard)
        , height (duk_get_top (contextToGuard))
    {
    }

    ~ScriptStackGuard()
    {
        duk_set_top (context, height);
    }

    ScriptStackGuard (const ScriptStackGuard&) = delete;
    ScriptStackGuard& operator= (const ScriptStackGuard&) = delete;

private:
    duk_context* const context;
    const duk_idx_t height;
};
