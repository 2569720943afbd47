#pragma once

#include <windows.h>

#include <juce_core/juce_core.h>

#include <vector>

/** The control's identity and the registry content that makes it creatable by COM and Internet
    Explorer: its class, two ProgIDs, categories (safe for scripting and initialising) and the
    in-process server path. Registration and unregistration report only what a read-back of the
    server path shows; single writes and deletions report nothing.
*/
struct ComRegistration
{
    /** The control's CLSID: upper case, without braces. */
    static constexpr const char* controlClsid = "B3CFCDE6-51A5-4EB3-A8E0-709694433D11";

    /** "{" + controlClsid + "}". */
    static juce::String clsidKeyText();

    /** VelmoLimited.HalcyraVideoCallingPlugin and its ".1" form. */
    static juce::String versionIndependentProgId();
    static juce::String progId();

    /** One value registration writes: the key path under HKEY_CLASSES_ROOT, the value name (empty:
        the key's default value) and the text.
    */
    struct Row
    {
        juce::String keyPath, valueName, value;
    };

    /** The eighteen values, in the order they are written. */
    static std::vector<Row> rows (const juce::String& libraryPath);

    /** Every key the rows create (the intermediate keys included, HKEY_CLASSES_ROOT\CLSID not),
        deepest first.
    */
    static juce::StringArray keysDeepestFirst();

    /** Writes the rows; S_OK when the server path reads back as the library path, else SELFREG_E_CLASS. */
    static HRESULT registerServer (const juce::String& libraryPath);

    /** Deletes the rows' values and then the keys the rows created, deepest first; a key that holds
        keys of other software stays. S_OK when the server path can no longer be read. While the
        class's server path names another file (a copy of the library registered later), nothing is
        deleted and the answer is S_OK: this library is not registered.
    */
    static HRESULT unregisterServer (const juce::String& libraryPath);

    /** The default value of a key under HKEY_CLASSES_ROOT, if it can be read. */
    static bool readDefaultValue (const juce::String& keyPath, juce::String& value);
};
