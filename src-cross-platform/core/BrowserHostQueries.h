#pragma once

#include <juce_core/juce_core.h>

/** What a host (the NPAPI or the ActiveX holder) can tell a plug-in about the page that embeds it.
    A holder registers one of these on its plug-in component; the component asks it whenever the
    plug-in wants the page address or the browser's user agent. Empty text means "cannot tell".
*/
class BrowserHostQueries
{
public:
    virtual ~BrowserHostQueries() = default;

    /** The address of the embedding page, already unescaped, or empty text. */
    virtual juce::String pageURL() = 0;

    /** The browser's user-agent text, or empty text. */
    virtual juce::String userAgent() = 0;
};
