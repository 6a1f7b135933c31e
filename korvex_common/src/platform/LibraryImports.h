#pragma once
// The libraries a shared library names as needed by the system's loader, read from the
// file without loading it (nothing of it runs): on Windows its import table, here the
// DT_NEEDED entries of its dynamic section.

#include <string>
#include <vector>

namespace LibraryImports
{
// The names in the library's order (as written: a bare file name, or a path). False, with
// no names, when the file is no library of this system's format or cannot be read.
bool Read(const std::string& path, std::vector<std::string>& names);
} // namespace LibraryImports
