#include "win/system/ProxyCallbackThread.h"
#include "win/system/ApartmentTransitions.h"
#include "win/system/ModuleReference.h"

namespace
{
std::atomic<int> runningThreads { 0 };

// How long the ending thread goes on answering calls that are still on their way.
constexpr DWORD drainQuietMs = 200;

/** What the starting thread and the new thread share until the new one has started. */
struct StartState
{
    HANDLE ready = nullptr;
    HMODULE module = nullptr;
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
    state.module = referenceThisModule();
    auto* handle = ::CreateThread (nullptr, 0, &ProxyCallbackThread::run, &state, 0, &id);

    if (handle == nullptr)
    {
        if (state.module != nullptr)
            ::FreeLibrary (state.module);

        ::CloseHandle (state.ready);
        return {};
    }

    ++runningThreads;

    // No time-out: the state lives on this stack until the thread has signalled.
    const auto started = ::WaitForSingleObject (state.ready, INFINITE) == WAIT_OBJECT_0;
    ::CloseHandle (state.ready);
    std::unique_ptr<ProxyCallbackThread> callbackThread (new ProxyCallbackThread (handle, id));

    if (! started || ! state.object)
    {
        callbackThread->stop();
        return {};
    }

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
    ::CloseHandle (thread);
}

void ProxyCallbackThread::stop() noexcept
{
    if (! stopped.exchange (true))
        ::PostThreadMessageW (threadId, WM_QUIT, 0, 0);
}

int ProxyCallbackThread::getRunningThreadCount() noexcept
{
    return runningThreads.load();
}

DWORD WINAPI ProxyCallbackThread::run (void* startState)
{
    auto& state = *static_cast<StartState*> (startState);
    const auto module = state.module;

    // The queue exists before the starter can post the quit message.
    MSG message;
    ::PeekMessageW (&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

    std::unique_lock<std::mutex> transition (apartmentTransitions());
    const auto entered = SUCCEEDED (::CoInitializeEx (nullptr, COINIT_APARTMENTTHREADED));
    ComPtr<CRPCProxyCallback> object;
    IStream* marshalled = nullptr;

    if (entered)
        object = CRPCProxyCallback::create();

    if (object && FAILED (::CoMarshalInterThreadInterfaceInStream (IID_IRPCProxyCallback, object.get(), &marshalled)))
        marshalled = nullptr;

    transition.unlock();

    const auto serving = marshalled != nullptr;
    state.object = object; // kept by the starter even when it cannot be reached from outside
    state.marshalled = marshalled;
    ::SetEvent (state.ready); // the state is the starter's again from here on

    if (serving)
    {
        while (::GetMessageW (&message, nullptr, 0, 0) > 0)
        {
            if (message.hwnd == nullptr && message.message == lostMessage)
            {
                object->connectionLost();
                continue;
            }

            ::TranslateMessage (&message);
            ::DispatchMessageW (&message);
        }

        // Calls that come from now on are refused at once; those already on their way are answered
        // until none has come for a moment, so no caller is left waiting on an apartment that has gone
        // (Wine loses a call that reaches an apartment while it ends). Nobody waits for this.
        ::CoDisconnectObject (static_cast<IRPCProxyCallback*> (object.get()), 0);

        do
        {
            while (::PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
            {
                ::TranslateMessage (&message);
                ::DispatchMessageW (&message);
            }
        } while (::MsgWaitForMultipleObjects (0, nullptr, FALSE, drainQuietMs, QS_ALLINPUT) != WAIT_TIMEOUT);
    }

    transition.lock();
    object.reset();

    if (entered)
        ::CoUninitialize();

    transition.unlock();
    --runningThreads;
    exitThreadAndReleaseModule (module, 0);
}
