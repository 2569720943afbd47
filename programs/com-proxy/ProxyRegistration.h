#pragma once

#include <juce_core/juce_core.h>

/*  What /RegServer writes and /UnregServer removes: the proxy class with its ProgIDs and LocalServer32
    (this executable), and the type library embedded in it, which registers IRPCProxy and
    IRPCProxyCallback so that COM marshals both from it.
*/
namespace ProxyRegistration
{
constexpr const wchar_t* progId = L"HalcyraVideoCalling.RPCProxy.1";
constexpr const wchar_t* versionIndependentProgId = L"HalcyraVideoCalling.RPCProxy";

/** Registers the server at the given executable path; false with the reason on failure (what was
    written so far is removed again). */
bool registerServer (const juce::String& executablePath, juce::String& error);

/** Removes every key registerServer writes; true when none is left. */
bool unregisterServer (juce::String& error);
} // namespace ProxyRegistration
