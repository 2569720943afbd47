/*
 * Makes proxy calls on a dedicated thread fed by a queue of jobs. start passes the marshalled
 * proxy to a new thread, whose serve loop unmarshals it, runs the jobs in order and signals each
 * one's event; callOn queues a job and waits on that event. State is shared by the owner, the
 * thread and callers still waiting, so any of them may go first. Its lock guards the queue,
 * stopping, checking and onProxyGone, while gone is atomic and read without it.
 */
#include "win/system/ProxyCallThread.h"
#include "win/system/ApartmentTransitions.h"
#include "win/system/ComCallFailure.h"
#include "win/system/ModuleReference.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

namespace
{
std::atomic<int> runningThreads { 0 };

/** One handed-over call; shared, since a caller whose wait ran out lets it go before the thread does. */
struct Job
{
    ProxyCallThread::Call call;
    bool isConnect = false;
    // The thread writes answer and result before it signals done, and a caller reads them only
    // after its wait has succeeded, so they need no lock.
    LONG answer = 0;
    HRESULT result = E_ABORT;
    juce::WaitableEvent done;
};
} // namespace

struct ProxyCallThread::State
{
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> jobs;
    bool stopping = false, checking = false;
    std::atomic<bool> gone { false };
    std::function<void()> onProxyGone, onEnded;
    IStream* marshalledProxy = nullptr;
    HMODULE module = nullptr;

    void proxyGone()
    {
        if (gone.exchange (true))
            return;

        // Copied under the lock but run outside it: the callback may itself lead to stop, which
        // takes the same lock and clears onProxyGone.
        std::function<void()> report;

        {
            const std::lock_guard<std::mutex> l (lock);
            report = onProxyGone;
        }

        if (report)
            report();
    }
};

namespace
{
/** The threads that have not stopped, for callAnyLive. */
struct LiveThreads
{
    static LiveThreads& get()
    {
        static LiveThreads live;
        return live;
    }

    std::mutex lock;
    std::vector<std::weak_ptr<ProxyCallThread::State>> states;
};

void serve (ProxyCallThread::State& state)
{
    // ProxyCallbackThread holds this lock around its apartment entry and exit too. It is let go
    // before the loop, where a call may take long.
    std::unique_lock<std::mutex> transition (apartmentTransitions());
    const auto entered = SUCCEEDED (::CoInitializeEx (nullptr, COINIT_MULTITHREADED));
    ComPtr<IRPCProxy> proxy;

    if (entered && state.marshalledProxy != nullptr)
    {
        // The stream is released even when unmarshalling fails, so the other branch covers only an
        // apartment that was not entered. Without a proxy the loop still runs and answers each job
        // with E_ABORT.
        if (FAILED (::CoGetInterfaceAndReleaseStream (state.marshalledProxy, IID_IRPCProxy,
                                                      reinterpret_cast<void**> (proxy.put()))))
            proxy.reset();
    }
    else if (state.marshalledProxy != nullptr)
    {
        state.marshalledProxy->Release();
    }

    state.marshalledProxy = nullptr;
    transition.unlock();

    for (;;)
    {
        std::shared_ptr<Job> job;
        bool check = false;

        {
            std::unique_lock<std::mutex> l (state.lock);
            const auto woken = [&] { return state.stopping || ! state.jobs.empty(); };

            // wait_for returns the predicate, so check is true only after a full interval without
            // a job or a stop. Each job restarts the interval: calls 400 ms apart leave no room
            // for a check at 1000 ms.
            if (state.checking)
                check = ! state.wake.wait_for (l, std::chrono::milliseconds (ProxyCallThread::checkIntervalMs), woken);
            else
                state.wake.wait (l, woken);

            // The calls handed over before a stop are still made (a disconnect among them).
            if (! state.jobs.empty())
            {
                job = state.jobs.front();
                state.jobs.pop_front();
                check = false;
            }
            else if (state.stopping)
            {
                break;
            }
        }

        if (job != nullptr)
        {
            // Once the proxy counts as gone, jobs still queued fail here instead of each trying
            // the dead server.
            const auto result = ! proxy      ? E_ABORT
                                : state.gone ? RPC_E_DISCONNECTED
                                             : job->call (*proxy.get(), job->answer);
            job->result = result;

            if (job->isConnect && result == S_OK && job->answer == 0)
            {
                const std::lock_guard<std::mutex> l (state.lock);
                state.checking = true;
            }

            // Signalled before the report, so the caller does not wait for onProxyGone as well.
            job->done.signal();

            if (meansPeerGone (result))
                state.proxyGone();
        }
        else if (check && proxy && ! state.gone)
        {
            LONG connected = 0;

            // Only the HRESULT is judged: S_OK with connected at 0 reports nothing, since the
            // proxy did answer.
            if (meansPeerGone (proxy->isConnected (&connected)))
                state.proxyGone();
        }
    }

    // A release to a server that hangs may take long; nobody waits for it.
    proxy.reset();
    // The proxy is released before CoUninitialize, while its apartment exists, and outside this
    // lock, so a slow release does not hold up other threads' transitions.
    transition.lock();

    if (entered)
        ::CoUninitialize();

    transition.unlock();

    // Read without the lock, as onEnded is set before the thread starts and not changed
    // afterwards.
    if (state.onEnded)
        state.onEnded();
}

DWORD WINAPI run (void* started)
{
    std::shared_ptr<ProxyCallThread::State> state;
    std::swap (state, *static_cast<std::shared_ptr<ProxyCallThread::State>*> (started));
    delete static_cast<std::shared_ptr<ProxyCallThread::State>*> (started);

    serve (*state);

    // The last call does not return, so no destructor of this function would run: the module is
    // copied out and the state released by hand first.
    const auto module = state->module;
    state.reset();
    --runningThreads;
    exitThreadAndReleaseModule (module, 0);
}
} // namespace

ProxyCallThread::ProxyCallThread (std::shared_ptr<State> s) noexcept
    : state (std::move (s))
{
}

std::unique_ptr<ProxyCallThread> ProxyCallThread::start (IStream* marshalledProxy, std::function<void()> onProxyGone,
                                                         std::function<void()> onEnded)
{
    auto state = std::make_shared<State>();
    state->onProxyGone = std::move (onProxyGone);
    state->onEnded = std::move (onEnded);
    state->marshalledProxy = marshalledProxy;
    state->module = referenceThisModule();

    // CreateThread passes one raw pointer, so the thread's share of the state travels in a heap
    // holder that run deletes. If no thread starts, the holder, stream and module reference are
    // given back below.
    auto* handedOver = new (std::nothrow) std::shared_ptr<State> (state);
    auto* thread = handedOver != nullptr ? ::CreateThread (nullptr, 0, &run, handedOver, 0, nullptr) : nullptr;

    if (thread == nullptr)
    {
        delete handedOver;

        if (marshalledProxy != nullptr)
            marshalledProxy->Release();

        if (state->module != nullptr)
            ::FreeLibrary (state->module);

        return {};
    }

    ++runningThreads;
    ::CloseHandle (thread); // never waited for

    {
        auto& live = LiveThreads::get();
        const std::lock_guard<std::mutex> l (live.lock);
        live.states.push_back (state);
    }

    return std::unique_ptr<ProxyCallThread> (new ProxyCallThread (std::move (state)));
}

ProxyCallThread::~ProxyCallThread()
{
    stop();
}

void ProxyCallThread::stop() noexcept
{
    {
        const std::lock_guard<std::mutex> l (state->lock);

        if (state->stopping)
            return;

        state->stopping = true;
        state->onProxyGone = nullptr;
    }

    state->wake.notify_all();

    auto& live = LiveThreads::get();
    const std::lock_guard<std::mutex> l (live.lock);
    live.states.erase (std::remove_if (live.states.begin(), live.states.end(),
                                       [this] (const std::weak_ptr<State>& s)
                                       {
                                           // Entries whose state has already been destroyed are
                                           // swept out along with this one.
                                           const auto locked = s.lock();
                                           return locked == nullptr || locked == state;
                                       }),
                       live.states.end());
}

HRESULT ProxyCallThread::call (Call call, LONG& answer, int timeoutMs, bool isConnect)
{
    // The state is held here: a report on another thread may destroy this object during the wait.
    const auto held = state;
    return callOn (held, std::move (call), answer, timeoutMs, isConnect);
}

// A failure that means the peer is gone is still reported through onProxyGone. After a stop the
// call is dropped silently.
void ProxyCallThread::post (Call call)
{
    auto job = std::make_shared<Job>();
    job->call = std::move (call);

    {
        const std::lock_guard<std::mutex> l (state->lock);

        if (state->stopping)
            return;

        state->jobs.push_back (std::move (job));
    }

    state->wake.notify_all();
}

HRESULT ProxyCallThread::callOn (const std::shared_ptr<State>& state, Call call, LONG& answer, int timeoutMs,
                                 bool isConnect)
{
    auto job = std::make_shared<Job>();
    job->call = std::move (call);
    job->isConnect = isConnect;

    {
        const std::lock_guard<std::mutex> l (state->lock);

        if (state->stopping)
            return E_ABORT;

        state->jobs.push_back (job);
    }

    state->wake.notify_all();

    // The bound covers queueing too: behind a call taking 600 ms, a job with 500 ms times out
    // before it begins. Since a call may still be running after this returns, it must not capture
    // references to the caller's locals.
    if (! job->done.wait (timeoutMs))
    {
        // A proxy that does not answer within the bound is treated as gone; the call ends on its own.
        state->proxyGone();
        return RPC_E_TIMEOUT;
    }

    answer = job->answer;
    return job->result;
}

HRESULT ProxyCallThread::callAnyLive (Call call, LONG& answer, int timeoutMs)
{
    // The strong reference keeps the state alive once the list's lock is released, so the wait
    // does not block other starts and stops. If the chosen thread stops in between, callOn gives
    // E_ABORT and no other is tried.
    std::shared_ptr<State> chosen;

    {
        auto& live = LiveThreads::get();
        const std::lock_guard<std::mutex> l (live.lock);

        for (const auto& s : live.states)
            if (auto locked = s.lock(); locked != nullptr && ! locked->gone)
            {
                chosen = std::move (locked);
                break;
            }
    }

    return chosen != nullptr ? callOn (chosen, std::move (call), answer, timeoutMs, false) : E_ABORT;
}

int ProxyCallThread::getRunningThreadCount() noexcept
{
    return runningThreads.load();
}
