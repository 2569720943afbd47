#include "win/npapi/scripting/NPAPIEntryScope.h"

#include "diagnostics/Log.h"
#include "win/npapi/scripting/NPAPIEntryGuard.h"

#include <utility>

namespace
{
struct EntryState
{
    int depth = 0;
    std::vector<std::function<void()>> deferred;
};

EntryState& entryState() noexcept
{
    static EntryState state;
    return state;
}
} // namespace

NPAPIEntryScope::NPAPIEntryScope() noexcept
{
    ++entryState().depth;
}

NPAPIEntryScope::~NPAPIEntryScope()
{
    auto& state = entryState();

    // The deferred work runs as an entry of its own, so that anything it defers in turn joins the queue.
    if (state.depth == 1)
        runDeferred();

    --state.depth;
}

bool NPAPIEntryScope::isInsideEntry() noexcept
{
    return entryState().depth > 0;
}

void NPAPIEntryScope::runOutsideEntries (std::function<void()> work)
{
    if (work == nullptr)
        return;

    if (isInsideEntry())
    {
        entryState().deferred.push_back (std::move (work));
        return;
    }

    const NPAPIEntryScope scope;
    guardNPAPIEntry ("deferred work", [&] { work(); });
}

void NPAPIEntryScope::runDeferred() noexcept
{
    auto& deferred = entryState().deferred;

    while (! deferred.empty())
    {
        auto work = std::move (deferred.front());
        deferred.erase (deferred.begin());
        guardNPAPIEntry ("deferred work", [&] { work(); });
    }
}

void logNPAPIEntryFailure (const char* entry, const char* what) noexcept
{
    try
    {
        logError (juce::String ("NPAPI: ") + entry +
                  " failed: " + (what != nullptr ? juce::String (what) : juce::String ("an unknown exception")));
    }
    catch (...)
    {
        // Nothing is left to tell it with; the entry still fails as NPAPI expects.
    }
}
