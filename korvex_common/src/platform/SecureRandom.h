#pragma once
// The operating system's random source (getrandom), for tokens, keys and nonces.

#include <cstddef>
#include <cstdint>

namespace Platform
{
// Fills data with random bytes; throws std::runtime_error when the system has no
// random source to give (never on a working Linux).
void FillRandom(void* data, size_t length);

// A uniformly drawn value in [0, bound); bound must be at least 1.
uint32_t RandomBelow(uint32_t bound);
} // namespace Platform
