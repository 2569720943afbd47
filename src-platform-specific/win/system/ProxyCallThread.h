#pragma once

#include "win/system/ComPtr.h"

#include <HalcyraVideoCallingProxy.h>

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

/** The thread that makes one COMProxyConnection's calls to the proxy, so that no thread of the
    browser ever waits inside a cross-process call: a caller hands its call over and waits for the
    answer at most a bound. A call that does not come back in time fails with RPC_E_TIMEOUT, and the
    proxy then counts as gone; the thread finishes the call on its own.

    The thread lives in the multithreaded apartment and holds the proxy, unmarshalled from the
    stream the creating thread filled. Once a connect has succeeded it also asks the proxy every
    second whether its link is up, so that the death of the proxy's process is noticed while nothing
    else is being called. A call or check that finds the proxy gone (or a wait that runs out) calls
    onProxyGone once; it may run on any thread and must not block.

    stop() (and the destructor) lets the thread finish the calls already handed over, release the
    proxy, call onEnded (on the thread, after the release) and end, and never waits for it: the thread holds a reference
   on this module until it has left its code, so a library unloaded meanwhile stays mapped until then. Every operation
   may be called from any thread; a call handed over after stop() fails at once with E_ABORT.
*/
class ProxyCallThread
{
public:
    /** One call to the proxy; answer is the call's out value. */
    using Call = std::function<HRESULT (IRPCProxy& proxy, LONG& answer)>;

    /** Starts the thread with the proxy marshalled in the stream (which it releases in any case);
        nullptr when the thread cannot be started. */
    static std::unique_ptr<ProxyCallThread> start (IStream* marshalledProxy, std::function<void()> onProxyGone,
                                                   std::function<void()> onEnded);

    ~ProxyCallThread();

    /** Runs the call on the thread and waits at most timeoutMs. A connect's call that answers 0 starts
        the checks of the link. */
    HRESULT call (Call call, LONG& answer, int timeoutMs, bool isConnect = false);

    /** Hands the call over without waiting for it (its answer is dropped). */
    void post (Call call);

    /** The same on the thread of any proxy connection of this process that has not stopped;
        E_ABORT when there is none. No new proxy is started for it. */
    static HRESULT callAnyLive (Call call, LONG& answer, int timeoutMs);

    /** Lets the thread end after the calls handed over so far; onProxyGone is not called any more. */
    void stop() noexcept;

    /** Threads of this kind that have not ended yet (for tests and diagnostics). */
    static int getRunningThreadCount() noexcept;

    /** How long every check of a live link waits between two checks. */
    static constexpr int checkIntervalMs = 1000;

    struct State;

private:
    explicit ProxyCallThread (std::shared_ptr<State> state) noexcept;

    static HRESULT callOn (const std::shared_ptr<State>& state, Call call, LONG& answer, int timeoutMs, bool isConnect);

    std::shared_ptr<State> state;

    JUCE_DECLARE_NON_COPYABLE (ProxyCallThread)
};
