#pragma once

#include <cstddef>

/** Overwrites key material with zeros in a way the optimiser may not drop as a dead store. */
inline void secureWipe (void* data, size_t size) noexcept
{
    auto* volatile bytes = static_cast<volatile unsigned char*> (data);

    for (size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}
