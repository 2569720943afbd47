/*
 * Writes, checks and removes the registry entries under HKEY_CLASSES_ROOT that let COM find and
 * load the control. One list, rows(), drives both directions: registering writes it from top to
 * bottom, and unregistering deletes the same values and then the keys derived from that list, so
 * an entry taken out of rows() is no longer cleaned up either. The write and delete helpers report
 * no errors; success is judged by reading the InProcServer32 path afterwards.
 */
#include "win/activex/ComRegistration.h"

#include <olectl.h>

namespace
{
constexpr const char* productName = "Halcyra Video Calling Plugin";
constexpr const char* companyName = "Velmo Limited";
constexpr const char* versionText = "2.0.0.447";

/** A name reduced to the characters a ProgID may hold. */
juce::String progIdWord (const juce::String& name)
{
    return name.retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.");
}

juce::String clsidKey()
{
    return "CLSID\\" + ComRegistration::clsidKeyText();
}

void writeValue (const ComRegistration::Row& row)
{
    HKEY key = nullptr;

    // RegCreateKeyExW opens an existing key or creates it with its missing parents, which is how
    // "Implemented Categories" comes to exist without a row of its own.
    if (RegCreateKeyExW (HKEY_CLASSES_ROOT, row.keyPath.toWideCharPointer(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;

    const auto* text = row.value.toWideCharPointer();
    // REG_SZ data is sized in bytes with its terminator: "Apartment" gives (9 + 1) * 2 = 20, and
    // an empty text still writes 2.
    const auto bytes = (DWORD)((wcslen (text) + 1) * sizeof (WCHAR));
    RegSetValueExW (key, row.valueName.isEmpty() ? nullptr : row.valueName.toWideCharPointer(), 0, REG_SZ,
                    reinterpret_cast<const BYTE*> (text), bytes);
    RegCloseKey (key);
}

void deleteValue (const ComRegistration::Row& row)
{
    HKEY key = nullptr;

    if (RegOpenKeyExW (HKEY_CLASSES_ROOT, row.keyPath.toWideCharPointer(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;

    RegDeleteValueW (key, row.valueName.isEmpty() ? nullptr : row.valueName.toWideCharPointer());
    RegCloseKey (key);
}

/** Deletes a key only when it has no subkeys (RegDeleteKey may otherwise differ between systems). */
void deleteKeyWithoutSubkeys (const juce::String& keyPath)
{
    HKEY key = nullptr;

    if (RegOpenKeyExW (HKEY_CLASSES_ROOT, keyPath.toWideCharPointer(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;

    DWORD subkeys = 0;
    const auto queried = RegQueryInfoKeyW (key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr);
    RegCloseKey (key);

    // A failed query leaves the key alone, since its subkeys are then unknown. Values still in a
    // deleted key go with it.
    if (queried == ERROR_SUCCESS && subkeys == 0)
        RegDeleteKeyW (HKEY_CLASSES_ROOT, keyPath.toWideCharPointer());
}
/** Whether a registered server path names the library: the same file, however the path is spelled
    (case, short names, separators).
*/
bool namesLibrary (const juce::String& registered, const juce::String& libraryPath)
{
    if (registered.equalsIgnoreCase (libraryPath))
        return true;

    WCHAR a[MAX_PATH * 2] = {}, b[MAX_PATH * 2] = {};
    // GetLongPathNameW gives 0 for a path it cannot resolve, such as a deleted file, and the
    // needed size when the buffer is too small; both count as no match.
    const auto lengthA = GetLongPathNameW (registered.toWideCharPointer(), a, MAX_PATH * 2);
    const auto lengthB = GetLongPathNameW (libraryPath.toWideCharPointer(), b, MAX_PATH * 2);
    return lengthA > 0 && lengthB > 0 && lengthA < MAX_PATH * 2 && lengthB < MAX_PATH * 2 && _wcsicmp (a, b) == 0;
}
} // namespace

juce::String ComRegistration::clsidKeyText()
{
    return "{" + juce::String (controlClsid).toUpperCase() + "}";
}

juce::String ComRegistration::versionIndependentProgId()
{
    return progIdWord (companyName) + "." + progIdWord (productName);
}

juce::String ComRegistration::progId()
{
    return versionIndependentProgId() + ".1";
}

std::vector<ComRegistration::Row> ComRegistration::rows (const juce::String& libraryPath)
{
    const auto k = clsidKey();
    const auto categories = k + "\\Implemented Categories\\";

    return {
        { progId(), {}, productName },
        { progId() + "\\CLSID", {}, clsidKeyText() },
        { versionIndependentProgId(), {}, productName },
        { versionIndependentProgId() + "\\CLSID", {}, clsidKeyText() },
        { versionIndependentProgId() + "\\CurVer", {}, progId() },
        { k, {}, productName },
        { categories + "{7DD95801-9882-11CF-9FA9-00AA006C42C4}", {}, {} }, // safe for scripting
        { categories + "{7DD95802-9882-11CF-9FA9-00AA006C42C4}", {}, {} }, // safe for initialising
        { k + "\\ProgID", {}, progId() },
        { k + "\\VersionIndependentProgID", {}, versionIndependentProgId() },
        { k + "\\Programmable", {}, {} },
        { k + "\\InProcServer32", {}, libraryPath },
        { k + "\\InProcServer32", "ThreadingModel", "Apartment" },
        { k + "\\Control", {}, {} },
        { k + "\\Insertable", {}, {} },
        { k + "\\ToolboxBitmap32", {}, libraryPath + ", 101" },
        { k + "\\TypeLib", {}, {} },
        { k + "\\Version", {}, versionText },
    };
}

juce::StringArray ComRegistration::keysDeepestFirst()
{
    juce::StringArray keys;

    for (const auto& row : rows ({}))
    {
        // The key and each of its parents, down to (not including) the top-level CLSID key.
        for (auto path = row.keyPath; path.isNotEmpty() && path != "CLSID";
             path = path.upToLastOccurrenceOf ("\\", false, false))
        {
            keys.addIfNotAlreadyThere (path);

            // Without a backslash upToLastOccurrenceOf returns the whole text, so a bare ProgID
            // key would loop forever without this break.
            if (! path.containsChar ('\\'))
                break;
        }
    }

    // The number of backslashes is the depth: a category key has 3, the class key 1, a bare ProgID
    // key 0. Children must come first because deleteKeyWithoutSubkeys keeps a key that still has
    // any.
    std::stable_sort (keys.begin(), keys.end(),
                      [] (const juce::String& a, const juce::String& b)
                      { return a.retainCharacters ("\\").length() > b.retainCharacters ("\\").length(); });
    return keys;
}

bool ComRegistration::readDefaultValue (const juce::String& keyPath, juce::String& value)
{
    WCHAR buffer[MAX_PATH * 2] = {};
    // One WCHAR is held back, so the zeroed buffer ends in a null whatever is read; a value
    // needing more than 519 WCHARs with its terminator fails.
    DWORD bytes = sizeof (buffer) - sizeof (WCHAR);
    DWORD type = 0;

    if (RegGetValueW (HKEY_CLASSES_ROOT, keyPath.toWideCharPointer(), nullptr, RRF_RT_REG_SZ, &type, buffer, &bytes) !=
        ERROR_SUCCESS)
        return false;

    value = juce::String (buffer);
    return true;
}

HRESULT ComRegistration::registerServer (const juce::String& libraryPath)
{
    const auto serverKey = clsidKey() + "\\InProcServer32";

    if (libraryPath.isEmpty()) // no path to register: an empty server value must not read back as success
        return SELFREG_E_CLASS;

    // A class key with no subkeys is dropped with its leftover values; one with subkeys stays, and
    // the rows overwrite their own values in it.
    deleteKeyWithoutSubkeys (clsidKey());

    for (const auto& row : rows (libraryPath))
        writeValue (row);

    juce::String registered;
    // Writes can fail unseen, for example without rights to the machine's classes; if another path
    // or none then reads back, this reports failure. The match is exact, case included.
    return readDefaultValue (serverKey, registered) && registered == libraryPath ? S_OK : SELFREG_E_CLASS;
}

HRESULT ComRegistration::unregisterServer (const juce::String& libraryPath)
{
    // Another copy of the library registered after this one owns the class now: its keys stay.
    juce::String registered;

    // An unreadable path does not stop here, so the remains of a partial registration are still
    // removed.
    if (readDefaultValue (clsidKey() + "\\InProcServer32", registered) && ! namesLibrary (registered, libraryPath))
        return S_OK;

    // Values are deleted on their own because a key kept for its foreign subkeys would otherwise
    // keep them too.
    for (const auto& row : rows (libraryPath))
        deleteValue (row);

    for (const auto& key : keysDeepestFirst())
        deleteKeyWithoutSubkeys (key);

    juce::String remaining;
    return readDefaultValue (clsidKey() + "\\InProcServer32", remaining) ? SELFREG_E_CLASS : S_OK;
}
