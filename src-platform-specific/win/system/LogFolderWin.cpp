#include "diagnostics/LogFolder.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace
{
juce::File knownFolder (REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    juce::File folder;

    if (SUCCEEDED (SHGetKnownFolderPath (id, 0, nullptr, &path)))
        folder = juce::File (juce::String (path));

    CoTaskMemFree (path);
    return folder;
}
} // namespace

juce::Array<juce::File> LogFolder::userLogFolders()
{
    // %LOCALAPPDATA% names the user's local application-data folder (the known folder when it is unset). A
    // browser tab at low integrity (Internet Explorer's protected mode) cannot write there, only below LocalLow.
    const auto localAppData = juce::SystemStats::getEnvironmentVariable ("LOCALAPPDATA", {});
    juce::Array<juce::File> bases;
    bases.add (juce::File::isAbsolutePath (localAppData) ? juce::File (localAppData)
                                                         : knownFolder (FOLDERID_LocalAppData));
    bases.add (knownFolder (FOLDERID_LocalAppDataLow));

    juce::Array<juce::File> folders;

    for (const auto& base : bases)
        if (base != juce::File())
            folders.addIfNotAlreadyThere (base.getChildFile (productFolderName).getChildFile (logsFolderName));

    return folders;
}
