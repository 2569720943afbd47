// test-browser: plays an NPAPI browser for the plug-ins in a plug-in folder and shows, as a timed transcript,
// what a page and the plug-in say to each other. `test-browser --help` explains the options.

#include "BrowserOptions.h"
#include "TestBrowser.h"
#include "bridge/Transcript.h"

#include <cstdio>

int main (int argc, char* argv[])
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    BrowserOptions options;
    juce::String error;

    if (! options.parse (arguments, error))
    {
        std::fprintf (stderr, "test-browser: %s\n\n%s", error.toRawUTF8(), BrowserOptions::usage().toRawUTF8());
        return 2;
    }

    if (options.showHelp)
    {
        std::fputs (BrowserOptions::usage().toRawUTF8(), stdout);
        return 0;
    }

    Transcript transcript;

    if (options.transcriptFile.isNotEmpty() &&
        ! transcript.copyTo (juce::File::getCurrentWorkingDirectory().getChildFile (options.transcriptFile)))
    {
        std::fprintf (stderr, "test-browser: cannot write the transcript file %s\n",
                      options.transcriptFile.toRawUTF8());
        return 2;
    }

    TestBrowser browser (options, transcript);
    return browser.run();
}
