#pragma once

/*  Support for the proxy transport's tests (Windows only): a recording ClientConnectionCallback, and
    a small in-test COM object standing in for the proxy class, registered in this process's class
    table so that createCOMProxyConnection's own CoCreateInstance finds it.
*/

#include "support/ChildOutput.h"
#include "protocol/ClientConnectionCallback.h"
#include "support/MessageLoop.h"
#include "win/system/COMProxyConnection.h"
#include "win/system/ProxyMessageText.h"

#include <gtest/gtest.h>

#include <functional>

namespace ProxyTestSupport
{
inline juce::String guidText (REFGUID guid)
{
    wchar_t text[40] {};
    ::StringFromGUID2 (guid, text, 40);
    return juce::String (text);
}

/** Every key /RegServer writes. */
inline juce::StringArray proxyKeys()
{
    return { "CLSID\\" + guidText (CLSID_RPCProxy),
             "HalcyraVideoCalling.RPCProxy.1",
             "HalcyraVideoCalling.RPCProxy",
             "Interface\\" + guidText (IID_IRPCProxy),
             "Interface\\" + guidText (IID_IRPCProxyCallback),
             "TypeLib\\" + guidText (LIBID_HalcyraVideoCallingProxyLib) };
}

inline juce::StringArray keysPresent()
{
    juce::StringArray present;

    for (const auto& path : proxyKeys())
    {
        HKEY key = nullptr;

        if (::RegOpenKeyExW (HKEY_CLASSES_ROOT, path.toWideCharPointer(), 0, KEY_READ, &key) == ERROR_SUCCESS)
        {
            present.add (path);
            ::RegCloseKey (key);
        }
    }

    return present;
}

/** Runs the proxy executable with one argument; its exit code, or -1 when it did not end in time. */
inline int runProxy (const juce::String& argument, juce::String* output = nullptr)
{
    juce::ChildProcess process;

    if (! process.start (juce::StringArray { siblingProgram ("HalcyraVideoCallingProxy").getFullPathName(), argument },
                         juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return -1;

    juce::String text;
    const auto ended = readOutputUntilEnded (process, text, 20000);

    if (output != nullptr)
        *output = text;

    return ended ? (int)process.getExitCode() : -1;
}

/** What the transport reported, in order: "made", "lost", or "message:" + the bytes as hex. */
struct RecordingCallback final : public ClientConnectionCallback
{
    void connectionMade() override
    {
        events.add ("made");
    }

    void connectionLost() override
    {
        events.add ("lost");

        if (onLost)
            onLost();
    }

    void messageReceived (const juce::MemoryBlock& message) override
    {
        events.add ("message:" + ProxyMessageText::toHex (message.getData(), message.getSize()));
        lastMessage = message;
    }

    juce::StringArray events;
    juce::MemoryBlock lastMessage;
    std::function<void()> onLost;
};

/** An in-process IRPCProxy that records what it is given and answers as a test sets it up. */
class FakeProxy final : public IRPCProxy, public IClassFactory
{
public:
    FakeProxy() = default;

    // IUnknown, for both interfaces; the test owns the object, so the count only guards against misuse.
    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID iid, void** object) override
    {
        if (IsEqualIID (iid, IID_IUnknown) || IsEqualIID (iid, IID_IDispatch) || IsEqualIID (iid, IID_IRPCProxy))
            *object = static_cast<IRPCProxy*> (this);
        else if (IsEqualIID (iid, IID_IClassFactory))
            *object = static_cast<IClassFactory*> (this);
        else
        {
            *object = nullptr;
            return E_NOINTERFACE;
        }

        AddRef();
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return ++references;
    }

    ULONG STDMETHODCALLTYPE Release() override
    {
        return --references;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount (UINT* count) override
    {
        *count = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfo (UINT, LCID, ITypeInfo**) override
    {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE Invoke (DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE disconnect() override
    {
        calls.add ("disconnect");
        return callResult;
    }

    HRESULT STDMETHODCALLTYPE connectToSocket (BSTR host, LONG port, LONG timeoutMs, LONG* result) override
    {
        calls.add ("connectToSocket " + juce::String (host) + " " + juce::String (port) + " " +
                   juce::String (timeoutMs));
        *result = answer;
        return callResult;
    }

    HRESULT STDMETHODCALLTYPE sendMessage (BSTR data, LONG* result) override
    {
        calls.add ("sendMessage " + juce::String (data != nullptr ? data : L""));

        if (duringSend)
            duringSend();

        *result = answer;
        return callResult;
    }

    HRESULT STDMETHODCALLTYPE isConnected (LONG* result) override
    {
        calls.add ("isConnected");
        *result = answer;
        return callResult;
    }

    HRESULT STDMETHODCALLTYPE registerCallback (IRPCProxyCallback* newCallback) override
    {
        calls.add ("registerCallback");
        callback = ComPtr<IRPCProxyCallback> (newCallback);
        return registerResult;
    }

    HRESULT STDMETHODCALLTYPE reserved (LONG*) override
    {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE isProcessRunning (LONG processId, LONG* result) override
    {
        calls.add ("isProcessRunning " + juce::String (processId));
        *result = answer;
        return callResult;
    }

    // IClassFactory: every creation hands out this one object.
    HRESULT STDMETHODCALLTYPE CreateInstance (IUnknown* outer, REFIID iid, void** object) override
    {
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;

        ++creations;
        return QueryInterface (iid, object);
    }

    HRESULT STDMETHODCALLTYPE LockServer (BOOL) override
    {
        return S_OK;
    }

    /** Calls the registered callback as the proxy would, with a text of hexadecimal digits. */
    HRESULT sendToCallback (const juce::String& text)
    {
        BSTR data = ::SysAllocString (text.toWideCharPointer());
        const auto result = callback->messageReceived (data);
        ::SysFreeString (data);
        return result;
    }

    juce::StringArray calls;
    LONG answer = 0;
    HRESULT callResult = S_OK, registerResult = S_OK;
    std::function<void()> duringSend;
    ComPtr<IRPCProxyCallback> callback;
    int creations = 0;
    ULONG references = 1;
};

/** Registers the fake as the proxy class of this process for its lifetime. */
class ScopedFakeProxyClass
{
public:
    explicit ScopedFakeProxyClass (FakeProxy& proxy)
    {
        ok = SUCCEEDED (::CoRegisterClassObject (CLSID_RPCProxy, static_cast<IClassFactory*> (&proxy),
                                                 CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    }

    ~ScopedFakeProxyClass()
    {
        if (ok)
            ::CoRevokeClassObject (cookie);
    }

    bool ok = false;

private:
    DWORD cookie = 0;
    JUCE_DECLARE_NON_COPYABLE (ScopedFakeProxyClass)
};
} // namespace ProxyTestSupport
