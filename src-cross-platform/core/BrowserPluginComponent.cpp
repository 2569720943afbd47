/*
 * Answers the plug-in's questions about its page through the two registered host objects. Each
 * query asks the ActiveX object first and goes on to the NPAPI one when the first is unset or
 * answers with empty text.
 */
#include "core/BrowserPluginComponent.h"

#include "diagnostics/Log.h"

BrowserPluginComponent::BrowserPluginComponent() = default;

BrowserPluginComponent::~BrowserPluginComponent() = default;

juce::String BrowserPluginComponent::getUserAgent()
{
    HY_SCOPE_TRACE;
    HY_LOG_TRACE ("BrowserPluginComponent::getUserAgent()");

    if (activeXQueries != nullptr)
    {
        auto agent = activeXQueries->userAgent();

        if (agent.isNotEmpty())
            return agent;
    }

    return npapiQueries != nullptr ? npapiQueries->userAgent() : juce::String();
}

juce::String BrowserPluginComponent::getBrowserURL()
{
    return BrowserHostQueries::unescapeAfterAuthority (getRawBrowserURL());
}

juce::String BrowserPluginComponent::getRawBrowserURL()
{
    if (activeXQueries != nullptr)
    {
        auto url = activeXQueries->pageURL();

        if (url.isNotEmpty())
            return url;
    }

    return npapiQueries != nullptr ? npapiQueries->pageURL() : juce::String();
}

// The conditional yields the member itself, so the assignment changes that one slot and leaves the
// other as it was.
void BrowserPluginComponent::setHostQueries (HostKind kind, BrowserHostQueries* queries) noexcept
{
    (kind == HostKind::activeX ? activeXQueries : npapiQueries) = queries;
}
