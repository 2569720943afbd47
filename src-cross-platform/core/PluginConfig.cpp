#include "core/PluginConfig.h"

#include "diagnostics/Log.h"

namespace
{
bool isAsciiLetter (juce::juce_wchar c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeCharacter (juce::juce_wchar c) noexcept
{
    return isAsciiLetter (c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isSlash (juce::juce_wchar c) noexcept
{
    return c == '/' || c == '\\';
}

bool endsAuthority (juce::juce_wchar c) noexcept
{
    return isSlash (c) || c == '?' || c == '#';
}
} // namespace

VelmoWebPlugin::PluginConfig::PluginConfig()
{
    allowedDomains.add ("*.halcyra.com");
    allowedDomains.add ("*.velmo-calling.net");
    allowedDomains.add ("https://connect.velmo.com/");
}

juce::String VelmoWebPlugin::PluginConfig::hostOfAddress (const juce::String& address)
{
    const auto length = address.length();
    auto start = 0;

    if (length > 0 && isAsciiLetter (address[0]))
    {
        auto schemeEnd = 1;

        while (schemeEnd < length && isSchemeCharacter (address[schemeEnd]))
            ++schemeEnd;

        if (schemeEnd < length && address[schemeEnd] == ':')
        {
            start = schemeEnd + 1;

            // Only an address with slashes after its scheme names a host ("about:blank" has none).
            // Browsers read a backslash there as a slash.
            if (start >= length || ! isSlash (address[start]))
                return {};

            while (start < length && isSlash (address[start]))
                ++start;
        }
    }

    auto end = start;

    while (end < length && ! endsAuthority (address[end]))
        ++end;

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

        if (! (isAsciiLetter (c) || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    }

    return true;
}
