// HalcyraVideoCallingProxy.exe: the COM local server that carries the plug-in's messages to the
// runtime when the plug-in cannot reach it directly.
//
//   HalcyraVideoCallingProxy /RegServer     register the proxy class and its type library
//   HalcyraVideoCallingProxy /UnregServer   remove them again
//   HalcyraVideoCallingProxy -Embedding     serve (COM starts it this way)

#include "ProxyRegistration.h"
#include "ProxyServer.h"

#include <windows.h>

#include <shellapi.h>

namespace
{
const char* const usageText = "usage: HalcyraVideoCallingProxy /RegServer | /UnregServer | -Embedding\n"
                              "  /RegServer    register the proxy class, its ProgIDs and type library\n"
                              "  /UnregServer  remove everything /RegServer wrote\n"
                              "  -Embedding    serve the proxy class (COM starts the proxy this way)\n";

/** Writes to the standard error the starter gave (the program has no console of its own). */
void printError (const juce::String& text)
{
    auto* handle = ::GetStdHandle (STD_ERROR_HANDLE);

    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return;

    const auto bytes = text.toStdString();
    DWORD written = 0;
    ::WriteFile (handle, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
}

juce::StringArray commandLineArguments()
{
    juce::StringArray arguments;
    int count = 0;

    if (auto** list = ::CommandLineToArgvW (::GetCommandLineW(), &count))
    {
        for (int i = 1; i < count; ++i)
            arguments.add (juce::String (list[i]));

        ::LocalFree (list);
    }

    return arguments;
}

bool isSwitch (const juce::String& argument, const char* name)
{
    return (argument.startsWithChar ('/') || argument.startsWithChar ('-')) &&
           argument.substring (1).equalsIgnoreCase (name);
}

/** COM for the whole run of the program, in the multithreaded apartment. */
struct ScopedApartment
{
    ScopedApartment()
        : ok (SUCCEEDED (::CoInitializeEx (nullptr, COINIT_MULTITHREADED)))
    {
    }

    ~ScopedApartment()
    {
        if (ok)
            ::CoUninitialize();
    }

    const bool ok;
    JUCE_DECLARE_NON_COPYABLE (ScopedApartment)
};
} // namespace

int main()
{
    const auto arguments = commandLineArguments();

    if (arguments.size() != 1 || ! (isSwitch (arguments[0], "RegServer") || isSwitch (arguments[0], "UnregServer") ||
                                    isSwitch (arguments[0], "Embedding")))
    {
        printError (usageText);
        return 2;
    }

    const ScopedApartment apartment;

    if (! apartment.ok)
    {
        printError ("HalcyraVideoCallingProxy: COM cannot be initialised\n");
        return 1;
    }

    juce::String error;

    if (isSwitch (arguments[0], "RegServer"))
    {
        const auto path = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();

        if (ProxyRegistration::registerServer (path, error))
            return 0;
    }
    else if (isSwitch (arguments[0], "UnregServer"))
    {
        if (ProxyRegistration::unregisterServer (error))
            return 0;
    }
    else
    {
        ProxyServer server;
        return server.run();
    }

    printError ("HalcyraVideoCallingProxy: " + error + "\n");
    return 1;
}
