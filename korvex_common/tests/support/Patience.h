#pragma once
// Bounds on waits that only a broken component meets (a server that never answers, a thread
// that never ends), widened to the patience a slow checker's run sets where that is longer:
// KORVEX_TEST_PATIENCE, in seconds (scripts/memcheck sets it: valgrind makes the components
// many times slower). The same for a component's own bound that a test sets where the test
// is not about that bound (a server's head time while the test looks at who is served), so
// that the checker's slowness does not reach it either.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace KorvexTest
{
inline std::chrono::seconds Patient(std::chrono::seconds bound)
{
    const char* patience = std::getenv("KORVEX_TEST_PATIENCE");
    const long seconds = patience != nullptr ? std::strtol(patience, nullptr, 10) : 0;
    return std::max(bound, std::chrono::seconds(seconds));
}

// The same in milliseconds, as the components' setters take them.
inline int PatientMs(int milliseconds)
{
    const auto patient = std::chrono::duration_cast<std::chrono::milliseconds>(Patient(std::chrono::seconds(0)));
    return std::max(milliseconds, static_cast<int>(patient.count()));
}

// The same in whole seconds as text, as curl's --max-time takes them.
inline std::string PatientSeconds(int seconds)
{
    return std::to_string(Patient(std::chrono::seconds(seconds)).count());
}
} // namespace KorvexTest
