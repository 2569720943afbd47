/*
 * Turns the command line into the fields of BrowserOptions and supplies the help text. parse()
 * walks the arguments once, left to right: flags set a field, options with a value also consume
 * the next argument, and a single bare argument is the page file. The first problem ends the walk
 * with a message in error, and fields set before it keep their new values, so the options are
 * meant for use only after parse() returned true.
 */
#include "BrowserOptions.h"

namespace
{
// Splits at the first "x" of either case: "300x200" has it at index 3, giving 300 and 200. Both
// numbers may be 0.
bool parseSize (const juce::String& text, int& width, int& height)
{
    const auto x = text.indexOfIgnoreCase ("x");

    // An index of 0 means no width, as in "x200", and a negative one means no "x". The height
    // needs its own empty test because containsOnly() accepts an empty string.
    if (x <= 0 || ! text.substring (0, x).containsOnly ("0123456789") ||
        ! text.substring (x + 1).containsOnly ("0123456789") || text.substring (x + 1).isEmpty())
        return false;

    width = text.substring (0, x).getIntValue();
    height = text.substring (x + 1).getIntValue();
    // Checked after the outputs are written, so width and height may have changed even when the
    // answer is false.
    return width <= 10000 && height <= 10000;
}
} // namespace

bool BrowserOptions::parse (const juce::StringArray& arguments, juce::String& error)
{
    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];
        const auto hasValue = i + 1 < arguments.size();

        if (argument == "--help" || argument == "-h")
        {
            // Does not end the walk: a bad option after --help is still an error.
            showHelp = true;
        }
        else if (argument == "--numbers-as-doubles")
        {
            numbersAsDoubles = true;
        }
        else if (argument == "--null-window-before-destroy")
        {
            nullWindowBeforeDestroy = true;
        }
        else if (argument == "--url" || argument == "--user-agent" || argument == "--plugins" ||
                 argument == "--resize" || argument == "--timeout-seconds" || argument == "--transcript" ||
                 argument == "--resize-after-ms" || argument == "--destroy-during-query")
        {
            if (! hasValue)
            {
                error = argument + " needs a value";
                return false;
            }

            // Advancing i here keeps the loop from reading the value as an argument of its own.
            // The value is taken as it stands, so "--url --help" makes "--help" the URL.
            const auto value = arguments[++i];

            if (argument == "--url")
                pageURL = value;
            else if (argument == "--user-agent")
                userAgent = value;
            else if (argument == "--plugins")
                pluginFolder = value;
            else if (argument == "--transcript")
                transcriptFile = value;
            else if (argument == "--destroy-during-query")
                destroyDuringQuery = value;
            else if (argument == "--resize" && ! parseSize (value, resizeWidth, resizeHeight))
            {
                // Reached only when parseSize() fails. On success the condition itself has stored
                // the size, and no later branch matches --resize.
                error = "--resize takes WIDTHxHEIGHT, e.g. 300x200, not " + value;
                return false;
            }
            else if (argument == "--timeout-seconds" || argument == "--resize-after-ms")
            {
                const auto number = value.getIntValue();

                // getIntValue() stops at the first non-digit and would read "12abc" as 12, so the
                // text is checked too. "0" is refused by the range test.
                if (! value.containsOnly ("0123456789") || value.isEmpty() || number <= 0)
                {
                    error = argument + " takes a positive number, not " + value;
                    return false;
                }

                (argument == "--timeout-seconds" ? timeoutSeconds : resizeAfterMs) = number;
            }
        }
        else if (argument.startsWith ("-"))
        {
            // Tested after the known options, so a page file whose name starts with "-" cannot be
            // given.
            error = "unknown option " + argument;
            return false;
        }
        else if (pageFile.isEmpty())
        {
            pageFile = argument;
        }
        else
        {
            error = "one page at a time: " + argument;
            return false;
        }
    }

    // Help can be asked for without a page.
    if (pageFile.isEmpty() && ! showHelp)
    {
        error = "no page file given";
        return false;
    }

    return true;
}

// The default URL is inserted from defaultURL, but the defaults 1500 and 60 are plain text here
// and must be changed together with the field initialisers.
juce::String BrowserOptions::usage()
{
    return juce::String ("usage: test-browser [options] PAGE.html\n"
                         "\n"
                         "Plays an NPAPI browser for the plug-ins in a plug-in folder: opens the page, creates an\n"
                         "instance for each <embed> whose type a plug-in handles, runs the page's scripts and shows\n"
                         "the conversation as a timed transcript. The page ends by calling window.close().\n"
                         "\n"
                         "  --plugins DIR          the plug-in folder (default: \"plugins\" beside this program)\n"
                         "  --url URL              where the page was loaded from (default ") +
           defaultURL +
           ")\n"
           "  --user-agent TEXT      the browser's user agent\n"
           "  --resize WxH           resize the plug-in windows to W by H while the page runs (0 allowed)\n"
           "  --resize-after-ms N    when to resize (default 1500 ms after the scripts started)\n"
           "  --timeout-seconds N    give up after N seconds (default 60)\n"
           "  --transcript FILE      also write the transcript to FILE\n"
           "  --numbers-as-doubles   hand every number to the plug-in as a Double, as WebKit does\n"
           "  --null-window-before-destroy\n"
           "                         call NPP_SetWindow with a null window before NPP_Destroy, as Gecko does\n"
           "  --destroy-during-query NAME\n"
           "                         destroy each instance while its plug-in asks the page NAME (\"userAgent\",\n"
           "                         or a property such as \"href\"), as a page removing the element would\n"
           "\n"
           "Exit code: 0 when the page closed itself with no script error, no call the plug-in must not\n"
           "make, no fault and nothing left behind; 1 otherwise; 2 for a usage error.\n";
}
