/*
 * Builds the list of plug-ins a page can use and picks one for a MIME type. The folder's libraries
 * come first, with their types read from the version resource, then the entries of the current
 * user's registry and of the machine's. Nothing removes duplicates, so a library found twice is
 * listed twice, and forType() takes the earlier entry.
 */
#include "PluginFinder.h"

#include <windows.h>

#include <vector>

namespace
{
void addRegisteredPlugins (HKEY root, const wchar_t* rootName, std::vector<PluginFinder::Plugin>& plugins)
{
    HKEY pluginsKey = nullptr;

    if (RegOpenKeyExW (root, L"Software\\MozillaPlugins", 0, KEY_READ, &pluginsKey) != ERROR_SUCCESS)
        return;

    for (DWORD index = 0;; ++index)
    {
        wchar_t name[256];
        // Set again in each round, because RegEnumKeyExW replaces it with the length of the name
        // it returned.
        DWORD nameLength = 256;

        if (RegEnumKeyExW (pluginsKey, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;

        HKEY pluginKey = nullptr;

        if (RegOpenKeyExW (pluginsKey, name, 0, KEY_READ, &pluginKey) != ERROR_SUCCESS)
            continue;

        wchar_t path[MAX_PATH + 1] = {};
        // Holds back one character of the zeroed buffer, as a registry string may be stored
        // without its terminator. Of 261 characters 260 may be filled; a longer path makes the
        // query fail and the entry is skipped.
        DWORD pathBytes = sizeof (path) - sizeof (wchar_t);
        DWORD type = 0;

        if (RegQueryValueExW (pluginKey, L"Path", nullptr, &type, reinterpret_cast<BYTE*> (path), &pathBytes) ==
                ERROR_SUCCESS &&
            type == REG_SZ)
        {
            PluginFinder::Plugin plugin { juce::File (juce::String (path)),
                                          {},
                                          juce::String (rootName) + "\\Software\\MozillaPlugins\\" +
                                              juce::String (name) };
            HKEY typesKey = nullptr;

            if (RegOpenKeyExW (pluginKey, L"MimeTypes", 0, KEY_READ, &typesKey) == ERROR_SUCCESS)
            {
                for (DWORD typeIndex = 0;; ++typeIndex)
                {
                    wchar_t mimeType[256];
                    DWORD typeLength = 256;

                    if (RegEnumKeyExW (typesKey, typeIndex, mimeType, &typeLength, nullptr, nullptr, nullptr,
                                       nullptr) != ERROR_SUCCESS)
                        break;

                    plugin.mimeTypes.add (juce::String (mimeType));
                }

                RegCloseKey (typesKey);
            }

            // An entry whose file is gone, or that names no types, could not serve a page, so it
            // is left out.
            if (plugin.file.existsAsFile() && ! plugin.mimeTypes.isEmpty())
                plugins.push_back (plugin);
        }

        RegCloseKey (pluginKey);
    }

    RegCloseKey (pluginsKey);
}
} // namespace

juce::StringArray PluginFinder::readMimeTypes (const juce::File& library)
{
    const auto path = library.getFullPathName();
    DWORD ignored = 0;
    const auto size = GetFileVersionInfoSizeW (path.toWideCharPointer(), &ignored);

    if (size == 0)
        return {};

    std::vector<unsigned char> data (size);

    if (! GetFileVersionInfoW (path.toWideCharPointer(), 0, size, data.data()))
        return {};

    // One entry of the resource's translation array: two 16-bit numbers, language first, as stored
    // in the version data.
    struct Translation
    {
        WORD language, codePage;
    };

    Translation* translations = nullptr;
    UINT translationBytes = 0;

    if (! VerQueryValueW (data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**> (&translations),
                          &translationBytes) ||
        translationBytes < sizeof (Translation))
        return {};

    // The first translation names the string table, as the browsers read it.
    const auto block = "\\StringFileInfo\\" +
                       juce::String::toHexString ((int)translations[0].language).paddedLeft ('0', 4) +
                       juce::String::toHexString ((int)translations[0].codePage).paddedLeft ('0', 4) + "\\MIMEType";
    wchar_t* text = nullptr;
    UINT textLength = 0;

    if (! VerQueryValueW (data.data(), block.toWideCharPointer(), reinterpret_cast<void**> (&text), &textLength) ||
        text == nullptr)
        return {};

    // The text lies inside the data buffer, so it is copied into strings before the buffer goes.
    // "a/x| b/y |" becomes "a/x" and "b/y".
    juce::StringArray types;
    types.addTokens (juce::String (text), "|", {});
    types.trim();
    types.removeEmptyStrings();
    return types;
}

std::vector<PluginFinder::Plugin> PluginFinder::find (const juce::File& pluginFolder)
{
    std::vector<Plugin> plugins;
    auto files = pluginFolder.findChildFiles (juce::File::findFiles, false, "np*.dll");
    // The order of a directory listing depends on the file system; sorting makes the choice
    // between two libraries for one type repeatable.
    files.sort();

    for (const auto& file : files)
    {
        auto types = readMimeTypes (file);

        if (! types.isEmpty())
            plugins.push_back ({ file, types, "folder" });
    }

    addRegisteredPlugins (HKEY_CURRENT_USER, L"HKCU", plugins);
    addRegisteredPlugins (HKEY_LOCAL_MACHINE, L"HKLM", plugins);
    return plugins;
}

const PluginFinder::Plugin* PluginFinder::forType (const std::vector<Plugin>& plugins, const juce::String& mimeType)
{
    for (const auto& plugin : plugins)
        if (plugin.mimeTypes.contains (mimeType, true))
            return &plugin;

    return nullptr;
}
