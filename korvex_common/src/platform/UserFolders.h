#pragma once
// The user's data folder: where the user's own keys live. It may be set (the host, tests);
// an empty path restores the default. Paths are UTF-8; nothing here checks or makes them.

#include <string>

namespace UserFolders
{
// The set folder, else HomeData().
std::string Data();
void SetData(const std::string& path);
// "<home>/.local/share/Korvex", the home from the password database, whatever is set: what
// every process of the user names alike, whatever its environment; empty when the user has
// no home.
std::string HomeData();
} // namespace UserFolders
