#pragma once
// Helpers the file layer's sources share: descriptors and folders held open, the names of
// temporary files beside a target and their moves, the kind of file system a file is on.
// Private to those sources; nothing outside the file layer includes it.

#include "platform/FileSystem.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace FileSystem
{
namespace detail
{
// Size of one read or write step when copying.
constexpr size_t CopyChunkBytes = 64 * 1024;
// Mode of new files and folders; the process umask narrows it as usual.
constexpr mode_t DefaultFileMode = 0666;
constexpr mode_t PrivateFileMode = 0600;
// A temporary file beside a target "name" is ".name.kx~XXXXXX": hidden, and marked as the
// library's, so that no file of the user's is ever taken for one.
constexpr const char* TemporaryPrefix = ".";
constexpr const char* TemporaryMark = ".kx~";
// The random part of a temporary file's name ("XXXXXX") and the characters it is made of.
constexpr size_t TemporarySuffixLength = 6;
constexpr const char* TemporaryAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// New random names tried for a temporary file before the write gives up.
constexpr int TemporaryNameAttempts = 100;
// The longest name of one entry of a folder.
constexpr size_t MaxNameBytes = NAME_MAX;
// Lock files belong to their user alone: anyone who may open one may lock it, and hold it.
constexpr mode_t LockFileMode = 0600;

class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    // Hands the descriptor over to the caller.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    int Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }
    // Holds another descriptor instead, the one held so far closed.
    void Reset(int fd)
    {
        Close();
        m_fd = fd;
    }

private:
    int m_fd;
};

struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The kind of file system a descriptor's file is on.
bool IsOnPseudoFileSystem(int fd);
unsigned long FileSystemTypeOf(int fd);
// How the file system a descriptor's file is on writes over a file's bytes: in place (known
// kinds), to new blocks (known kinds, and one that cannot be told), or unknown (FUSE, overlay
// and network file systems, which pass the work on to one underneath).
enum class HowWritten
{
    InPlace,
    CopyOnWrite,
    Unknown,
};
HowWritten HowWrittenOf(int fd);
bool IsOnFuse(int fd);
int SetMode(int fd, mode_t mode);

int ErrorOr(int fallback);
void FillStatus(const struct stat& st, Status& status);
FileVersion VersionOf(const struct stat& st);
int WriteAll(int fd, const char* data, size_t size);

// Paths and the names of temporary files beside a target.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);
std::string TemporaryStemOf(const std::string& name, const char* mark);
bool IsRandomPart(const std::string& name, size_t at);
std::string RandomPart();

// Steps in a folder held open.
int OpenFolder(const std::string& path);
int SyncFolder(int folder);
int OpenWithoutFollowing(int folder, const char* name);
bool SameFile(const struct stat& a, const struct stat& b);
bool StillNamed(int folder, const char* name, int fd);
int LockFileAtName(int folder, const std::string& name, const std::function<int(int)>& lock, int& error);
bool IsAtPath(int fd, const std::string& path);
void RemoveIfStale(int folder, const char* name, uid_t otherOwner);
int MakeTemporaryIn(int folder, const std::string& name, std::string& temp);
int MoveIn(int folder, const std::string& temp, const std::string& name, bool replace);
int CheckReplaceableAt(int folder, const char* name, const struct stat& st);
int ReadToEnd(int fd, int64_t sizeHint, std::string& bytes);

template <typename Matches>
void RemoveStaleIn(int folder, uid_t otherOwner, Matches matches)
{
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
    if (!dir)
    {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(dir.get()))
        if (matches(std::string(entry->d_name)))
            RemoveIfStale(folder, entry->d_name, otherOwner);
}

// Fills a private temporary file beside the target (O_EXCL, mode 0600), gives it its final
// mode and moves it over the target, so the target is either whole or untouched. A
// replacement writes the file a link leads to, in that file's own folder. (A replacement
// that keeps what the replaced file carried is a FileReplacement.)
template <typename Fill>
int WriteThroughTemp(const std::string& path, mode_t mode, bool replace, Fill fill)
{
    std::string target = path;
    if (replace)
    {
        if (const int error = ResolveLinks(path, target))
            return error;
        if (const int error = CheckReplaceable(target))
            return error;
    }
    Descriptor folder(OpenFolder(FolderOf(target)));
    if (!folder.IsOpen())
        return errno;
    const std::string name = NameOf(target);
    std::string temp;
    Descriptor file(MakeTemporaryIn(folder.Get(), name, temp));
    if (!file.IsOpen())
        return errno;
    int error = 0;
    try
    {
        error = fill(file.Get());
    }
    catch (...)
    {
        // A fill that gave up (its caller stopped it) leaves no half file behind.
        ::unlinkat(folder.Get(), temp.c_str(), 0);
        throw;
    }
    if (error == 0)
        error = SetMode(file.Get(), mode);
    if (error == 0 && ::fsync(file.Get()) != 0)
        error = errno;
    // Still locked while it moves: no cleaner takes it on the way.
    if (error == 0)
        error = MoveIn(folder.Get(), temp, name, replace);
    if (error != 0)
    {
        ::unlinkat(folder.Get(), temp.c_str(), 0);
        return error;
    }
    if (const int closed = file.Close())
        return closed;
    return SyncFolder(folder.Get());
}
} // namespace detail
} // namespace FileSystem
