#pragma once
// File operations the ZIP writer needs beyond the stream classes: checking that what it
// wrote really reached the disk, cutting off stale tails and carrying permissions over
// to a rewritten archive. Paths are UTF-8; results are system error numbers (0 = success).

#include <cstdint>
#include <string>

namespace ArchiveFiles
{
// The size of the file, or -1 when it cannot be examined.
int64_t GetFileSize(const std::string& path);
int TruncateFile(const std::string& path, int64_t length);
// Gives to the permission bits of from (when it exists; otherwise nothing changes).
int CopyPermissions(const std::string& from, const std::string& to);
// The canonical path with every link resolved; false when the path does not exist.
bool ResolvePath(const std::string& path, std::string& resolved);
} // namespace ArchiveFiles
