#pragma once

#include "win/npapi/scripting/NPAPIEntryScope.h"

#include <exception>
#include <utility>

/*  The boundary of every NPAPI entry of the library: nothing thrown inside (an allocation that fails, a fault
    of the plug-in) unwinds into the browser's frames. The entry instead fails the way NPAPI expects, with the
    answer the caller gives (an NPERR_* code, false from an NPClass function, null from allocate), and one
    ERROR line names the entry.
*/

/** The ERROR line of an entry that failed by an exception; what is the exception's text, or null. Never throws. */
void logNPAPIEntryFailure (const char* entry, const char* what) noexcept;

/** The body's answer, or the failure answer when the body throws. */
template <typename Result, typename Body>
Result guardNPAPIEntry (const char* entry, Result failure, Body&& body) noexcept
{
    try
    {
        return std::forward<Body> (body)();
    }
    catch (const std::exception& e)
    {
        logNPAPIEntryFailure (entry, e.what());
    }
    catch (...)
    {
        logNPAPIEntryFailure (entry, nullptr);
    }

    return failure;
}

/** The same for an entry that answers nothing. */
template <typename Body>
void guardNPAPIEntry (const char* entry, Body&& body) noexcept
{
    guardNPAPIEntry (entry, 0,
                     [&]
                     {
                         std::forward<Body> (body)();
                         return 0;
                     });
}

/** An entry of the library: guarded as above and open as an NPAPIEntryScope while the body runs. */
template <typename Result, typename Body>
Result npapiEntry (const char* entry, Result failure, Body&& body) noexcept
{
    return guardNPAPIEntry (entry, failure,
                            [&]() -> Result
                            {
                                const NPAPIEntryScope scope;
                                return std::forward<Body> (body)();
                            });
}

template <typename Body>
void npapiEntry (const char* entry, Body&& body) noexcept
{
    guardNPAPIEntry (entry,
                     [&]
                     {
                         const NPAPIEntryScope scope;
                         std::forward<Body> (body)();
                     });
}
