#include "ReferenceRuntime.h"
#include "StderrLogger.h"
#include "diagnostics/LoggerRegistry.h"
#include "protocol/EmbeddedFileVersion.h"

#include <cstdio>

#if JUCE_WINDOWS
#include <windows.h>
#include <shellapi.h>
#endif

// The file version the plug-in's version check reads (Windows: the VERSIONINFO resource instead).
HY_EMBED_FILE_VERSION (2, 0, 0, 447);

namespace
{
/** The arguments without the program name. Windows: from the wide command line, since the narrow argv
    is in the ANSI code page and loses every character outside it.
*/
juce::StringArray commandLineArguments (int argc, char* argv[])
{
    juce::StringArray arguments;

#if JUCE_WINDOWS
    juce::ignoreUnused (argc, argv);
    int count = 0;

    if (auto** wide = CommandLineToArgvW (GetCommandLineW(), &count))
    {
        for (int i = 1; i < count; ++i)
            arguments.add (juce::String (wide[i]));

        LocalFree (wide);
    }
#else
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));
#endif

    return arguments;
}
} // namespace

int main (int argc, char* argv[])
{
    const auto arguments = commandLineArguments (argc, argv);

    RuntimeOptions options;
    juce::String error;

    if (! options.parse (arguments, error))
    {
        std::fprintf (stderr, "HalcyraVideoCalling: %s\n%s", error.toRawUTF8(), RuntimeOptions::usage().toRawUTF8());
        return 2;
    }

    if (options.showHelp)
    {
        std::fputs (RuntimeOptions::usage().toRawUTF8(), stdout);
        return 0;
    }

    // Errors (refused input) and the few lines about starting and quitting; --verbose adds every request.
    auto mask = (juce::uint32)LogLevel::error | (juce::uint32)LogLevel::warning | (juce::uint32)LogLevel::trace;

    if (options.verbose)
        mask |= (juce::uint32)LogLevel::debug;

    LoggerRegistry::getInstance()->addLogger (std::make_unique<StderrLogger>(), mask);

    int exitCode = 0;

    {
        ReferenceRuntime runtime (options);
        exitCode = runtime.run();
    }

    LoggerRegistry::deleteInstance();
    return exitCode;
}
