#pragma once

#include <juce_core/juce_core.h>

#include "win/npapi/NPAPIDeclarations.h"

/*  What an NPAPI browser tells the plug-in about the page, asked through BrowserFunctions on the browser's
    plug-in thread. Both give empty text whenever a browser step fails.
*/

/** NPN_UserAgent's text (the browser may be asked with no instance); empty before NP_Initialize. */
juce::String npapiUserAgent (NPP npp);

/** The page address exactly as the browser gives it: the window object's location.href, not unescaped. */
juce::String npapiPageURL (NPP npp);
