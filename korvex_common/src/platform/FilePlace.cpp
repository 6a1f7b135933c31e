#include "platform/FilePlace.h"
#include "platform/FileSystemDetail.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FileSystem
{
using namespace detail;

namespace
{
// Links followed to the file a write replaces, as the system follows them in an open.
constexpr int MaxLinkHops = 40;
} // namespace

int ResolveLinks(const std::string& path, std::string& target)
{
    target = path;
    for (int hop = 0; hop <= MaxLinkHops; ++hop)
    {
        struct stat st
        {
        };
        if (::lstat(target.c_str(), &st) != 0)
            return errno == ENOENT ? 0 : errno; // a new file where the last link leads
        if (!S_ISLNK(st.st_mode))
            return 0;
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length < 0)
            return errno;
        if (static_cast<size_t>(length) >= link.size())
            return ENAMETOOLONG; // changed meanwhile
        link.resize(static_cast<size_t>(length));
        const std::string folder = FolderOf(target);
        target = !link.empty() && link[0] == '/' ? link : (folder == "/" ? "" : folder) + "/" + link;
    }
    return ELOOP;
}

namespace
{
// Adds the parts of a path to those left to walk, the next one last; a path that ends in a
// separator names a folder (its last part ".").
void PushParts(const std::string& path, std::vector<std::string>& left)
{
    std::vector<std::string> parts;
    for (size_t start = 0; start < path.size();)
    {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (!path.empty() && path.back() == '/')
        parts.push_back(".");
    left.insert(left.end(), parts.rbegin(), parts.rend());
}

// Whose links a write of this process may follow: its user's, and the administrator's.
bool MayFollowLinkOf(uid_t owner)
{
    return owner == ::geteuid() || owner == 0;
}
} // namespace

FilePlace::~FilePlace()
{
    Close();
}

void FilePlace::Close()
{
    if (m_folder >= 0)
        ::close(m_folder);
    m_folder = -1;
    m_name.clear();
    m_linkOwner = 0;
}

int FilePlace::Open(const std::string& path)
{
    Close();
    if (path.empty())
        return ENOENT;
    return Walk(AT_FDCWD, path);
}

int FilePlace::Open(int folder, const std::string& path)
{
    Close();
    if (path.empty())
        return ENOENT;
    if (folder < 0)
        return EBADF;
    return Walk(folder, path);
}

// Walks the path from the folder given (AT_FDCWD: the current folder), from the root for an
// absolute one.
int FilePlace::Walk(int start, const std::string& path)
{
    constexpr int WalkFlags = O_PATH | O_CLOEXEC;
    Descriptor at(path[0] == '/' ? ::open("/", WalkFlags | O_DIRECTORY) : ::openat(start, ".", WalkFlags | O_DIRECTORY));
    if (!at.IsOpen())
        return errno;
    std::vector<std::string> left;
    PushParts(path, left);
    for (int hops = 0; !left.empty();)
    {
        const std::string part = std::move(left.back());
        left.pop_back();
        const bool last = left.empty();
        if (part == "." || part == "..")
        {
            if (last)
                return EISDIR;
            if (part == "..")
            {
                const int up = ::openat(at.Get(), "..", WalkFlags | O_DIRECTORY);
                if (up < 0)
                    return errno;
                at.Reset(up);
            }
            continue;
        }
        Descriptor entry(::openat(at.Get(), part.c_str(), WalkFlags | O_NOFOLLOW));
        struct stat st = {};
        if (!entry.IsOpen() && !(last && errno == ENOENT))
            return errno;
        if (entry.IsOpen() && ::fstat(entry.Get(), &st) != 0)
            return errno;
        if (entry.IsOpen() && S_ISLNK(st.st_mode))
        {
            if (!MayFollowLinkOf(st.st_uid))
            {
                m_linkOwner = st.st_uid;
                return ForeignLinkError;
            }
            if (++hops > MaxLinkHops)
                return ELOOP;
            std::string text(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(entry.Get(), "", &text[0], text.size());
            if (length < 0)
                return errno;
            if (length == 0 || static_cast<size_t>(length) >= text.size())
                return length == 0 ? ENOENT : ENAMETOOLONG;
            text.resize(static_cast<size_t>(length));
            if (text[0] == '/')
            {
                const int root = ::open("/", WalkFlags | O_DIRECTORY);
                if (root < 0)
                    return errno;
                at.Reset(root);
            }
            PushParts(text, left);
            continue;
        }
        if (!last)
        {
            if (!S_ISDIR(st.st_mode))
                return ENOTDIR;
            at.Reset(entry.Release());
            continue;
        }
        // Held for reading where it may be, so that a write can flush it; else as a place.
        const int readable = ::openat(at.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        m_folder = readable >= 0 ? readable : at.Release();
        m_name = part;
        return 0;
    }
    return EISDIR;
}

int FilePlace::GetVersion(FileVersion& version) const
{
    version = FileVersion();
    struct stat st = {};
    if (::fstatat(m_folder, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    version = VersionOf(st);
    return 0;
}

int FilePlace::ReadWhole(std::string& bytes) const
{
    // The entry in the folder held, whatever the folder's path names now.
    const std::string entry = "/proc/self/fd/" + std::to_string(m_folder) + "/" + m_name;
    int error = 0;
    Status status;
    Descriptor fd(OpenRegularFile(entry, error, &status, O_NOFOLLOW));
    if (!fd.IsOpen())
        return error;
    return ReadToEnd(fd.Get(), status.size, bytes);
}

int FilePlace::CheckReplaceable() const
{
    struct stat st = {};
    if (::fstatat(m_folder, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    return S_ISLNK(st.st_mode) ? ELOOP : CheckReplaceableAt(m_folder, m_name.c_str(), st);
}
} // namespace FileSystem
