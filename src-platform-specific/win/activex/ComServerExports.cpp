// The COM server's four entry points, exported undecorated (npHalcyraVideoCalling.def).

#include "win/activex/ComModule.h"
#include "win/activex/ComRegistration.h"
#include "win/activex/JuceActiveXObjectFactory.h"

#include <memory>
#include <objbase.h>

STDAPI DllGetClassObject (REFCLSID clsid, REFIID riid, LPVOID* out)
{
    if (out == nullptr)
        return E_POINTER;

    *out = nullptr;

    WCHAR text[40] = {};

    if (StringFromGUID2 (clsid, text, 40) == 0 || juce::String (text) != ComRegistration::clsidKeyText())
        return CLASS_E_CLASSNOTAVAILABLE;

    auto factory = std::make_unique<JuceActiveXObjectFactory>();

    if (FAILED (factory->QueryInterface (riid, out)))
        return CLASS_E_CLASSNOTAVAILABLE;

    factory.release(); // owned by the caller's reference now
    return S_OK;
}

STDAPI DllCanUnloadNow()
{
    return ComModule::canUnloadNow() ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer()
{
    return ComRegistration::registerServer (ComModule::getLibraryPath());
}

STDAPI DllUnregisterServer()
{
    return ComRegistration::unregisterServer (ComModule::getLibraryPath());
}
