#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** The registry's locks: many readers (the threads writing lines) and a rare writer (a logger added or
    removed, the registry deleted). A reader costs two atomic operations and never waits for another
    reader; a writer waits, yielding, until the readers inside have left, and readers wait while a
    writer waits or holds it (a writer is never starved by a stream of lines).

    juce::ReadWriteLock would do, but it signals two events under a spin lock at every read's end, and
    the logging threads contend for their mutexes on every line.

    Not re-entrant: a thread holding the lock must not take it again.
*/
class LogLock
{
public:
    LogLock() = default;

    void enterRead() const noexcept
    {
        for (;;)
        {
            while (writing.load (std::memory_order_acquire))
                juce::Thread::yield();

            readers.fetch_add (1, std::memory_order_acq_rel);

            if (! writing.load (std::memory_order_acquire))
                return;

            readers.fetch_sub (1, std::memory_order_acq_rel); // a writer came meanwhile: let it go first
        }
    }

    void exitRead() const noexcept
    {
        readers.fetch_sub (1, std::memory_order_acq_rel);
    }

    void enterWrite() const noexcept
    {
        writers.enter();
        writing.store (true, std::memory_order_release);

        while (readers.load (std::memory_order_acquire) != 0)
            juce::Thread::yield();
    }

    void exitWrite() const noexcept
    {
        writing.store (false, std::memory_order_release);
        writers.exit();
    }

    struct ScopedRead
    {
        explicit ScopedRead (const LogLock& l) noexcept
            : lock (l)
        {
            lock.enterRead();
        }

        ~ScopedRead()
        {
            lock.exitRead();
        }

        const LogLock& lock;
        JUCE_DECLARE_NON_COPYABLE (ScopedRead)
    };

    struct ScopedWrite
    {
        explicit ScopedWrite (const LogLock& l) noexcept
            : lock (l)
        {
            lock.enterWrite();
        }

        ~ScopedWrite()
        {
            lock.exitWrite();
        }

        const LogLock& lock;
        JUCE_DECLARE_NON_COPYABLE (ScopedWrite)
    };

private:
    mutable std::atomic<int> readers { 0 };
    mutable std::atomic<bool> writing { false };
    juce::CriticalSection writers;

    JUCE_DECLARE_NON_COPYABLE (LogLock)
};
