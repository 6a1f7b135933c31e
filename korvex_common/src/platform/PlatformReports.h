#pragma once
// Where the platform layer says what the user should know: where the named mutexes keep the
// user's locks when the machine-wide root cannot hold them (or that nothing can), what the
// add-on changed on a folder the user had, and what the product refused to take. The library
// says each text once per process; the launcher programs, whose output is their protocol, drop
// it.

#include <functional>
#include <string>

namespace PlatformReports
{
// In the log: error (no lock can be had), else information. Never throws.
void Report(bool error, const std::string& text) noexcept;
// In the log and on the console, as information: what the add-on changed that the user
// made. Never throws.
void Tell(const std::string& text) noexcept;
// Something the product takes (a program, a library, settings, texts, a key, a folder) refused
// where it lies, the text naming the item, its place and the rule it does not pass: said where
// the user sees it, in the log, on the standard error stream (the host's console) and in the
// user's own log once there is one (UsersLog). Never throws.
void Refuse(const std::string& text) noexcept;
// Where the user's own log is written (the user's data folder, once chosen): each refusal said
// before is written there now, each later one as it is said. An empty writer keeps them again.
void SetUsersLog(std::function<void(const std::string&)> writer) noexcept;
} // namespace PlatformReports
