#pragma once
// What tells that a file or folder is in use: live marks, shared and exclusive locks on a
// file, a reader's close, and the files the running processes hold.

#include "platform/FileStatus.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace FileSystem
{
// A lock file that marks a piece of work of this process as alive: made new and locked at
// once (flock), so that a process that finds it unlocked knows that its maker has gone (the
// system drops the lock of a process that ends, however it ends). A process forked from
// the maker shares the lock; its copy of the object never removes the mark. The lock is held
// under the mark's own name, where others test it, also where each name of a file is a node
// of its own with locks of its own (FUSE: bindfs, ntfs-3g).
class LiveMark
{
public:
    // The refusal of a mark that belongs to another user than the one asked for, or that is
    // no regular file: nothing it says counts.
    static constexpr int ForeignMarkError = EPERM;

    LiveMark() = default;
    // Release().
    ~LiveMark();
    LiveMark(const LiveMark&) = delete;
    LiveMark& operator=(const LiveMark&) = delete;

    // Makes the mark new at the path, locked: 0, EEXIST when one is there, or the error.
    // The mark appears under its name already locked where the file system keeps one lock
    // for every name of a file. Where the file system makes no nameless files, it is prepared
    // under a name of its own (IsMakingName) that a maker killed meanwhile leaves behind, for
    // TakeAbandoned and Release to remove; where it has no hard links either, it is made at
    // its name. Where the mark could be seen unlocked on the way, a cleaner that takes it
    // meanwhile makes the maker start again.
    int Make(const std::string& path);
    // Takes a mark another process left (or a file it left preparing one): locked without
    // waiting. The mark counts only when it is a regular file of owner (the owner of the
    // folder it marks): ForeignMarkError for another's. 0 when taken (its maker is gone),
    // EWOULDBLOCK while its maker lives, and also where a lock taken through one open of the
    // name is not seen through another (nobody's mark can be judged there), or the error.
    int TakeAbandoned(const std::string& path, uint32_t owner);
    // Whether the mark's file is still the one this object holds (nobody removed or
    // replaced it).
    bool IsInPlace() const;
    // Removes the mark's file, then drops the lock; in a process forked from the one that
    // made or took it, only lets go of this copy's descriptor.
    void Release();

    // Whether a name is that of a file preparing a mark.
    static bool IsMakingName(const std::string& name);

private:
    std::string m_path;
    int m_fd = -1;
    int m_maker = 0; // the process that made or took the mark
};

// A file this process goes on using while it lives (its log): a shared lock (flock) on the
// file itself, which every process using the file at once holds, and which the system drops
// when a process ends however it ends.
class FileInUse
{
public:
    FileInUse() = default;
    ~FileInUse();
    FileInUse(const FileInUse&) = delete;
    FileInUse& operator=(const FileInUse&) = delete;

    // Opens the file for appending (made when missing, with the mode of a new file) and
    // marks it: 0, or the error. A mover taking the file meanwhile is waited out.
    int Mark(const std::string& path);

private:
    int m_fd = -1;
};

// A file no process marks as in use, held so (an exclusive lock taken without waiting)
// until the object goes, so that nobody starts using it meanwhile.
class UnusedFile
{
public:
    UnusedFile() = default;
    ~UnusedFile();
    UnusedFile(const UnusedFile&) = delete;
    UnusedFile& operator=(const UnusedFile&) = delete;

    // 0 when taken; EWOULDBLOCK while a process uses it; or the error.
    int Take(const std::string& path);

private:
    int m_fd = -1;
};

// Tells when a reader has taken a file: opened it for reading only and closed it again
// (inotify). Made before the reader starts, so that no close is missed.
class ReadCloseWatch
{
public:
    explicit ReadCloseWatch(const std::string& path);
    ~ReadCloseWatch();
    ReadCloseWatch(const ReadCloseWatch&) = delete;
    ReadCloseWatch& operator=(const ReadCloseWatch&) = delete;

    // Readable when something happened to the file; -1 when it cannot be watched.
    int Descriptor() const { return m_fd; }
    // Takes what happened (never blocks): true once a reader has closed the file.
    bool ReaderClosed();

private:
    int m_fd = -1;
};

// What the running processes hold at one moment, as /proc shows it to this user (the user's
// own processes, every process to the administrator): the files and folders open in them,
// their working folders and the files they map.
class FilesInUse
{
public:
    // Takes the picture.
    FilesInUse();

    // Whether the entry at the path (a link as itself) or anything in the folder tree under
    // it was in use; a tree that cannot be read whole counts as in use.
    bool Touches(const std::string& path) const;

private:
    bool Holds(uint64_t device, uint64_t inode) const;

    std::vector<FileIdentity> m_held; // sorted
};
} // namespace FileSystem
