#pragma once

#include <windows.h>

#include <juce_core/juce_core.h>

#include <map>

/** Every key and value below a registry key, as text, so that two moments of the registry can be compared
    entry by entry, value for value as the registry holds them (an empty default value is an entry of its own,
    a path is compared as it was written). Keys and value names compare ignoring case, as the registry does.
*/
class RegistrySnapshot
{
public:
    /** Reads the tree below root\path, without the named subkeys of root\path; an absent key gives an
        empty snapshot.
    */
    static RegistrySnapshot take (HKEY root, const juce::String& path = {}, const juce::StringArray& leftOut = {});

    /** What differs from an earlier snapshot, one line per entry: "+ entry" added, "- entry" gone,
        "~ entry: was -> now" changed. Empty when both are the same.
    */
    juce::StringArray changesSince (const RegistrySnapshot& earlier) const;

    /** The number of keys and values. */
    int size() const
    {
        return (int)entries.size();
    }

private:
    void read (HKEY key, const juce::String& path, const juce::StringArray& leftOut);

    struct Entry
    {
        juce::String shown, data; // "key" or "key : value name" as the registry spells it; the value's text
    };

    std::map<juce::String, Entry> entries; // by the lower-case shown name
};
