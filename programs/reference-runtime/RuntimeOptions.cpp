/*
 * Turns the command line into settings. The plug-in's two-argument form is recognised first and
 * bypasses option parsing; anything else is read left to right, with up to two positionals
 * collected on the way and applied at the end. The error text doubles as the failure flag, so the
 * caller must pass it in empty. After a failure some settings may already have changed and the
 * object should not be used.
 */
#include "RuntimeOptions.h"

namespace
{
bool parseCount (const juce::String& text, int maximum, int& value)
{
    // Nine digits are at most 999,999,999, which fits an int, so the conversion can't overflow.
    // Signs and spaces are refused too.
    if (text.isEmpty() || text.length() > 9 || ! text.containsOnly ("0123456789"))
        return false;

    value = text.getIntValue();
    // The value is stored even when it is too large: "70000" with a maximum of 65535 sets 70000
    // and returns false. parse() then stops with an error.
    return value <= maximum;
}
} // namespace

bool RuntimeOptions::isPluginStart (const juce::StringArray& arguments)
{
    // The plug-in's key is the unsigned decimal text of a 64-bit value: at most 20 digits.
    const auto& key = arguments[1];
    // Reading arguments[1] before the size is checked is allowed, as StringArray gives an empty
    // string for an index out of range. By this test "--port 8080" alone is a plug-in start with
    // the token "--port"; a further argument makes it an option again.
    return arguments.size() == 2 && key.isNotEmpty() && key.length() <= 20 && key.containsOnly ("0123456789");
}

bool RuntimeOptions::parse (const juce::StringArray& arguments, juce::String& error)
{
    // The plug-in's start: its logging token comes from a page and is data, whatever it holds. Read as
    // an option, "--print-info" or "--never-answer" from any page would change or stop the runtime.
    if (isPluginStart (arguments))
    {
        loggingToken = arguments[0];
        sharedMemKey = arguments[1];
        publish = Publish::both;
        return true;
    }

    bool publishGiven = false;
    juce::StringArray positionals;

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& option = arguments[i];

        // Moves the loop's own index forward, so the value isn't read again as an option. Whatever
        // follows is taken, even if it begins with "--": "--info-file --verbose" names a file
        // "--verbose".
        auto value = [&]() -> juce::String
        {
            if (i + 1 >= arguments.size())
            {
                error = option + " needs a value";
                return {};
            }

            return arguments[++i];
        };

        auto number = [&] (int maximum, int& target)
        {
            const auto text = value();

            // A missing value has already set the error, and that message is kept instead of being
            // replaced by one about a bad number.
            if (error.isEmpty() && ! parseCount (text, maximum, target))
                error = option + " needs a number from 0 to " + juce::String (maximum) + ", not \"" + text + "\"";

            return error.isEmpty();
        };

        if (! option.startsWith ("--"))
        {
            // Positionals may stand between options, but a third one is an error.
            if (positionals.size() == 2)
            {
                error = "unexpected argument \"" + option + "\"";
                return false;
            }

            positionals.add (option);
            continue;
        }

        // Parsing goes on after --help, so an unknown option later in the line still ends in an
        // error and not in the help text.
        if (option == "--help")
            showHelp = true;
        else if (option == "--port")
            number (65535, port);
        else if (option == "--print-info")
            printInfo = true;
        else if (option == "--info-file")
            infoFile = value();
        else if (option == "--port-file")
            portFile = value();
        else if (option == "--shared-mem-key")
            sharedMemKey = value();
        else if (option == "--publish")
        {
            const auto text = value();
            // Remembers an explicit choice, so that the default for a given token doesn't override
            // it below. This matters for "none".
            publishGiven = true;

            if (text == "port-file")
                publish = Publish::portFile;
            else if (text == "shared-memory")
                publish = Publish::sharedMemory;
            else if (text == "both")
                publish = Publish::both;
            else if (text == "none")
                publish = Publish::none;
            else if (error.isEmpty())
                error = "--publish takes port-file, shared-memory, both or none, not \"" + text + "\"";
        }
        else if (option == "--control-port")
        {
            // The port number alone can't show that the option was given, since 0 is a valid value
            // meaning any port.
            controlWanted = true;
            number (65535, controlPort);
        }
        else if (option == "--event-delay-ms")
            number (600000, eventDelayMs);
        else if (option == "--quality-interval-ms")
            number (600000, qualityIntervalMs);
        else if (option == "--answer-delay-ms")
            number (600000, answerDelayMs);
        else if (option == "--never-answer")
            neverAnswer = true;
        else if (option == "--close-on-accept")
            closeOnAccept = true;
        else if (option == "--refuse-connections")
            refuseConnections = true;
        else if (option == "--corrupt-next")
        {
            const auto text = value();

            if (error.isEmpty() && ! FrameCorruption::parseMode (text, corruptNext))
                error = "--corrupt-next takes magic, length, mac or padding, not \"" + text + "\"";
        }
        else if (option == "--verbose")
            verbose = true;
        else
            error = "unknown option " + option;

        // One check serves all the branches above, which only need to set the error; parsing stops
        // at the first bad option.
        if (error.isNotEmpty())
            return false;
    }

    if (positionals.size() > 0)
        loggingToken = positionals[0];

    // Applied after the loop, so a second positional wins over --shared-mem-key wherever that
    // option stood.
    if (positionals.size() > 1)
        sharedMemKey = positionals[1];

    // Started the way the plug-in starts it: publish where the plug-in looks.
    if (! publishGiven && positionals.size() > 0)
        publish = Publish::both;

    return true;
}

// Main prints this on stdout for --help and on stderr after a parse error. The text is separate
// from the parser, so a new option or a changed default has to be entered here as well.
juce::String RuntimeOptions::usage()
{
    return "usage: HalcyraVideoCalling [loggingToken [sharedMemKey]] [options]\n"
           "  Two arguments, the second a decimal number, are the plug-in's start: the logging\n"
           "  token and the shared-memory key, taken as they are (no option is read from them).\n"
           "  --port N                 listen on 127.0.0.1:N (default 0: a port the system picks)\n"
           "  --print-info             print procId:port:ipcKey and control:PORT on stdout\n"
           "  --info-file PATH         write the same two lines to PATH (readable by the user only)\n"
           "  --publish WHERE          port-file, shared-memory, both or none (default: both when\n"
           "                           loggingToken is given, none otherwise)\n"
           "  --port-file PATH         the port file to write (default: ../Common/port beside the runtime)\n"
           "  --shared-mem-key KEY     the shared-memory name's suffix (like the second positional)\n"
           "  --control-port N         open the control port on N (0: any); it also opens with\n"
           "                           --print-info or --info-file\n"
           "  --event-delay-ms N       delay between simulated events (default 100)\n"
           "  --quality-interval-ms N  call quality report interval during a call (default 1000, 0: none)\n"
           "  --answer-delay-ms N      delay every answer by N ms\n"
           "  --never-answer           act on requests but send no answers\n"
           "  --close-on-accept        close every connection right after accepting it\n"
           "  --refuse-connections     publish the port but refuse connections to it until the control\n"
           "                           command \"refuse-connections off\"\n"
           "  --corrupt-next MODE      send the first frame broken: magic, length, mac or padding\n"
           "  --verbose                log every request on stderr\n"
           "  --help                   this text\n";
}
