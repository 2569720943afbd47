#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** Finds NPAPI plug-ins as the browsers of the NPAPI era did: files named "np*.dll" in a plug-in folder, whose
    version resource's "MIMEType" string lists the types they handle (several separated by "|"), and the
    plug-ins registered under Software\MozillaPlugins in HKCU and HKLM (each key's "Path" value and its
    "MimeTypes" subkeys). Files that cannot be read, or have no MIME type, are skipped.
*/
class PluginFinder
{
public:
    struct Plugin
    {
        juce::File file;
        juce::StringArray mimeTypes;
        juce::String foundBy; // "folder" or the registry key
    };

    /** The plug-ins in the folder, in name order, then the registered ones. */
    static std::vector<Plugin> find (const juce::File& pluginFolder);

    /** The first plug-in that handles the type (compared ignoring case), or null. */
    static const Plugin* forType (const std::vector<Plugin>& plugins, const juce::String& mimeType);

    /** The "MIMEType" string of a library's version resource, split at "|"; empty if it has none. */
    static juce::StringArray readMimeTypes (const juce::File& library);
};
