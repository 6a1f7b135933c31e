#pragma once
// What the system tells of a file: which file it is (its identity), its status, and the
// version a writer checks before it replaces the file.

#include <cstdint>
#include <string>

namespace FileSystem
{
// What makes a file the same file under any name or path: its device and inode.
struct FileIdentity
{
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

struct Status
{
    bool isDirectory = false;
    bool isSymbolicLink = false; // only when the link itself was examined
    bool isWritable = true;      // the owner may write
    bool isOwn = false;          // it belongs to the user this process runs as
    uint32_t owner = 0;          // the user it belongs to
    int64_t size = 0;
    int64_t modifiedSeconds = 0; // since 1970-01-01
    int64_t modifiedNanoseconds = 0;
    FileIdentity identity;
};

// followLinks false examines a symbolic link itself.
int GetStatus(const std::string& path, Status& status, bool followLinks);

// One state of a file: which file it is, its length and the last change of its bytes. The
// writers that replace a file whole put a new file (a new identity) in its place, so a file
// still of the version a reader saw has been changed by nobody since.
struct FileVersion
{
    bool exists = false;
    FileIdentity identity;
    int64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;

    static FileVersion Of(const Status& status);
    bool operator==(const FileVersion& other) const;
    bool operator!=(const FileVersion& other) const { return !(*this == other); }
};
// The version of the file the path leads to (links followed); a version that does not exist
// when nothing is there.
int GetVersion(const std::string& path, FileVersion& version);
// Of the file a path leads to (links followed), or of the path's own entry.
int GetIdentity(const std::string& path, FileIdentity& identity, bool followLinks = true);
} // namespace FileSystem
