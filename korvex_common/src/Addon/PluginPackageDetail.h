#pragma once
// What the sources of the plug-in package code share: the names of what a staging folder
// holds beside the staged files, and the reading of the small files kept beside a plug-in
// (its file list, what a change wrote down). Private to those sources.

#include <string>
#include <vector>

namespace PluginPackageDetail
{
// The staging folder beside the plug-in: hidden, so no scan or listing takes it for files.
constexpr const wchar_t* StagingPrefix = L".plg-stage-";
constexpr const wchar_t* StagedListName = L".files";
constexpr const wchar_t* StagedSumsName = L".sums";
constexpr const wchar_t* StagedRecordName = L".stayed";
// What the renames of a change are to do, written in its staging folder before the first.
constexpr const wchar_t* JournalName = L".journal";
// The live mark of a staging folder or a pending update is its name with this, beside it.
constexpr const wchar_t* MarkSuffix = L".lock";

std::string Native(const std::wstring& path);
std::string Utf8(const std::wstring& text);
std::string SystemText(int error);
// The plug-ins' file prefix, and the file name of a plug-in's library.
std::wstring Prefix();
std::wstring LibraryFileName(const std::wstring& plugin);
bool EndsWith(const std::wstring& text, const std::wstring& suffix);
bool StartsWith(const std::wstring& text, const std::wstring& prefix);
bool HasControlCharacter(const std::wstring& name);
// A name that lies directly in a folder and means one file there.
bool IsPlainName(const std::wstring& name);
// The bytes of a regular file, at most maxBytes: 0, ENOENT, EFBIG past the bound, or the error.
int ReadBounded(const std::wstring& path, size_t maxBytes, std::string& bytes);
// A file list, one name a line; false when it cannot be read whole (no list is none).
bool ReadFileList(const std::wstring& path, size_t maxNames, std::vector<std::wstring>& names);
// The SHA-256 digest (lower-case hex) of a regular file; false when it cannot be read.
bool DigestOfFile(const std::wstring& path, std::string& digest);
// Removes a folder this code made and everything in it; true when it is gone.
bool RemoveFolder(const std::wstring& folder);
} // namespace PluginPackageDetail
