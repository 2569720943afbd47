#include "core/PluginConfig.h"

#include "core/BrowserHostQueries.h"
#include "diagnostics/Log.h"

VelmoWebPlugin::PluginConfig::PluginConfig()
{
    allowedDomains.add ("*.halcyra.com");
    allowedDomains.add ("*.velmo-calling.net");
    allowedDomains.add ("https://connect.velmo.com/");
}

juce::String VelmoWebPlugin::PluginConfig::hostOfAddress (const juce::String& address)
{
    int start = 0, end = 0;

    if (! BrowserHostQueries::findAuthority (address, start, end))
        return {};

    // User information ("name:password@") is not part of the host; a browser takes everything up to
    // the last "@" of the authority as user information.
    const auto hostAndPort = address.substring (start, end).fromLastOccurrenceOf ("@", false, false);

    if (hostAndPort.startsWithChar ('['))
    {
        const auto close = hostAndPort.indexOfChar (']');
        return close > 0 ? hostAndPort.substring (0, close + 1) : juce::String();
    }

    return hostAndPort.upToFirstOccurrenceOf (":", false, false);
}

bool VelmoWebPlugin::PluginConfig::IsAllowedDomain (const juce::String& host) const
{
    HY_SCOPE_TRACE;

    const auto entries = allowedDomains;

    for (const auto& entry : entries)
    {
        auto entryHost = hostOfAddress (entry);

        if (entryHost.isEmpty())
            entryHost = entry;

        HY_LOG_TRACE ("Plugin: Checking allowed domain " + entryHost + " against " + host);

        if (entryHost == host)
        {
            HY_LOG_TRACE ("Plugin: Successful exact match on: " + host);
            return true;
        }

        if (entry.containsChar ('*'))
        {
            // "*.domain" leaves ".domain": the dot keeps "evildomain" from matching. The suffix is taken
            // from the entry text, so a wildcard written inside an address ("https://*.x/") matches nothing.
            const auto suffix = entry.fromFirstOccurrenceOf ("*", false, false);

            HY_LOG_TRACE ("Plugin: Boundry check on " + host);

            if (host.endsWith (suffix))
            {
                HY_LOG_TRACE ("Plugin: Success on * domain for: " + host);
                return true;
            }
        }
    }

    return false;
}

bool VelmoWebPlugin::PluginConfig::isPlainHostName (const juce::String& host)
{
    for (auto p = host.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        // "_" is not a host name character by the letter of the standards, but browsers load such hosts.
        const auto letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');

        if (! letterOrDigit && c != '-' && c != '.' && c != '_')
            return false;
    }

    return true;
}

bool VelmoWebPlugin::PluginConfig::hasQueryOrFragmentRightAfterHost (const juce::String& address)
{
    int start = 0, end = 0;

    if (! BrowserHostQueries::findAuthority (address, start, end) || end >= address.length())
        return false;

    return address[end] == '?' || address[end] == '#';
}
