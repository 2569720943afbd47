#pragma once

#include <cstddef>
#include <cstring>

/** Overwrites key material with zeros in a way the optimiser may not drop as a dead store: a plain
    memset (a message's buffer is wiped on every send and receive), then a barrier (GCC and Clang, the
    compilers of both builds) that tells the compiler the zeros are read. */
inline void secureWipe (void* data, size_t size) noexcept
{
    if (data == nullptr || size == 0)
        return;

    std::memset (data, 0, size);
    asm volatile("" : : "r"(data) : "memory");
}
