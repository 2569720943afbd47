#pragma once

#include <functional>
#include <vector>

#include <juce_core/juce_core.h>

/** Marks the time the browser spends inside one of the library's NPAPI entries (an NPP_* function or an NPClass
    function of the library's objects), so that work which would free what those entries' frames still use waits
    until the outermost of them has returned.

    A browser may run page script inside any browser call the library makes (reading location.href, calling a
    page function), and that script may remove the plug-in's element: the browser then calls NPP_Destroy while
    the library's frames of the outer entry are still on the stack. The instance's destruction is handed to
    runOutsideEntries and so happens when that outer entry returns, never under it.

    Threads: the browser's plug-in thread only, on which every NPAPI entry arrives; there is no lock.
*/
class NPAPIEntryScope
{
public:
    NPAPIEntryScope() noexcept;

    /** The outermost scope runs the work deferred while it was open, in the order given, before it returns. */
    ~NPAPIEntryScope();

    /** True while at least one entry is open. */
    static bool isInsideEntry() noexcept;

    /** Runs the work now when no entry is open, otherwise as soon as the outermost one ends. Work that throws is
        logged and dropped.
    */
    static void runOutsideEntries (std::function<void()> work);

private:
    static void runDeferred() noexcept;

    JUCE_DECLARE_NON_COPYABLE (NPAPIEntryScope)
};
