// page-demo: plays the browser for the plug-in core and shows, as a timed transcript, what a page and
// the plug-in say to each other. `page-demo --help` explains the options.

#include "DemoOptions.h"
#include "PageHost.h"
#include "bridge/Transcript.h"

#include <juce_events/juce_events.h>

#include <cstdio>

int main (int argc, char* argv[])
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    DemoOptions options;
    juce::String error;

    if (! options.parse (arguments, error))
    {
        std::fprintf (stderr, "page-demo: %s\n\n%s", error.toRawUTF8(), DemoOptions::usage().toRawUTF8());
        return 2;
    }

    if (options.showHelp)
    {
        std::fputs (DemoOptions::usage().toRawUTF8(), stdout);
        return 0;
    }

    int exitCode = 1;

    {
        // The main thread is the message thread, as the browser's thread is for the plug-in.
        juce::ScopedJuceInitialiser_GUI juceRuntime;
        Transcript transcript;

        if (options.transcriptFile.isNotEmpty() &&
            ! transcript.copyTo (juce::File::getCurrentWorkingDirectory().getChildFile (options.transcriptFile)))
        {
            std::fprintf (stderr, "page-demo: cannot write the transcript file %s\n",
                          options.transcriptFile.toRawUTF8());
            return 2;
        }

        {
            PageHost host (options, transcript);
            exitCode = host.run();
        }

        juce::DeletedAtShutdown::deleteAll();
    }

    return exitCode;
}
