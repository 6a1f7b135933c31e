#pragma once
// Where the named mutexes say where the user's locks are when the machine-wide root cannot
// hold them, and when nothing can. The library logs each text once per process; the
// launcher programs, whose output is their protocol, drop it.

#include <string>

namespace NamedMutexReports
{
// error: no lock can be had; else where the locks are, and why. Never throws.
void Report(bool error, const std::string& text) noexcept;
} // namespace NamedMutexReports
