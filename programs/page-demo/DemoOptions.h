#pragma once

#include <juce_core/juce_core.h>

/** The page demo's command line. */
struct DemoOptions
{
    /** A page address on the plug-in's whitelist. */
    static constexpr const char* defaultPageURL = "https://www.halcyra.com/calls/demo.html";
    static constexpr const char* defaultUserAgent = "Mozilla/5.0 (Windows NT 10.0) HalcyraPageDemo/2.0.0.447";

    /** The embed parameter "L" the demo page gives when logging is on. */
    static constexpr const char* logParameter = "1";

    juce::String pageURL = defaultPageURL;
    juce::String pageFile;       // empty: the built-in page
    juce::String transcriptFile; // empty: standard output only
    bool logging = true;
    int timeoutSeconds = 30;
    bool showHelp = false;

    /** Parses the arguments (without the program name). False with a message in error on a mistake. */
    bool parse (const juce::StringArray& arguments, juce::String& error);

    static juce::String usage();
};
