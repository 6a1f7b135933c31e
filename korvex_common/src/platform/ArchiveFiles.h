#pragma once
// File operations of the ZIP classes beyond the stream classes: one open archive file
// shared by its readers, and extraction that never follows a link. Paths are UTF-8;
// results are system error numbers (0 = success).

#include "platform/FileSystem.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ArchiveFiles
{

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
    int64_t Size() const { return m_status.size; }
    // What the opened file was when it was opened: its identity, size and time.
    const FileSystem::Status& OpenedStatus() const { return m_status; }
    // Bytes read at offset (0 at the end of the file), or -1 with the error in errno.
    int64_t ReadAt(int64_t offset, void* buffer, size_t count) const;
    // Whether another program wrote the opened file since it was opened, in place: its size
    // or its modification time differ (or it cannot be examined). Its change time alone moves
    // with what leaves its bytes as they were (its mode, its access time, an extended
    // attribute, a name gained or lost). Timestamps are as fine as the file system keeps them.
    bool ChangedSinceOpened() const;

private:
    // The descriptor's own look at the file, right after the open.
    struct Look
    {
        int64_t size = 0;
        int64_t modifiedSeconds = 0;
        int64_t modifiedNanoseconds = 0;
    };
    static bool LookAt(int descriptor, Look& look);

    SharedReadFile(int descriptor, const FileSystem::Status& status) : m_descriptor(descriptor), m_status(status) {}

    int m_descriptor;
    FileSystem::Status m_status;
    Look m_opened;
    bool m_looked = false;
};

// The folder an archive is extracted into, held open. Entry files and their folders are
// made and opened one name at a time relative to the folder before them (mkdirat, openat
// with O_NOFOLLOW), so a link planted in the target, or swapped in meanwhile, can neither
// receive a folder nor a file: nothing is ever created outside the target.
class ExtractionTarget
{
public:
    // Opens the folder (links on the way to it are the caller's choice and are followed).
    explicit ExtractionTarget(const std::string& folder);
    ~ExtractionTarget();
    ExtractionTarget(const ExtractionTarget&) = delete;
    ExtractionTarget& operator=(const ExtractionTarget&) = delete;

    // 0 when the folder is open, else the system error.
    int Error() const { return m_error; }
    // Creates (or truncates) the file at the relative path ("/" between names, none of
    // them ".."), making the missing folders. The new file's descriptor, owned by the
    // caller, or -1 with error set: ELOOP or ENOTDIR when a link or a file is in the way.
    int CreateFile(const std::string& relativePath, int& error);
    // Removes a file made by CreateFile (after a failed extraction), by the same walk.
    void RemoveFile(const std::string& relativePath);

private:
    // The descriptor of the folder holding the path's last name (owned by the caller), or
    // -1 with error set.
    int OpenParent(const std::string& relativePath, bool create, std::string& name, int& error) const;

    int m_descriptor = -1;
    int m_error = 0;
};
} // namespace ArchiveFiles
