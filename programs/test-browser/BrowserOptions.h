#pragma once

#include <juce_core/juce_core.h>

/** The test browser's command line. */
struct BrowserOptions
{
    static constexpr const char* defaultURL = "https://www.halcyra.com/calls/call.html";
    static constexpr const char* defaultUserAgent = "Mozilla/5.0 (Windows NT 6.1; rv:52.0) Gecko/20100101 Firefox/52.0";

    juce::String pageFile;
    juce::String pluginFolder; // empty: the folder "plugins" beside the program
    juce::String pageURL = defaultURL;
    juce::String userAgent = defaultUserAgent;
    int resizeWidth = -1, resizeHeight = -1; // negative: no resize
    int resizeAfterMs = 1500;
    int timeoutSeconds = 60;
    juce::String transcriptFile;
    bool showHelp = false;

    /** Every number goes to the plug-in as a Double (WebKit's rule), not as an Int32 when it is one. */
    bool numbersAsDoubles = false;

    /** Before NPP_Destroy, an NPP_SetWindow whose window is null (Gecko's goodbye). */
    bool nullWindowBeforeDestroy = false;

    /** The query ("userAgent", or a property name such as "href") during which each instance is destroyed the
        first time its plug-in asks it, as a page that removes the element from a getter would; empty: never.
    */
    juce::String destroyDuringQuery;

    /** False, with the reason, for a command line that is not understood. */
    bool parse (const juce::StringArray& arguments, juce::String& error);

    static juce::String usage();
};
