#pragma once

#include <mutex>

/** One lock for the moments a thread of the proxy transport enters or leaves its COM apartment
    (CoInitializeEx with its first marshalling, CoUninitialize): the threads end without anybody
    waiting for them, so one may leave while the next connection's enters, and Wine's RPC runtime can
    hang a thread that starts listening while another apartment ends. Held only for those steps. */
inline std::mutex& apartmentTransitions() noexcept
{
    static std::mutex lock;
    return lock;
}
