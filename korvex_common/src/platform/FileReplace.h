#pragma once
// Replacing a whole file safely: the new content goes to a private temporary file in
// the same folder, which then takes the old file's place in one rename.

#include <string>

namespace FileReplace
{
// True when the file now holds exactly bytes. On failure the old file is untouched and
// error holds the system error number.
bool ReplaceFileContents(const std::wstring& path, const std::string& bytes, int& error);
} // namespace FileReplace
