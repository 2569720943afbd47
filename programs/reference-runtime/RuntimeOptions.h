#pragma once

#include "FrameCorruption.h"

/** The reference runtime's command line:

        HalcyraVideoCalling [loggingToken [sharedMemKey]] [options]

    The two positional arguments are the ones the plug-in passes when it starts the runtime; the
    options are for tests and developers (docs/reference-runtime.md describes each). A command line of
    exactly two arguments whose second is a decimal number (the plug-in's shared-memory key) is the
    plug-in's start: both are data (the logging token is a page's text), and no option is read from them.
*/
struct RuntimeOptions
{
    enum class Publish
    {
        none,
        portFile,
        sharedMemory,
        both
    };

    juce::String loggingToken, sharedMemKey;

    int port = 0;
    bool printInfo = false;
    juce::String infoFile;
    Publish publish = Publish::none;
    juce::String portFile; // empty: <runtime folder>/../Common/port

    int controlPort = 0;
    bool controlWanted = false; // the control port opens when it is asked for or its port is told

    int eventDelayMs = 100;
    int qualityIntervalMs = 1000;
    int answerDelayMs = 0;
    bool neverAnswer = false;
    bool closeOnAccept = false;
    bool refuseConnections = false; // published, but nothing listens until the control port says so
    FrameCorruption::Mode corruptNext = FrameCorruption::Mode::none;
    bool verbose = false;
    bool showHelp = false;

    /** True for the plug-in's start: exactly the logging token and the shared-memory key. */
    static bool isPluginStart (const juce::StringArray& arguments);

    /** Parses the arguments (without the program name). False with a message in error on a mistake. */
    bool parse (const juce::StringArray& arguments, juce::String& error);

    bool publishesPortFile() const noexcept
    {
        return publish == Publish::portFile || publish == Publish::both;
    }

    bool publishesSharedMemory() const noexcept
    {
        return publish == Publish::sharedMemory || publish == Publish::both;
    }

    bool opensControlPort() const noexcept
    {
        return controlWanted || printInfo || infoFile.isNotEmpty();
    }

    static juce::String usage();
};
