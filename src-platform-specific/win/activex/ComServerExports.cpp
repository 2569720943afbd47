// The COM server's four entry points, exported undecorated (npHalcyraVideoCalling.def).

#include "win/activex/ComModule.h"
#include "win/activex/ComRegistration.h"
#include "win/activex/JuceActiveXObjectFactory.h"

#include <objbase.h>

// Answers COM's request for the class factory, and passes the unload question, registration and
// unregistration on to ComModule and ComRegistration, each through comEntry. A class request
// clears the caller's pointer first, so asking for another class leaves it null.
STDAPI DllGetClassObject (REFCLSID clsid, REFIID riid, LPVOID* out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = nullptr;

    return comEntry (
        [&]
        {
            WCHAR text[40] = {};

            // The braced text takes 38 characters and a terminator, so 40 is enough.
            // StringFromGUID2 writes upper-case digits, which this case-sensitive comparison
            // relies on.
            if (StringFromGUID2 (clsid, text, 40) == 0 || juce::String (text) != ComRegistration::clsidKeyText())
                return CLASS_E_CLASSNOTAVAILABLE;

            auto* factory = new JuceActiveXObjectFactory();
            const auto result = factory->QueryInterface (riid, out);
            factory->Release(); // the creator's reference: the caller's, if any, keeps it
            return SUCCEEDED (result) ? S_OK : CLASS_E_CLASSNOTAVAILABLE;
        });
}

STDAPI DllCanUnloadNow()
{
    return comEntry ([] { return ComModule::unloadNowIfUnused(); });
}

STDAPI DllRegisterServer()
{
    return comEntry ([] { return ComRegistration::registerServer (ComModule::getLibraryPath()); });
}

STDAPI DllUnregisterServer()
{
    return comEntry ([] { return ComRegistration::unregisterServer (ComModule::getLibraryPath()); });
}
