/*
 * Turns the demo's command line into option fields and supplies the help text. Parsing goes left
 * to right and stops at the first bad argument with false and a reason; fields set before that
 * keep their new values. A repeated option overwrites the earlier one.
 */
#include "DemoOptions.h"

bool DemoOptions::parse (const juce::StringArray& arguments, juce::String& error)
{
    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& option = arguments[i];

        // Advances the loop's own index, so the value is not read as an option on the next pass.
        // The next argument is taken whatever it looks like: "--page --no-log" makes "--no-log"
        // the page file.
        auto takeValue = [&] (juce::String& value)
        {
            if (i + 1 >= arguments.size())
            {
                error = option + " needs a value";
                return false;
            }

            value = arguments[++i];
            return true;
        };

        if (option == "--help" || option == "-h")
        {
            // Parsing goes on after this, so an unknown argument later in the line still makes the
            // parse fail.
            showHelp = true;
        }
        else if (option == "--url")
        {
            if (! takeValue (pageURL))
                return false;
        }
        else if (option == "--page")
        {
            if (! takeValue (pageFile))
                return false;
        }
        else if (option == "--transcript")
        {
            if (! takeValue (transcriptFile))
                return false;
        }
        else if (option == "--no-log")
        {
            logging = false;
        }
        else if (option == "--timeout-seconds")
        {
            juce::String text;

            if (! takeValue (text))
                return false;

            timeoutSeconds = text.getIntValue();

            // The digit check is needed because getIntValue stops at the first other character:
            // "30s" would pass as 30. Empty text reads as 0 and falls to the lower bound.
            if (! text.containsOnly ("0123456789") || timeoutSeconds < 1 || timeoutSeconds > 3600)
            {
                error = "--timeout-seconds takes a whole number from 1 to 3600, not \"" + text + "\"";
                return false;
            }
        }
        else
        {
            error = "unknown argument \"" + option + "\"";
            return false;
        }
    }

    return true;
}

juce::String DemoOptions::usage()
{
    // The default address comes from defaultPageURL, but the 30 seconds is plain text and has to
    // be kept in step by hand.
    return juce::String ("usage: page-demo [--url URL] [--page FILE] [--no-log] [--timeout-seconds N] [--transcript "
                         "FILE] [--help]\n"
                         "\n"
                         "Plays the browser for the plug-in: embeds it in a page whose script runs in a real\n"
                         "JavaScript engine, and prints what the page and the plug-in say to each other.\n"
                         "The calling runtime (HalcyraVideoCalling) is the one beside this program; the\n"
                         "plug-in starts it when none is running.\n"
                         "\n"
                         "  --url URL              the page's address as the plug-in sees it (default ") +
           defaultPageURL +
           ")\n"
           "  --page FILE            run this page script instead of the built-in one\n"
           "  --no-log               embed without the parameter \"L\": no plug-in log file\n"
           "  --timeout-seconds N    give up after N seconds (default 30)\n"
           "  --help                 this text\n"
           "\n"
           "A page script sees `plugin` (the plug-in's script object), `host` (finish (ok, text),\n"
           "url, userAgent), and setTimeout, clearTimeout, print and console.log. The demo ends\n"
           "when the page calls host.finish; the exit code is 0 when it reported success.\n";
}
