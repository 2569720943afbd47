#pragma once

#include "win/system/CRPCProxyCallback.h"

#include <atomic>
#include <memory>

/** The thread on which a COMProxyConnection's callback object lives: a single-threaded apartment of
    its own with a message loop that does nothing but deliver the proxy's calls.

    The callback object cannot live on the thread that uses the connection: that thread waits for
    the answers of synchronous requests without running its message loop, so an answer delivered
    there would only arrive once the wait had timed out. Here reports arrive at once, on this thread,
    as a direct connection's arrive on its reading thread.

    start() makes the object on the new thread and hands the starting thread its own view of it (a
    proxy for the starting thread's apartment) to pass to the proxy; the view is empty when the
    interface cannot be marshalled (its type library is not registered). A lostMessage posted to the
    thread makes the object report a lost link there, as if the proxy had.

    stop() ends the loop (the destructor leaves that to whoever stops it: the connection's call thread
    does, once it has let the proxy go, so that the proxy's release of the object reaches a live
    apartment) and never waits for the thread: the thread holds a
    reference on this module until it has left its code, so a library unloaded meanwhile stays mapped
    until then, and nothing waits for a thread under the loader lock. The apartment's end disconnects
    the object, so the proxy's later calls fail and reach nobody, and lets the proxy's references go.
*/
class ProxyCallbackThread
{
public:
    /** Starts the thread; nullptr when the thread, its apartment or the object cannot be made. */
    static std::unique_ptr<ProxyCallbackThread> start (ComPtr<CRPCProxyCallback>& object,
                                                       ComPtr<IRPCProxyCallback>& viewForThisThread);

    ~ProxyCallbackThread();

    /** Ends the thread's loop; returns at once; any thread, while the thread runs. */
    void stop() noexcept;

    /** The thread a lostMessage is posted to, to have the object report a lost link there. */
    DWORD getThreadId() const noexcept
    {
        return threadId;
    }

    /** Threads of this kind that have not ended yet (for tests and diagnostics). */
    static int getRunningThreadCount() noexcept;

    static constexpr UINT lostMessage = WM_APP + 17;

private:
    ProxyCallbackThread (HANDLE thread, DWORD threadId) noexcept;

    static DWORD WINAPI run (void* startState);

    HANDLE thread = nullptr;
    DWORD threadId = 0;
    std::atomic<bool> stopped { false };

    JUCE_DECLARE_NON_COPYABLE (ProxyCallbackThread)
};
