#pragma once
// Where the platform layer says what the user should know: where the named mutexes keep the
// user's locks when the machine-wide root cannot hold them (or that nothing can), and what the
// add-on changed on a folder the user had. The library says each text once per process; the
// launcher programs, whose output is their protocol, drop it.

#include <string>

namespace PlatformReports
{
// In the log: error (no lock can be had), else information. Never throws.
void Report(bool error, const std::string& text) noexcept;
// In the log and on the console, as information: what the add-on changed that the user
// made. Never throws.
void Tell(const std::string& text) noexcept;
} // namespace PlatformReports
