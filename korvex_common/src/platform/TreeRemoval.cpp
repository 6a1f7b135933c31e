#include "platform/TreeRemoval.h"
#include "platform/FileSystemDetail.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FileSystem
{
using namespace detail;

namespace
{
// Folders deep that a removal holds open at once (one descriptor each); a deeper tree is
// refused there rather than walked by path.
constexpr int MaxRemovalDepth = 256;

// Removes everything in the folder open at fd, which lies on the device: each entry by its
// name in that folder, a folder entered only through a descriptor opened without following
// a link, so a folder swapped for a link meanwhile is removed as the link and nothing it
// leads to is touched. Another file system mounted inside is not entered. 0 or the first
// error; the rest is removed anyway.
int RemoveContentsAt(int fd, dev_t device, int depth)
{
    std::vector<std::string> names;
    {
        const int listing = ::dup(fd);
        if (listing < 0)
            return errno;
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
        if (!dir)
        {
            const int error = errno;
            ::close(listing);
            return error;
        }
        // The names are read whole first: what a removal does to the folder does not move
        // the listing's place.
        while (const dirent* entry = ::readdir(dir.get()))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
    }
    int first = 0;
    const auto note = [&first](int error)
    {
        if (error != 0 && error != ENOENT && first == 0)
            first = error;
    };
    for (const std::string& name : names)
    {
        struct stat st
        {
        };
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            note(errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
        {
            note(::unlinkat(fd, name.c_str(), 0) == 0 ? 0 : errno);
            continue;
        }
        if (st.st_dev != device)
        {
            note(EXDEV);
            continue;
        }
        if (depth >= MaxRemovalDepth)
        {
            note(ELOOP);
            continue;
        }
        Descriptor child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.IsOpen())
        {
            // A link or a file in the folder's place meanwhile goes as itself.
            note(errno == ELOOP || errno == ENOTDIR ? (::unlinkat(fd, name.c_str(), 0) == 0 ? 0 : errno) : errno);
            continue;
        }
        struct stat opened
        {
        };
        if (::fstat(child.Get(), &opened) != 0 || opened.st_dev != device)
        {
            note(EXDEV);
            continue;
        }
        note(RemoveContentsAt(child.Get(), device, depth + 1));
        child.Close();
        note(::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno);
    }
    return first;
}
} // namespace

int RemoveTree(const std::string& path)
{
    std::string place = path;
    while (place.size() > 1 && place.back() == '/')
        place.pop_back();
    const size_t separator = place.rfind('/');
    const std::string parentPath =
        separator == std::string::npos ? std::string(".") : separator == 0 ? std::string("/") : place.substr(0, separator);
    const std::string name = separator == std::string::npos ? place : place.substr(separator + 1);
    if (name.empty() || name == "." || name == "..")
        return EINVAL;
    Descriptor parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.IsOpen())
        return errno;
    struct stat st
    {
    };
    if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent.Get(), name.c_str(), 0) == 0 ? 0 : errno;
    // Depth first, links as links, never into another file system, each step relative to a
    // folder already open.
    Descriptor folder(::openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.IsOpen())
    {
        if (errno == ELOOP || errno == ENOTDIR)
            return ::unlinkat(parent.Get(), name.c_str(), 0) == 0 ? 0 : errno;
        return errno;
    }
    struct stat opened
    {
    };
    if (::fstat(folder.Get(), &opened) != 0)
        return errno;
    const int error = RemoveContentsAt(folder.Get(), opened.st_dev, 1);
    folder.Close();
    if (::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0)
        return error != 0 ? error : errno;
    return error;
}
} // namespace FileSystem
