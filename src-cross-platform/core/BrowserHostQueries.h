#pragma once

#include <juce_core/juce_core.h>

/** What a host (the NPAPI or the ActiveX holder) can tell a plug-in about the page that embeds it.
    A holder registers one of these on its plug-in component; the component asks it whenever the
    plug-in wants the page address or the browser's user agent. Empty text means "cannot tell".

    The page address is handed over exactly as the browser gave it (location.href, LocationURL), not
    unescaped: the whitelist judges the host of that text, since unescaping can move what a reader takes
    for the host ("https://meet.halcyra.com%2F@attacker.example/"). The plug-in unescapes it itself, with
    unescapeAddress(), for everything else (log lines, the requests to the runtime).

    Threads: called on the thread on which the plug-in asks (the browser's script or message thread);
    never throws.
*/
class BrowserHostQueries
{
public:
    virtual ~BrowserHostQueries() = default;

    /** The address of the embedding page as the browser gave it (still escaped), or empty text. */
    virtual juce::String pageURL() = 0;

    /** The browser's user-agent text, or empty text. */
    virtual juce::String userAgent() = 0;

    /** A page address unescaped the way both hosts unescape it: each character's low 8 bits are taken,
        and a character whose low 8 bits are zero ends the text; "+" becomes a space; "%" with the next
        two characters becomes one byte, read from the hexadecimal digits among those two (other
        characters are skipped, no digit gives 0; at the end of the text only the characters that are
        there are taken); every other character is its own byte. The bytes are then read as UTF-8 up to
        the first zero byte.
    */
    static juce::String unescapeAddress (const juce::String& address);

    /** Where the authority (user information, host and port) of an address lies, as a browser reads it:
        after the scheme, its ":" and its slashes (a backslash counts as a slash), up to the first "/",
        "\", "?" or "#"; text without a scheme is all authority up to those characters. False, with both
        indexes 0, for an address whose scheme has no slashes after it ("about:blank"), which names no host.
    */
    static bool findAuthority (const juce::String& address, int& start, int& end);

    /** The address with its scheme and authority exactly as given and only what follows them (path,
        query, fragment) unescaped as unescapeAddress() does: so that a reader of the result finds the
        host that was judged ("https://a.example%2F@b.example/" keeps its host b.example). An address
        without an authority is unescaped whole.
    */
    static juce::String unescapeAfterAuthority (const juce::String& address);
};
