#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** The signal a synchronous request's answer gives its waiting caller: given once, and seen without a
    system call. A transport that reads its link on the waiting thread asks after every read whether the
    answer has come; a juce::WaitableEvent can only be asked by a timed wait, which on Linux puts the
    thread to sleep in the kernel until a timer fires, even for a wait of 0 ms.

    Threading: signal() on any thread (the one that read the answer); isGiven() and wait() on the
    waiting caller's.
*/
class AnswerSignal
{
public:
    AnswerSignal() = default;

    void signal() noexcept
    {
        given.store (true, std::memory_order_release);
        event.signal();
    }

    bool isGiven() const noexcept
    {
        return given.load (std::memory_order_acquire);
    }

    /** True once given; waits at most timeoutMs for it (for ever if negative). */
    bool wait (int timeoutMs) const
    {
        return isGiven() || event.wait (timeoutMs);
    }

private:
    std::atomic<bool> given { false };
    juce::WaitableEvent event { true }; // manual reset: once given, it stays given

    JUCE_DECLARE_NON_COPYABLE (AnswerSignal)
};
