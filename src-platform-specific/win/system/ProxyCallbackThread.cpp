#include "win/system/ProxyCallbackThread.h"

namespace
{
constexpr DWORD stopTimeoutMs = 4000;

/** What the starting thread and the new thread share until the new one has started. */
struct StartState
{
    HANDLE ready = nullptr;
    ComPtr<CRPCProxyCallback> object;
    IStream* marshalled = nullptr;
};
} // namespace

ProxyCallbackThread::ProxyCallbackThread (HANDLE t, DWORD id) noexcept
    : thread (t)
    , threadId (id)
{
}

std::unique_ptr<ProxyCallbackThread> ProxyCallbackThread::start (ComPtr<CRPCProxyCallback>& object,
                                                                 ComPtr<IRPCProxyCallback>& viewForThisThread)
{
    StartState state;
    state.ready = ::CreateEventW (nullptr, TRUE, FALSE, nullptr);

    if (state.ready == nullptr)
        return {};

    DWORD id = 0;
    auto* handle = ::CreateThread (nullptr, 0, &ProxyCallbackThread::run, &state, 0, &id);

    if (handle == nullptr)
    {
        ::CloseHandle (state.ready);
        return {};
    }

    // No time-out: the state lives on this stack until the thread has signalled.
    const auto started = ::WaitForSingleObject (state.ready, INFINITE) == WAIT_OBJECT_0;
    ::CloseHandle (state.ready);
    std::unique_ptr<ProxyCallbackThread> callbackThread (new ProxyCallbackThread (handle, id));

    if (! started || ! state.object)
        return {}; // the destructor ends the thread

    // Without the registered type library the interface cannot be marshalled: the view stays empty.
    if (state.marshalled != nullptr &&
        FAILED (::CoGetInterfaceAndReleaseStream (state.marshalled, IID_IRPCProxyCallback,
                                                  reinterpret_cast<void**> (viewForThisThread.put()))))
        viewForThisThread.reset();

    object = state.object;
    return callbackThread;
}

ProxyCallbackThread::~ProxyCallbackThread()
{
    ::PostThreadMessageW (threadId, WM_QUIT, 0, 0);

    // Inside one of its own reports the thread cannot be waited for; it ends once the report returns.
    if (::GetCurrentThreadId() != threadId)
        ::WaitForSingleObject (thread, stopTimeoutMs);

    ::CloseHandle (thread);
}

DWORD WINAPI ProxyCallbackThread::run (void* startState)
{
    auto& state = *static_cast<StartState*> (startState);

    // The queue exists before the starter can post the quit message.
    MSG message;
    ::PeekMessageW (&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

    const auto entered = SUCCEEDED (::CoInitializeEx (nullptr, COINIT_APARTMENTTHREADED));
    ComPtr<CRPCProxyCallback> object;
    IStream* marshalled = nullptr;

    if (entered)
        object = CRPCProxyCallback::create();

    if (object && FAILED (::CoMarshalInterThreadInterfaceInStream (IID_IRPCProxyCallback, object.get(), &marshalled)))
        marshalled = nullptr;

    const auto serving = marshalled != nullptr;
    state.object = object; // kept by the starter even when it cannot be reached from outside
    state.marshalled = marshalled;
    ::SetEvent (state.ready); // the state is the starter's again from here on

    if (serving)
    {
        while (::GetMessageW (&message, nullptr, 0, 0) > 0)
        {
            ::TranslateMessage (&message);
            ::DispatchMessageW (&message);
        }

        // Calls that come from now on are refused at once; those already queued are answered, so no
        // caller is left waiting on an apartment that has gone.
        ::CoDisconnectObject (static_cast<IRPCProxyCallback*> (object.get()), 0);

        while (::PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
        {
            ::TranslateMessage (&message);
            ::DispatchMessageW (&message);
        }
    }

    object.reset();

    if (entered)
        ::CoUninitialize();

    return 0;
}
