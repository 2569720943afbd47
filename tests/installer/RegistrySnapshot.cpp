/*
 * Renders a registry tree as a map of text entries and lists the differences between two such
 * maps. take opens the starting key and hands it to read, which records the key and its values,
 * then calls itself for the subkeys. The map is keyed by lower-case name, so changesSince can
 * match entries by lookup alone.
 */
#include "RegistrySnapshot.h"

#include <vector>

namespace
{
juce::String valueText (DWORD type, const std::vector<BYTE>& data, DWORD bytes)
{
    if (type == REG_SZ || type == REG_EXPAND_SZ)
    {
        // The text ends at its terminator, or at the end of the data when it was stored without one; data of
        // another length than the text and its terminator is shown with its length.
        const auto* characters = reinterpret_cast<const wchar_t*> (data.data());
        const juce::String text (characters, (size_t)bytes / sizeof (wchar_t));
        const auto kind = type == REG_EXPAND_SZ ? juce::String ("expandable: ") : juce::String();
        // With the two-byte wchar_t of Windows, "ab" and its terminator take (2 + 1) * 2 = 6 bytes
        // and get no suffix; stored without one it shows as "ab (4 bytes)".
        const auto usual = (DWORD)((wcslen (text.toWideCharPointer()) + 1) * sizeof (wchar_t));
        return kind + text + (bytes == usual ? juce::String() : " (" + juce::String ((int)bytes) + " bytes)");
    }

    return "type " + juce::String ((int)type) + ": " + juce::String::toHexString (data.data(), (int)bytes);
}
} // namespace

RegistrySnapshot RegistrySnapshot::take (HKEY root, const juce::String& path, const juce::StringArray& leftOut)
{
    RegistrySnapshot snapshot;
    HKEY key = nullptr;

    if (RegOpenKeyExW (root, path.isEmpty() ? nullptr : path.toWideCharPointer(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return snapshot;

    snapshot.read (key, path, leftOut);
    RegCloseKey (key);
    return snapshot;
}

void RegistrySnapshot::read (HKEY key, const juce::String& path, const juce::StringArray& leftOut)
{
    // The key gets an entry of its own, so one without values still shows up when it is added or
    // removed.
    entries[path.toLowerCase()] = { path, {} };

    for (DWORD index = 0;; ++index)
    {
        wchar_t name[16384];
        DWORD nameLength = 16384;
        DWORD type = 0, bytes = 0;

        if (RegEnumValueW (key, index, name, &nameLength, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
            break;

        // The spare zeroed character keeps the buffer non-empty for a value without data; bytes
        // still holds the value's own size.
        std::vector<BYTE> data (bytes + sizeof (wchar_t));
        // The first call replaced this with the length of the name, too small to take the name and
        // its terminator again.
        nameLength = 16384;

        if (RegEnumValueW (key, index, name, &nameLength, nullptr, &type, data.data(), &bytes) != ERROR_SUCCESS)
            continue;

        const juce::String valueName (name);
        const auto text = valueText (type, data, bytes);

        const auto entry = path + " : " + (valueName.isEmpty() ? juce::String ("(default)") : valueName);
        entries[entry.toLowerCase()] = { entry, text };
    }

    for (DWORD index = 0;; ++index)
    {
        wchar_t name[256];
        DWORD nameLength = 256;

        if (RegEnumKeyExW (key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;

        HKEY child = nullptr;

        if (leftOut.contains (juce::String (name), true))
            continue;

        if (RegOpenKeyExW (key, name, 0, KEY_READ, &child) != ERROR_SUCCESS)
            continue;

        // The empty list limits leftOut to direct subkeys of the starting key: a deeper key of the
        // same name is still read.
        read (child, path.isEmpty() ? juce::String (name) : path + "\\" + juce::String (name), {});
        RegCloseKey (child);
    }
}

juce::StringArray RegistrySnapshot::changesSince (const RegistrySnapshot& earlier) const
{
    juce::StringArray changes;

    const auto shown = [] (const Entry& entry)
    { return entry.data.isEmpty() ? entry.shown : entry.shown + " = " + entry.data; };

    for (const auto& [name, entry] : entries)
    {
        // Only the data is compared, so a name that changed just its case is no difference.
        const auto before = earlier.entries.find (name);

        if (before == earlier.entries.end())
            changes.add ("+ " + shown (entry));
        else if (before->second.data != entry.data)
            changes.add ("~ " + shown (before->second) + " -> " + entry.data);
    }

    for (const auto& [name, entry] : earlier.entries)
        if (entries.find (name) == entries.end())
            changes.add ("- " + shown (entry));

    return changes;
}
