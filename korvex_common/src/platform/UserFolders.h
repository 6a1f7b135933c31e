#pragma once
// The folders of the user this process runs as that the system gives: the runtime folder it
// makes for the user's sessions and the user's data folder. Each may be set (the host, tests);
// an empty path restores the default. Paths are UTF-8; nothing here checks or makes them.

#include <string>

namespace UserFolders
{
// "/run/user/<uid>", owned by the user and closed to others while the user has a session
// (the sessions' XDG_RUNTIME_DIR); it need not exist.
std::string Runtime();
void SetRuntime(const std::string& path);
// "<home>/.local/share/Korvex", the home from the password database; empty when the user
// has none.
std::string Data();
void SetData(const std::string& path);
} // namespace UserFolders
