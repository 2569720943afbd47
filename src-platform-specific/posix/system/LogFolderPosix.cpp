#include "diagnostics/LogFolder.h"

juce::Array<juce::File> LogFolder::userLogFolders()
{
    // The XDG base directory rule: $XDG_STATE_HOME when it is an absolute path, otherwise ~/.local/state.
    const auto stateHome = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});
    const auto base =
        juce::File::isAbsolutePath (stateHome)
            ? juce::File (stateHome)
            : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state");

    return { base.getChildFile (productFolderName).getChildFile (logsFolderName) };
}
