#pragma once

#include "core/VelmoWebPlugin.h"

/** A plug-in object's configuration: the whitelist of page hosts it serves and the value it sends as
    the third argument of the runtime's Setup request. Fixed when the object is built.

    Built-in whitelist, in this order:
    - "*.halcyra.com": every page of the Halcyra service that hosts the plug-in, at any sub-domain depth;
    - "*.velmo-calling.net": the maker's calling service;
    - "https://connect.velmo.com/": the maker's connection service host (that host only).
*/
class VelmoWebPlugin::PluginConfig
{
public:
    PluginConfig();

    /** Whether a host (already taken out of its page address) is on the whitelist. Each entry is
        compared by its host (hostOfAddress, or the whole entry when that is empty), which accepts exactly
        that host; an entry containing "*" also accepts every host that ends with what follows the first
        "*" of the entry text. Case-sensitive; an empty host is accepted only by the entry "*".
    */
    bool IsAllowedDomain (const juce::String& host) const;

    /** True when the host holds only ASCII letters, digits, "-", "_" and "." (the empty host included).
        A browser's address gives every real host in this form ("_" included, which browsers load);
        anything else ("%", "@", "\", "[", a control or non-ASCII character) is refused before the
        whitelist is asked.
    */
    static bool isPlainHostName (const juce::String& host);

    /** True when a query or fragment follows the authority of an address directly, with no "/" between
        ("https://x.example?q"). A browser's page address never has this form, and a page that gives it is
        refused, as it was when the whole address text was compared.
    */
    static bool hasQueryOrFragmentRightAfterHost (const juce::String& address);

    /** The host part of an address as a browser reads it: after the scheme and its slashes, without
        user information (up to the last "@"), ending at the first "/", "\", "?", "#" or ":" (an
        IPv6 literal keeps its brackets). Text without a scheme is read as a bare host, so a wildcard
        entry such as "*.halcyra.com" comes back whole. Empty when there is no host.
    */
    static juce::String hostOfAddress (const juce::String& address);

    juce::StringArray allowedDomains;
    int setupValue = 65000;

private:
    JUCE_DECLARE_NON_COPYABLE (PluginConfig)
};
