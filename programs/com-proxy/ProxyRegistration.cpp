/*
 * Writes and removes the registry entries under HKEY_CLASSES_ROOT that let COM find and start the
 * proxy executable. Registration notes which top-level keys already exist, writes the class and
 * ProgID values, then has the type library register itself; a failure at either step rolls back
 * through the same key list that unregistering uses. Failures reach the caller as false plus a
 * text in the error argument.
 */
#include "ProxyRegistration.h"

#include <HalcyraVideoCallingProxy.h>

#include <windows.h>

namespace
{
juce::String guidText (REFGUID guid)
{
    // A GUID in braces takes 38 characters and the terminator one more, so 40 is enough.
    wchar_t text[40] {};
    ::StringFromGUID2 (guid, text, 40);
    return juce::String (text);
}

// Creates the key, with any missing parents, or opens the existing one, then writes one string
// value. An empty name writes the key's default value, which is how registerServer uses it
// throughout.
bool setValue (const juce::String& keyPath, const juce::String& name, const juce::String& value)
{
    HKEY key = nullptr;

    if (::RegCreateKeyExW (HKEY_CLASSES_ROOT, keyPath.toWideCharPointer(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                           nullptr) != ERROR_SUCCESS)
        return false;

    const auto* data = value.toWideCharPointer();
    // The registry wants bytes including the terminator: "ab" gives (2 + 1) * 2 = 6.
    const auto size = (DWORD)((wcslen (data) + 1) * sizeof (wchar_t));
    const auto written = ::RegSetValueExW (key, name.isEmpty() ? nullptr : name.toWideCharPointer(), 0, REG_SZ,
                                           reinterpret_cast<const BYTE*> (data), size);
    ::RegCloseKey (key);
    return written == ERROR_SUCCESS;
}

// A key that is already missing counts as deleted, so rollback and unregistering can run over a
// partial registration, or twice.
bool deleteTree (const juce::String& keyPath)
{
    const auto result = ::RegDeleteTreeW (HKEY_CLASSES_ROOT, keyPath.toWideCharPointer());

    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND)
        return false;

    // RegDeleteTree empties the key; the key itself goes with RegDeleteKey.
    const auto removed = ::RegDeleteKeyW (HKEY_CLASSES_ROOT, keyPath.toWideCharPointer());
    return removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND;
}

bool keyExists (const juce::String& keyPath)
{
    HKEY key = nullptr;

    if (::RegOpenKeyExW (HKEY_CLASSES_ROOT, keyPath.toWideCharPointer(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;

    ::RegCloseKey (key);
    return true;
}

// The roots of everything registerServer writes, directly or through the type library. Rollback
// and unregistering walk only this list, so a key written outside these trees would be left
// behind.
juce::StringArray ownedKeys()
{
    return { "CLSID\\" + guidText (CLSID_RPCProxy),
             juce::String (ProxyRegistration::progId),
             juce::String (ProxyRegistration::versionIndependentProgId),
             "Interface\\" + guidText (IID_IRPCProxy),
             "Interface\\" + guidText (IID_IRPCProxyCallback),
             "TypeLib\\" + guidText (LIBID_HalcyraVideoCallingProxyLib) };
}
/** Removes the keys of a registration that failed, but only those this run created: keys that were
    there before (an installer's registration of the same class) stay as they were. */
void removeWhatThisRunCreated (const juce::StringArray& existedBefore)
{
    for (const auto& key : ownedKeys())
        if (! existedBefore.contains (key))
            deleteTree (key);
}
} // namespace

namespace ProxyRegistration
{
bool registerServer (const juce::String& executablePath, juce::String& error)
{
    juce::StringArray existedBefore;

    // Must run before the first write: afterwards this run's own keys would look like old ones and
    // the rollback would keep them.
    for (const auto& key : ownedKeys())
        if (keyExists (key))
            existedBefore.add (key);

    const auto clsid = guidText (CLSID_RPCProxy);
    const auto classKey = "CLSID\\" + clsid;
    const juce::String progIdText (progId), independentText (versionIndependentProgId);
    const auto description = juce::String ("Halcyra Video Calling proxy");

    // The chain stops at the first value that fails. The path is quoted because LocalServer32
    // holds a command line, and a path may contain spaces.
    const auto written =
        setValue (classKey, {}, description) && setValue (classKey + "\\LocalServer32", {}, executablePath.quoted()) &&
        setValue (classKey + "\\ProgID", {}, progIdText) &&
        setValue (classKey + "\\VersionIndependentProgID", {}, independentText) &&
        setValue (classKey + "\\TypeLib", {}, guidText (LIBID_HalcyraVideoCallingProxyLib)) &&
        setValue (progIdText, {}, description) && setValue (progIdText + "\\CLSID", {}, clsid) &&
        setValue (independentText, {}, description) && setValue (independentText + "\\CLSID", {}, clsid) &&
        setValue (independentText + "\\CurVer", {}, progIdText);

    if (! written)
    {
        error = "cannot write the class keys";
        removeWhatThisRunCreated (existedBefore);
        return false;
    }

    // The type library registers both interfaces with the automation marshaller.
    ITypeLib* library = nullptr;
    const auto loaded = ::LoadTypeLibEx (executablePath.toWideCharPointer(), REGKIND_REGISTER, &library);

    if (FAILED (loaded))
    {
        error = "cannot register the type library (" + juce::String::toHexString ((int)loaded) + ")";
        removeWhatThisRunCreated (existedBefore);
        return false;
    }

    library->Release();
    return true;
}

bool unregisterServer (juce::String& error)
{
    ::UnRegisterTypeLib (LIBID_HalcyraVideoCallingProxyLib, 1, 0, LOCALE_NEUTRAL, SYS_WIN32);
    juce::StringArray left;

    // Carries on after a failure, so that the error names every key that is left, not just the
    // first.
    for (const auto& key : ownedKeys())
        if (! deleteTree (key))
            left.add (key);

    if (left.isEmpty())
        return true;

    error = "cannot remove " + left.joinIntoString (", ");
    return false;
}
} // namespace ProxyRegistration
