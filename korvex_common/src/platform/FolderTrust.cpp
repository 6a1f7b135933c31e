#include "platform/FolderTrust.h"

#include "platform/UserFolders.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace FolderTrust
{
namespace
{
// Links one walk follows before it gives up, as the kernel does.
constexpr int MaxLinks = 40;
// What the add-on gives the folders it makes, whatever the process's umask.
constexpr mode_t SharedFolderMode = 01777;
constexpr mode_t PrivateFolderMode = 0700;
// The type a FUSE file system gives in statfs.
constexpr long FuseMagic = 0x65735546;
// Every step is opened as itself (a link as the link), for its place only: a folder the user
// may search but not list (a home of mode 0711) is walked through as well.
constexpr int StepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

bool IsTrustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

std::string OwnerText(uid_t owner)
{
    return "it belongs to user " + std::to_string(owner);
}

// An access list beyond the mode bits: its mask is what the group bits show.
bool HasAccessList(int fd)
{
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::getxattr(proc.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// Whether the file is on a FUSE file system that lets other users in and checks no permission
// (allow_other without default_permissions): there its modes show nothing the kernel keeps, and
// every user may write whatever they show.
bool OnFuseThatChecksNothing(int fd, const struct stat& st)
{
    struct statfs info = {};
    if (::fstatfs(fd, &info) != 0 || info.f_type != FuseMagic)
        return false;
    const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line))
    {
        // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS] - TYPE SOURCE SUPER-OPTIONS"
        std::istringstream fields(line);
        std::string id, parent, numbers;
        fields >> id >> parent >> numbers;
        const size_t dash = line.find(" - ");
        if (numbers != device || dash == std::string::npos)
            continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type, source, options;
        rest >> type >> source >> options;
        const std::string listed = "," + options + ",";
        return listed.find(",allow_other,") != std::string::npos &&
               listed.find(",default_permissions,") == std::string::npos;
    }
    return false;
}

std::string WhyOthersMayWrite(int fd, const struct stat& st)
{
    if (OnFuseThatChecksNothing(fd, st))
        return "every user may write it (it is on a FUSE file system that checks no permissions)";
    if ((st.st_mode & S_IWOTH) != 0)
        return "every user may write it";
    if ((st.st_mode & S_IWGRP) == 0)
        return std::string();
    if (HasAccessList(fd))
        return "its access list lets others write it";
    if (!UserFolders::IsPrivateGroup(st.st_gid))
        return "its group " + std::to_string(st.st_gid) + " may write it";
    return std::string();
}

std::vector<std::string> Names(const std::string& path)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= path.size())
    {
        const size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
            names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Gives the folder held by a path-only descriptor its mode.
int SetMode(int fd, mode_t mode)
{
    const int folder = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return errno;
    const int error = ::fchmod(folder, mode) == 0 ? 0 : errno;
    ::close(folder);
    return error;
}
} // namespace

std::string WhyOthersMayWrite(int fd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    return WhyOthersMayWrite(fd, st);
}

Folder::~Folder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Folder::Folder(Folder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)), m_error(other.m_error),
      m_whyNot(std::move(other.m_whyNot)), m_made(other.m_made)
{
}

Folder& Folder::operator=(Folder&& other) noexcept
{
    if (this != &other)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
        m_error = other.m_error;
        m_whyNot = std::move(other.m_whyNot);
        m_made = other.m_made;
    }
    return *this;
}

// One walk from "/" down: the folders stepped into so far, each held open, and the names
// still to walk (a followed link puts its target's names in front).
class Walk
{
public:
    // judgeWay false: only the end and the links on the way are judged (OpenForReading).
    explicit Walk(bool judgeWay = true) : m_judgeWay(judgeWay) {}
    ~Walk()
    {
        for (const Step& step : m_steps)
            ::close(step.fd);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    void Refuse(int error, const std::string& where, const std::string& why) { Fail(error, where, why); }

    bool Start()
    {
        const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st = {};
        if (fd < 0 || ::fstat(fd, &st) != 0)
            return Fail(errno, "/", std::strerror(errno));
        m_steps.push_back(Step{fd, st, std::string()});
        return true;
    }

    // Walks the path's names from where the walk stands (from "/" for an absolute path).
    bool Follow(const std::string& path)
    {
        if (!path.empty() && path[0] == '/')
            BackToRoot();
        for (const std::string& name : Names(path))
            m_todo.push_back(name);
        return Drain();
    }

    // Makes the folder name in the one the walk stands in when it is missing, with the mode
    // given; then steps into it by the rule. A folder of the user's own found or made there
    // is mended: shared, one open to others gets the sticky bit; private, it loses any group
    // and other permission.
    bool MakeAndFollow(const std::string& name, bool shared, bool privateEnd)
    {
        if (name == "." || name == "..")
            return Fail(EINVAL, Here(name), "no folder name");
        const Step& parent = m_steps.back();
        const int existing = ::openat(parent.fd, name.c_str(), StepFlags);
        if (existing >= 0)
            ::close(existing);
        else if (errno != ENOENT)
            return Fail(errno, Here(name), std::strerror(errno));
        else if (!Make(name, shared ? SharedFolderMode : PrivateFolderMode, privateEnd))
            return false;
        m_todo.push_back(name);
        if (!Drain())
            return false;
        return Mend(shared, privateEnd && !shared);
    }

    Folder Finish(End end)
    {
        Folder folder;
        folder.m_made = m_madeLast;
        if (m_error != 0)
        {
            folder.m_error = m_error;
            folder.m_whyNot = m_whyNot;
            return folder;
        }
        const Step& last = m_steps.back();
        std::string why;
        if (end == End::Own ? last.st.st_uid != ::geteuid() : !IsTrustedOwner(last.st.st_uid))
            why = OwnerText(last.st.st_uid);
        else if (end != End::Shared || (last.st.st_mode & S_ISVTX) == 0)
            why = WhyOthersMayWrite(last.fd, last.st);
        if (!why.empty())
        {
            folder.m_error = RefusedError;
            folder.m_whyNot = Path() + ": " + why;
            return folder;
        }
        folder.m_path = Path();
        folder.m_fd = last.fd;
        m_steps.pop_back();
        return folder;
    }

private:
    struct Step
    {
        int fd;
        struct stat st;
        std::string name; // empty for "/"
    };

    bool Fail(int error, const std::string& where, const std::string& why)
    {
        m_error = error;
        m_whyNot = where + ": " + why;
        return false;
    }

    std::string Path() const
    {
        std::string path;
        for (size_t i = 1; i < m_steps.size(); ++i)
            path += "/" + m_steps[i].name;
        return path.empty() ? std::string("/") : path;
    }

    std::string Here(const std::string& name) const
    {
        const std::string path = Path();
        return path == "/" ? path + name : path + "/" + name;
    }

    void BackToRoot()
    {
        while (m_steps.size() > 1)
        {
            ::close(m_steps.back().fd);
            m_steps.pop_back();
        }
    }

    bool Drain()
    {
        while (!m_todo.empty())
        {
            const std::string name = std::move(m_todo.front());
            m_todo.pop_front();
            if (name == ".")
                continue;
            if (name == "..")
            {
                if (m_steps.size() > 1)
                {
                    ::close(m_steps.back().fd);
                    m_steps.pop_back();
                }
                continue;
            }
            if (!StepInto(name))
                return false;
        }
        return true;
    }

    // Why someone else could put another entry in place of one of the owner given in the
    // folder the walk stands in; empty when nobody can.
    std::string WhyReplaceable(uid_t entryOwner) const
    {
        if (!m_judgeWay)
            return std::string();
        const Step& parent = m_steps.back();
        const std::string where = "it is in " + Path() + ", where ";
        if (!IsTrustedOwner(parent.st.st_uid))
            return where + OwnerText(parent.st.st_uid);
        const std::string why = WhyOthersMayWrite(parent.fd, parent.st);
        if (why.empty())
            return std::string();
        if ((parent.st.st_mode & S_ISVTX) == 0)
            return where + why;
        // Sticky: only an entry's owner (and the folder's) may rename or remove it.
        return IsTrustedOwner(entryOwner) ? std::string() : OwnerText(entryOwner);
    }

    bool StepInto(const std::string& name)
    {
        const int fd = ::openat(m_steps.back().fd, name.c_str(), StepFlags);
        if (fd < 0)
            return Fail(errno, Here(name), std::strerror(errno));
        struct stat st = {};
        if (::fstat(fd, &st) != 0)
        {
            const int error = errno;
            ::close(fd);
            return Fail(error, Here(name), std::strerror(error));
        }
        const std::string replaceable = WhyReplaceable(st.st_uid);
        if (!replaceable.empty())
        {
            ::close(fd);
            return Fail(RefusedError, Here(name), replaceable);
        }
        if (S_ISDIR(st.st_mode))
        {
            m_steps.push_back(Step{fd, st, name});
            return true;
        }
        if (!S_ISLNK(st.st_mode))
        {
            ::close(fd);
            return Fail(ENOTDIR, Here(name), std::strerror(ENOTDIR));
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(fd, "", &target[0], target.size());
        ::close(fd);
        if (!IsTrustedOwner(st.st_uid))
            return Fail(RefusedError, Here(name), "a link of user " + std::to_string(st.st_uid));
        if (++m_links > MaxLinks)
            return Fail(ELOOP, Here(name), std::strerror(ELOOP));
        if (length <= 0 || static_cast<size_t>(length) >= target.size())
            return Fail(length < 0 ? errno : ENOENT, Here(name), "a link that cannot be read");
        target.resize(static_cast<size_t>(length));
        if (target[0] == '/')
            BackToRoot();
        const std::vector<std::string> names = Names(target);
        m_todo.insert(m_todo.begin(), names.begin(), names.end());
        return true;
    }

    bool Make(const std::string& name, mode_t mode, bool last)
    {
        const std::string replaceable = WhyReplaceable(::geteuid());
        if (!replaceable.empty())
            return Fail(RefusedError, Here(name), "not made: " + replaceable);
        const int parent = m_steps.back().fd;
        if (::mkdirat(parent, name.c_str(), mode) != 0)
            return errno == EEXIST ||
                   Fail(errno, Here(name), std::strerror(errno)); // made meanwhile: judged as found
        m_madeLast = last;
        // The umask narrowed it: it gets the mode given, through a descriptor of what was made.
        const int made = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made < 0)
            return Fail(errno, Here(name), std::strerror(errno));
        struct stat st = {};
        const bool own = ::fstat(made, &st) == 0 && st.st_uid == ::geteuid();
        const int error = own && ::fchmod(made, mode) != 0 ? errno : 0;
        ::close(made);
        return error == 0 || Fail(error, Here(name), std::strerror(error));
    }

    bool Mend(bool shared, bool privateEnd)
    {
        Step& step = m_steps.back();
        if (step.st.st_uid != ::geteuid())
            return true;
        mode_t mode = step.st.st_mode & 07777;
        const bool open = !WhyOthersMayWrite(step.fd, step.st).empty();
        if (shared && (mode & S_ISVTX) == 0 && open)
            mode |= S_ISVTX;
        else if (!shared && open)
            mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
        if (privateEnd)
            mode &= ~static_cast<mode_t>(077);
        if (mode == (step.st.st_mode & 07777))
            return true;
        if (const int error = SetMode(step.fd, mode))
            return Fail(error, Path(), std::strerror(error));
        if (::fstat(step.fd, &step.st) != 0)
            return Fail(errno, Path(), std::strerror(errno));
        return true;
    }

    const bool m_judgeWay;
    std::vector<Step> m_steps;
    std::deque<std::string> m_todo;
    int m_links = 0;
    int m_error = 0;
    std::string m_whyNot;
    bool m_madeLast = false;
};

Folder Open(const std::string& path, End end)
{
    Walk walk;
    if (path.empty() || path[0] != '/')
        walk.Refuse(EINVAL, path, "not an absolute path");
    else if (walk.Start())
        walk.Follow(path);
    return walk.Finish(end);
}

std::string WhyNot(const std::string& path, End end)
{
    const Folder folder = Open(path, end);
    return folder.IsOpen() ? std::string() : folder.WhyNot();
}

Folder OpenForReading(const std::string& path)
{
    Walk walk(false);
    if (path.empty() || path[0] != '/')
        walk.Refuse(EINVAL, path, "not an absolute path");
    else if (walk.Start())
        walk.Follow(path);
    return walk.Finish(End::OwnOrAdministrator);
}

Folder OpenOrMake(const std::string& path, const Making& making)
{
    Walk walk;
    std::string below = making.below;
    while (below.size() > 1 && below.back() == '/')
        below.pop_back();
    const bool inside = !below.empty() && below[0] == '/' && path.size() > below.size() &&
                        path.compare(0, below.size(), below) == 0 &&
                        (below == "/" || path[below.size()] == '/');
    if (!inside)
        walk.Refuse(EINVAL, path, "not a folder below " + making.below);
    if (!inside || !walk.Start() || !walk.Follow(below))
        return walk.Finish(End::Own);
    const std::vector<std::string> names = Names(path.substr(below.size()));
    for (size_t level = 0; level < names.size(); ++level)
        if (!walk.MakeAndFollow(names[level], level < making.sharedLevels, level + 1 == names.size()))
            break;
    return walk.Finish(names.size() <= making.sharedLevels ? End::Shared : End::Own);
}

std::string WhyMoreOpenThan(const std::string& place, const std::string& name)
{
    const int served = ::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (served < 0)
        return place + ": " + std::strerror(errno);
    int fd = -1;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        errno = EINVAL;
    else
        fd = ::openat(served, name.c_str(), StepFlags);
    struct stat st = {}, placeSt = {};
    std::string why;
    if (fd < 0 || ::fstat(fd, &st) != 0 || ::fstat(served, &placeSt) != 0)
        why = std::strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        why = "it is no folder";
    else if (!IsTrustedOwner(st.st_uid))
        why = OwnerText(st.st_uid);
    else
        why = WhyOthersMayWrite(fd, st);
    if (!why.empty() && fd >= 0 && S_ISDIR(st.st_mode) && IsTrustedOwner(st.st_uid) && !HasAccessList(fd))
    {
        // Whom the folder it serves lets put another in its place anyway.
        const bool lends = (placeSt.st_mode & S_ISVTX) == 0 && !HasAccessList(served);
        const bool othersLent = lends && (placeSt.st_mode & S_IWOTH) != 0;
        const bool groupLent =
            othersLent || (lends && (placeSt.st_mode & S_IWGRP) != 0 && placeSt.st_gid == st.st_gid);
        const bool groupWrites = (st.st_mode & S_IWGRP) != 0 && !UserFolders::IsPrivateGroup(st.st_gid);
        if (((st.st_mode & S_IWOTH) == 0 || othersLent) && (!groupWrites || groupLent))
            why.clear();
        else
            why += ", more than " + place + " lets";
    }
    if (fd >= 0)
        ::close(fd);
    ::close(served);
    return why;
}
} // namespace FolderTrust
