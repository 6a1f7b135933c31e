#include "platform/FileCopy.h"
#include "platform/FileSystemDetail.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FileSystem
{
using namespace detail;

namespace
{
// A program only its owner may read, write and run.
constexpr mode_t PrivateProgramMode = 0700;

// The whole copy kept beside a file with other names while the copy writes over the file's
// own bytes (".name.kx-copy~XXXXXX"): a mark of its own, so no cleaning of stale temporary
// files takes it.
constexpr const char* KeptCopyMark = ".kx-copy~";

// Copies what is left to read of from, block by block, through write(data, size).
template <typename Write> int CopyBlocks(int from, Write write, const BlockWritten& written)
{
    std::unique_ptr<char[]> buffer(new char[CopyChunkBytes]);
    for (;;)
    {
        const ssize_t n = ::read(from, buffer.get(), CopyChunkBytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if (const int error = write(buffer.get(), static_cast<size_t>(n)))
            return error;
        if (written)
            written(static_cast<int64_t>(n));
    }
}

int CopyContents(int from, int to, const BlockWritten& written = BlockWritten())
{
    return CopyBlocks(from, [to](const char* data, size_t size) { return WriteAll(to, data, size); }, written);
}

// Removes a temporary file of the folder when it goes, however the work on it ends, unless
// it was kept.
class TemporaryName
{
public:
    TemporaryName(int folder, std::string name) : m_folder(folder), m_name(std::move(name)) {}
    ~TemporaryName()
    {
        if (!m_kept)
            ::unlinkat(m_folder, m_name.c_str(), 0);
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    const std::string& Name() const { return m_name; }
    // Gives the file a new name of its kind in the folder (never over another file); it then
    // goes under that name. 0, or the error (the old name stays).
    int Rename(const std::string& stem)
    {
        for (int attempt = 0; attempt < TemporaryNameAttempts; ++attempt)
        {
            const std::string name = stem + RandomPart();
            const int error = MoveIn(m_folder, m_name, name, false);
            if (error == 0)
                m_name = name;
            if (error != EEXIST)
                return error;
        }
        return EEXIST;
    }
    void Keep() { m_kept = true; }

private:
    int m_folder;
    std::string m_name;
    bool m_kept = false;
};

// Puts a file back to its size and times after a write that grew it, or took room beyond
// its end, before any of its own bytes changed: its bytes are then as they were, and the room
// taken goes back to the disk (a truncation to its own size frees what lies beyond it).
int PutBack(int fd, const struct stat& before)
{
    if (::ftruncate(fd, before.st_size) != 0)
        return errno;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    (void)::futimens(fd, times); // only the owner may set them: the bytes are what count
    return 0;
}

// Copies the bytes [from, to) of one file to the same place in another.
int CopyRange(int source, int target, off_t from, off_t to)
{
    if (from < to && ::lseek(target, from, SEEK_SET) != from)
        return errno;
    std::unique_ptr<char[]> buffer(new char[CopyChunkBytes]);
    for (off_t at = from; at < to;)
    {
        const size_t want = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(CopyChunkBytes)));
        const ssize_t n = ::pread(source, buffer.get(), want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO; // the staged copy is shorter than it was
        if (const int error = WriteAll(target, buffer.get(), static_cast<size_t>(n)))
            return error;
        at += n;
    }
    return 0;
}

// Rewrites the bytes [0, to) of a file with themselves, in place: every block of the range
// that was a hole is taken on the disk, and no byte changes (a hole reads as zeros, and
// zeros are written there). 0, or the error (ENOSPC when the disk has no room for them).
int TakeRoomByRewriting(int fd, off_t to)
{
    std::unique_ptr<char[]> buffer(new char[CopyChunkBytes]);
    for (off_t at = 0; at < to;)
    {
        const size_t want = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(CopyChunkBytes)));
        const ssize_t n = ::pread(fd, buffer.get(), want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        for (ssize_t done = 0; done < n;)
        {
            const ssize_t w = ::pwrite(fd, buffer.get() + done, static_cast<size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : ENOSPC;
            done += w;
        }
        at += n;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Whether a clone's error says only that this file system (or this pair of files) cannot
// share blocks.
bool CloneUnsupported(int error)
{
    return error == EOPNOTSUPP || error == ENOTTY || error == EINVAL || error == EXDEV || error == ENOSYS ||
           error == EBADF || error == EPERM;
}

// Gives the file the staged copy's blocks in one step (FICLONE), where the file system
// shares blocks between files (btrfs, XFS): no room is needed beyond what the staged copy
// already holds. A staged copy shorter than the file is first cloned into a private file of
// the old length (its end a hole), since a clone may end in the middle of a block only at the
// end of both files; the file is then cut to the new length. -1 when the file system cannot
// clone these files (nothing changed); else 0 or the error, and changed tells whether the
// file's bytes may have changed.
int CloneOverOwnBytes(int staged, int into, int folder, const std::string& name, const struct stat& before,
                      off_t size, bool& changed)
{
    changed = false;
    int source = staged;
    Descriptor padded(-1);
    if (size < before.st_size)
    {
        std::string temp;
        padded.Reset(MakeTemporaryIn(folder, name, temp));
        if (!padded.IsOpen())
            return errno;
        TemporaryName goes(folder, temp);
        if (::ioctl(padded.Get(), FICLONE, staged) != 0)
            return CloneUnsupported(errno) ? -1 : errno;
        if (::ftruncate(padded.Get(), before.st_size) != 0)
            return errno;
        source = padded.Get();
    }
    if (::ioctl(into, FICLONE, source) != 0)
    {
        const int error = errno;
        if (CloneUnsupported(error))
            return -1;
        // A clone that failed on its way may have given the file a part of the new blocks.
        changed = true;
        return error;
    }
    changed = true;
    if (size < before.st_size && ::ftruncate(into, size) != 0)
        return errno;
    return ::fsync(into) == 0 ? 0 : errno;
}

// Takes the room a file lacks for [0, size) (its holes, and what lies beyond its end) where
// none of its blocks is shared with another file: what fallocate would take, without first
// counting the room the file already holds, as XFS does (and finds none on a nearly full
// disk). -1 when the file system's map of the file cannot be read or a block is shared; else
// 0 or fallocate's error.
int TakeRoomOfHoles(int fd, off_t size)
{
    constexpr unsigned Batch = 64;
    std::unique_ptr<char[]> memory(new char[sizeof(struct fiemap) + Batch * sizeof(struct fiemap_extent)]());
    auto* map = reinterpret_cast<struct fiemap*>(memory.get());
    const uint64_t end = static_cast<uint64_t>(size);
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    uint64_t covered = 0;
    for (bool last = false; !last && covered < end;)
    {
        map->fm_start = covered;
        map->fm_length = end - covered;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = Batch;
        map->fm_mapped_extents = 0;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            return -1;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        {
            const struct fiemap_extent& extent = map->fm_extents[i];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0)
                return -1;
            if (extent.fe_logical > covered)
                holes.emplace_back(covered, extent.fe_logical - covered);
            covered = std::max<uint64_t>(covered, extent.fe_logical + extent.fe_length);
            last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
        }
        last = last || map->fm_mapped_extents < Batch;
    }
    if (covered < end)
        holes.emplace_back(covered, end - covered);
    for (const auto& [start, length] : holes)
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start), static_cast<off_t>(length)) != 0)
            return errno;
    return 0;
}

// Makes the room for a file's new size its own before its bytes change. Where the file system
// is known to write in place, what fallocate takes is that room (blocks XFS shares with another
// file become the file's own first; ext2, without fallocate, fills the file's holes by
// rewriting its bytes with themselves). Where the file system is not known (FUSE, overlay,
// network), the one underneath is asked: its fallocate takes the room, and a file system that
// takes none (or has no fallocate) leaves it unknown. 0, NoRoomKnownError or the error
// (ENOSPC: no room).
int TakeRoom(int into, HowWritten how, off_t common, off_t size)
{
    if (common > 0 && ::fallocate(into, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, common) != 0)
    {
        const int error = errno;
        // Unsharing blocks that nobody shares needs no room, yet XFS counts room for it first,
        // and so does its fallocate for blocks the file holds: only what the file lacks is taken.
        if (error == ENOSPC)
        {
            const int taken = TakeRoomOfHoles(into, size);
            return taken < 0 ? ENOSPC : taken;
        }
        if (error != EOPNOTSUPP && error != EINVAL)
            return error;
    }
    if (size == 0)
        return 0;
    int error = ::fallocate(into, FALLOC_FL_KEEP_SIZE, 0, size) == 0 ? 0 : errno;
    // Some FUSE file systems take only a fallocate that may grow the file (to the new size,
    // which the copy writes next, or which PutBack takes back).
    if ((error == EOPNOTSUPP || error == ENOSYS) && how == HowWritten::Unknown)
        error = ::fallocate(into, 0, 0, size) == 0 ? 0 : errno;
    if (error == EOPNOTSUPP || error == ENOSYS)
        return how == HowWritten::InPlace ? TakeRoomByRewriting(into, common) : NoRoomKnownError;
    if (error != 0)
        return error;
    struct stat taken = {};
    if (how == HowWritten::Unknown &&
        (::fstat(into, &taken) != 0 || static_cast<off_t>(taken.st_blocks) * 512 < size))
        return NoRoomKnownError;
    return 0;
}

// Writes a whole staged copy over a file's own bytes. Everything that can run out (room on
// the disk, the size a process may write) runs out before the first old byte changes:
// - where the file system shares blocks (btrfs, XFS), the file takes the staged copy's
//   blocks in one step (CloneOverOwnBytes), which needs no room;
// - else, where the file system writes a file's blocks in place (ext2/3/4, XFS, tmpfs, FAT,
//   exFAT), or may (FUSE, overlay, network file systems, whose own one answers), room for
//   the new size is taken first (TakeRoom) and the part beyond the old end is written next;
//   when either fails the file is put back as it was (size and bytes, its times where this
//   process may set them). The old bytes are overwritten last;
// - where the file system writes changes to new blocks and cannot clone (btrfs between
//   files it cannot share, ZFS), or takes no room for the file, the room cannot be known to
//   be there, and the copy is refused (NoRoomKnownError) before anything changes.
// overwritten tells whether the file was changed for good (its old bytes began to change, or
// it could not be put back).
int WriteOverOwnBytes(int staged, int into, int folder, const std::string& name, const struct stat& before,
                      off_t size, bool& overwritten)
{
    overwritten = false;
    const int cloned = CloneOverOwnBytes(staged, into, folder, name, before, size, overwritten);
    if (cloned >= 0)
        return cloned;
    const HowWritten how = HowWrittenOf(into);
    if (how == HowWritten::CopyOnWrite)
        return NoRoomKnownError;
    const off_t common = std::min<off_t>(size, before.st_size);
    int error = TakeRoom(into, how, common, size);
    if (error == 0 && size > before.st_size)
        error = CopyRange(staged, into, before.st_size, size);
    if (error != 0)
    {
        const int putBack = PutBack(into, before);
        overwritten = putBack != 0;
        return error;
    }
    overwritten = true;
    error = CopyRange(staged, into, 0, common);
    if (error == 0 && size < before.st_size && ::ftruncate(into, size) != 0)
        error = errno;
    if (error == 0 && ::fsync(into) != 0)
        error = errno;
    return error;
}

// Whether an entry of the folder is a copy kept beside the file of the name by an earlier
// copy into it that did not end (its stem, then the random part), and not the file skipped.
bool IsKeptCopyOf(int folder, const std::string& stem, const std::string& entry, const struct stat& skipped)
{
    struct stat st = {};
    return entry.compare(0, stem.size(), stem) == 0 && IsRandomPart(entry, stem.size()) &&
           ::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !SameFile(st, skipped);
}

// Writes the source's bytes into a target that has other names (hard links), as cp does, so
// that every name has them: first whole into a private temporary file beside it (a copy that
// a stop ends, or whose source fails, leaves the target as it was), then over the target's
// own bytes (WriteOverOwnBytes: a copy that finds no room leaves the target as it was); the
// target keeps its identity, mode, owner, ACL and attributes. While the target's bytes
// change, the whole copy stays beside it as ".NAME.kx-copy~XXXXXX": a copy killed then, or
// failing half-way over the old bytes, leaves it there, and it goes only once a copy into
// the target has written it whole (a copy from that kept file itself leaves it to the user).
int CopyIntoFileWithOtherNames(int source, const std::string& target, const BlockWritten& written)
{
    if (const int error = CheckReplaceable(target))
        return error;
    Descriptor folder(OpenFolder(FolderOf(target)));
    if (!folder.IsOpen())
        return errno;
    const std::string name = NameOf(target);
    // Read too where it may be: a file system without fallocate takes the room by rewriting
    // the file's bytes.
    constexpr int IntoFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Descriptor into(::openat(folder.Get(), name.c_str(), O_RDWR | IntoFlags));
    if (!into.IsOpen() && errno == EACCES)
        into.Reset(::openat(folder.Get(), name.c_str(), O_WRONLY | IntoFlags));
    struct stat there = {};
    struct stat from = {};
    if (!into.IsOpen() || ::fstat(into.Get(), &there) != 0 || ::fstat(source, &from) != 0)
        return errno;
    if (!S_ISREG(there.st_mode))
        return NotRegularFileError;
    std::string temp;
    Descriptor staged(MakeTemporaryIn(folder.Get(), name, temp));
    if (!staged.IsOpen())
        return errno;
    TemporaryName copy(folder.Get(), temp);
    int error = CopyContents(source, staged.Get(), written);
    struct stat copied = {};
    if (error == 0 && (::fstat(staged.Get(), &copied) != 0 || ::fsync(staged.Get()) != 0))
        error = errno;
    // Kept under a name no cleaning of stale temporary files takes (the staged file's lock
    // goes with it), and on the disk before the target changes.
    const std::string keptStem = TemporaryStemOf(name, KeptCopyMark);
    if (error == 0)
        error = copy.Rename(keptStem);
    if (error == 0)
        error = SyncFolder(folder.Get());
    if (error != 0)
        return error;
    bool overwritten = false;
    error = WriteOverOwnBytes(staged.Get(), into.Get(), folder.Get(), name, there, copied.st_size, overwritten);
    if (error == 0)
        error = into.Close();
    if (error != 0)
    {
        if (overwritten)
            copy.Keep();
        return error;
    }
    // Whole now: this copy's staged file goes, and those of copies that did not end before
    // (where the stem names this file alone, not a name cut short that others share).
    if (keptStem == TemporaryPrefix + name + KeptCopyMark)
        RemoveStaleIn(folder.Get(), static_cast<uid_t>(-1),
                      [&](const std::string& entry)
                      { return entry != copy.Name() && IsKeptCopyOf(folder.Get(), keptStem, entry, from); });
    return 0;
}

// Puts a copy in the target's place, as every replacement: what the replaced file carried
// stays.
int CopyOver(int source, mode_t mode, const std::string& to, const BlockWritten& written)
{
    FileReplacement target;
    int error = target.Open(to, mode);
    if (error == 0)
        error = CopyBlocks(
            source, [&target](const char* data, size_t size) { return target.Write(data, size); }, written);
    return error == 0 ? target.Commit() : error;
}

// A copy of a regular file; over a target with other names, into it (throughOtherNames) or in
// its place.
int CopyRegularFile(const std::string& from, const std::string& to, bool failIfExists,
                    const BlockWritten& written, bool throughOtherNames)
{
    int error = 0;
    Descriptor source(OpenRegularFile(from, error));
    if (!source.IsOpen())
        return error;
    struct stat st
    {
    };
    if (::fstat(source.Get(), &st) != 0)
        return errno;
    const mode_t mode = st.st_mode & 07777;
    if (failIfExists)
    {
        if (Exists(to))
            return EEXIST;
        return WriteThroughTemp(to, mode, false, [&](int target) { return CopyContents(source.Get(), target, written); });
    }
    std::string resolved;
    struct stat there = {};
    if (throughOtherNames && ResolveLinks(to, resolved) == 0 && ::lstat(resolved.c_str(), &there) == 0 &&
        S_ISREG(there.st_mode) && there.st_nlink > 1)
        return CopyIntoFileWithOtherNames(source.Get(), resolved, written);
    return CopyOver(source.Get(), mode, to, written);
}
} // namespace

int CopyFile(const std::string& from, const std::string& to, bool failIfExists, const BlockWritten& written)
{
    return CopyRegularFile(from, to, failIfExists, written, true);
}

int CopyToNewPrivateProgram(const std::string& from, const std::string& to)
{
    int error = 0;
    Descriptor source(OpenRegularFile(from, error, nullptr, O_NOFOLLOW));
    if (!source.IsOpen())
        return error;
    Descriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateProgramMode));
    if (!target.IsOpen())
        return errno;
    error = CopyContents(source.Get(), target.Get());
    // The mask of the process may have taken bits away.
    if (error == 0)
        error = SetMode(target.Get(), PrivateProgramMode);
    if (error != 0)
        ::unlink(to.c_str());
    return error;
}
int MoveReplacing(const std::string& from, const std::string& to)
{
    const int renamed = Rename(from, to);
    if (renamed != EXDEV)
        return renamed;
    // As the rename would: the target's name gets the file, its other names keep theirs.
    if (const int copied = CopyRegularFile(from, to, false, BlockWritten(), false))
        return copied;
    RemoveFile(from);
    return 0;
}
} // namespace FileSystem
