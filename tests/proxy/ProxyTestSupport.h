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

#include <atomic>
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

/** The proxy transport's threads (call and callback threads) that have not ended yet. */
inline int runningTransportThreads()
{
    return ProxyCallThread::getRunningThreadCount() + ProxyCallbackThread::getRunningThreadCount();
}

/** Waits until the transport threads started since `before` was read have ended. A test lets its views
    of a callback object go only then: Wine can lose a release that reaches an apartment while it ends. */
inline bool waitForTransportThreads (int before, int timeoutMs = 10000)
{
    return pumpMessagesUntil ([before] { return runningTransportThreads() <= before; }, timeoutMs);
}

/** Holds the process's loader lock, as DllMain runs with it, for its lifetime (ntdll's
    LdrLockLoaderLock); `held` tells whether it could be taken. A thread cannot end meanwhile. */
class ScopedLoaderLock
{
public:
    ScopedLoaderLock()
    {
        auto* ntdll = ::GetModuleHandleW (L"ntdll.dll");
        lock = reinterpret_cast<LockFunction> (reinterpret_cast<void*> (::GetProcAddress (ntdll, "LdrLockLoaderLock")));
        unlock = reinterpret_cast<UnlockFunction> (
            reinterpret_cast<void*> (::GetProcAddress (ntdll, "LdrUnlockLoaderLock")));
        held = lock != nullptr && unlock != nullptr && lock (0, nullptr, &cookie) == 0;
    }

    ~ScopedLoaderLock()
    {
        if (held)
            unlock (0, cookie);
    }

    bool held = false;

private:
    using LockFunction = LONG (NTAPI*) (ULONG, ULONG*, ULONG_PTR*);
    using UnlockFunction = LONG (NTAPI*) (ULONG, ULONG_PTR);
    LockFunction lock = nullptr;
    UnlockFunction unlock = nullptr;
    ULONG_PTR cookie = 0;
    JUCE_DECLARE_NON_COPYABLE (ScopedLoaderLock)
};

/** Destroys the connection holding the loader lock; the milliseconds it took, or -1 without the lock. */
inline int millisecondsToDestroyUnderTheLoaderLock (std::unique_ptr<ClientConnection>& connection)
{
    const ScopedLoaderLock loaderLock;

    if (! loaderLock.held)
        return -1;

    const auto start = juce::Time::getMillisecondCounter();
    connection.reset();
    return (int)(juce::Time::getMillisecondCounter() - start);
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

/** An in-process IRPCProxy that records what it is given and answers as a test sets it up.

    Free-threaded, as the real proxy's multithreaded apartment is to its clients: the connection's
    call thread calls it directly. What it records is kept under a lock; a test reads it once the
    call it made has returned. */
class FakeProxy final : public IRPCProxy, public IClassFactory
{
public:
    FakeProxy() = default;

    ~FakeProxy()
    {
        if (callbackCookie != 0)
            globalInterfaceTable()->RevokeInterfaceFromGlobal (callbackCookie);
    }

    // IUnknown, for both interfaces; the test owns the object, so the count only guards against misuse.
    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID iid, void** object) override
    {
        if (IsEqualIID (iid, IID_IUnknown) || IsEqualIID (iid, IID_IDispatch) || IsEqualIID (iid, IID_IRPCProxy))
            *object = static_cast<IRPCProxy*> (this);
        else if (IsEqualIID (iid, IID_IClassFactory))
            *object = static_cast<IClassFactory*> (this);
        else if (IsEqualIID (iid, IID_IMarshal))
            return freeThreadedMarshaler()->QueryInterface (iid, object);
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
        record ("disconnect");
        return callResult;
    }

    HRESULT STDMETHODCALLTYPE connectToSocket (BSTR host, LONG port, LONG timeoutMs, LONG* result) override
    {
        record ("connectToSocket " + juce::String (host) + " " + juce::String (port) + " " + juce::String (timeoutMs));
        *result = answer;
        return callResult;
    }

    HRESULT STDMETHODCALLTYPE sendMessage (BSTR data, LONG* result) override
    {
        record ("sendMessage " + juce::String (data != nullptr ? data : L""));

        if (duringSend)
            duringSend();

        *result = answer;
        return callResult;
    }

    HRESULT STDMETHODCALLTYPE isConnected (LONG* result) override
    {
        record ("isConnected");
        *result = answer;
        return callResult;
    }

    HRESULT STDMETHODCALLTYPE registerCallback (IRPCProxyCallback* newCallback) override
    {
        record ("registerCallback");
        callback = ComPtr<IRPCProxyCallback> (newCallback);

        // Other threads reach the callback as the real proxy's threads do, through the marshaller.
        if (newCallback != nullptr && callbackCookie == 0)
            globalInterfaceTable()->RegisterInterfaceInGlobal (newCallback, IID_IRPCProxyCallback, &callbackCookie);

        return registerResult;
    }

    HRESULT STDMETHODCALLTYPE reserved (LONG*) override
    {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE isProcessRunning (LONG processId, LONG* result) override
    {
        record ("isProcessRunning " + juce::String (processId));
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

    /** The registered callback as the calling thread's apartment may use it. */
    ComPtr<IRPCProxyCallback> callbackForThisThread()
    {
        ComPtr<IRPCProxyCallback> forThisThread;

        if (callbackCookie == 0 ||
            FAILED (globalInterfaceTable()->GetInterfaceFromGlobal (callbackCookie, IID_IRPCProxyCallback,
                                                                    reinterpret_cast<void**> (forThisThread.put()))))
            forThisThread.reset();

        return forThisThread;
    }

    /** Waits until every reference but the first `references` ones has been released. */
    bool waitUntilReleasedBy (ULONG remaining, int timeoutMs)
    {
        return pumpMessagesUntil ([&] { return references.load() <= remaining; }, timeoutMs);
    }

    /** The calls so far, in order. */
    juce::StringArray callsSoFar() const
    {
        const juce::ScopedLock sl (lock);
        return calls;
    }

    void clearCalls()
    {
        const juce::ScopedLock sl (lock);
        calls.clear();
    }

    LONG answer = 0;
    HRESULT callResult = S_OK, registerResult = S_OK;
    std::function<void()> duringSend;
    ComPtr<IRPCProxyCallback> callback; // for the thread that made the connection
    std::atomic<int> creations { 0 };
    std::atomic<ULONG> references { 1 };

private:
    void record (const juce::String& call)
    {
        const juce::ScopedLock sl (lock);
        calls.add (call);
    }

    IUnknown* freeThreadedMarshaler()
    {
        const juce::ScopedLock sl (lock);

        if (! marshaler)
            ::CoCreateFreeThreadedMarshaler (static_cast<IRPCProxy*> (this), marshaler.put());

        return marshaler.get();
    }

    static ComPtr<IGlobalInterfaceTable> globalInterfaceTable()
    {
        ComPtr<IGlobalInterfaceTable> table;
        ::CoCreateInstance (CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                            reinterpret_cast<void**> (table.put()));
        return table;
    }

    juce::CriticalSection lock;
    juce::StringArray calls;
    ComPtr<IUnknown> marshaler;
    DWORD callbackCookie = 0;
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
