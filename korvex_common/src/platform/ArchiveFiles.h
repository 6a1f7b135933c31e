#pragma once
// File operations the ZIP writer needs beyond the stream classes: checking that what it
// wrote really reached the disk, cutting off stale tails and carrying permissions over
// to a rewritten archive. Paths are UTF-8; results are system error numbers (0 = success).

#include <cstddef>
#include <cstdint>
#include <memory>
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

// A file opened once for reading and read at explicit offsets (pread), so that several
// readers share its descriptor without moving one another. Closed with its last owner.
class SharedReadFile
{
public:
    ~SharedReadFile();
    SharedReadFile(const SharedReadFile&) = delete;
    SharedReadFile& operator=(const SharedReadFile&) = delete;

    // Opens the file (with createMissing a missing one is created empty). 0, or the system
    // error number; statFailed tells whether the file could not be found or examined.
    static int Open(const std::string& path, bool createMissing, std::shared_ptr<SharedReadFile>& file,
                    bool& statFailed);
    // The size when the file was opened.
    int64_t Size() const { return m_size; }
    // Bytes read at offset (0 at the end of the file), or -1 with the error in errno.
    int64_t ReadAt(int64_t offset, void* buffer, size_t count) const;

private:
    SharedReadFile(int descriptor, int64_t size) : m_descriptor(descriptor), m_size(size) {}

    int m_descriptor;
    int64_t m_size;
};
} // namespace ArchiveFiles
