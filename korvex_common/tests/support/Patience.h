#pragma once
// Bounds on waits that only a broken component meets (a server that never answers, a thread
// that never ends), widened to the patience a slow checker's run sets where that is longer:
// KORVEX_TEST_PATIENCE, in seconds (scripts/memcheck sets it: valgrind makes the components
// many times slower).

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace KorvexTest
{
inline std::chrono::seconds Patient(std::chrono::seconds bound)
{
    const char* patience = std::getenv("KORVEX_TEST_PATIENCE");
    const long seconds = patience != nullptr ? std::strtol(patience, nullptr, 10) : 0;
    return std::max(bound, std::chrono::seconds(seconds));
}
} // namespace KorvexTest
