#pragma once

#include "win/system/CRPCProxyCallback.h"

#include <memory>

/** The thread on which a COMProxyConnection's callback object lives: a single-threaded apartment of
    its own with a message loop that does nothing but deliver the proxy's calls.

    The callback object cannot live on the thread that uses the connection: that thread waits for
    the answers of synchronous requests without running its message loop, so an answer delivered
    there would only arrive once the wait had timed out. Here reports arrive at once, on this thread,
    as a direct connection's arrive on its reading thread.

    start() makes the object on the new thread and hands the starting thread its own view of it (a
    proxy for the starting thread's apartment) to pass to the proxy; the view is empty when the
    interface cannot be marshalled (its type library is not registered). Destroying the thread ends its
    loop and waits for it (up to 4 s), except when that happens inside one of its own reports; the
    apartment's end disconnects the object, so the proxy's later calls fail and reach nobody.
*/
class ProxyCallbackThread
{
public:
    /** Starts the thread; nullptr when the thread, its apartment or the object cannot be made. */
    static std::unique_ptr<ProxyCallbackThread> start (ComPtr<CRPCProxyCallback>& object,
                                                       ComPtr<IRPCProxyCallback>& viewForThisThread);

    ~ProxyCallbackThread();

private:
    ProxyCallbackThread (HANDLE thread, DWORD threadId) noexcept;

    static DWORD WINAPI run (void* startState);

    HANDLE thread = nullptr;
    DWORD threadId = 0;

    JUCE_DECLARE_NON_COPYABLE (ProxyCallbackThread)
};
