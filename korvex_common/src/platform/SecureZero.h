#pragma once
// Overwrites memory that held secrets in a way the compiler may not optimise away.

#include <cstddef>
#include <string.h>

namespace Platform
{
inline void SecureZero(void* data, size_t length)
{
    if (data != nullptr && length > 0)
        explicit_bzero(data, length);
}
} // namespace Platform
