#include "platform/FolderTrust.h"

#include "platform/FileWriters.h"
#include "platform/PlatformReports.h"
#include "platform/SystemInfo.h"
#include "platform/UserFolders.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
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
// Every step is opened as itself (a link as the link), for its place only: a folder the user
// may search but not list (a home of mode 0711) is walked through as well, and the mount
// point of a file system is opened without asking that file system anything.
constexpr int StepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// What the kernel tells of a descriptor, and of the process's mounts.
constexpr const char* DescriptorInfoFolder = "/proc/self/fdinfo/";
constexpr const char* MountTable = "/proc/self/mountinfo";
constexpr const char* MountIdField = "mnt_id:";

bool IsTrustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

std::string OwnerText(uid_t owner)
{
    return "it belongs to user " + std::to_string(owner);
}

std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The whole of a small file of the kernel's; false when it cannot be read.
bool ReadKernelFile(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char block[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, block, sizeof block)) > 0)
        text.append(block, static_cast<size_t>(got));
    const int error = got < 0 ? errno : 0;
    ::close(fd);
    errno = error;
    return error == 0;
}

// What the kernel tells of the file system a step is on.
struct Mount
{
    int id = -1;
    bool fuse = false;
    bool allowOther = false;
    bool defaultPermissions = false;
    // The user who mounted it, where the kernel knows one apart from the files (user_id=).
    bool mounterKnown = false;
    uid_t mounter = 0;
};

bool HasOption(const std::string& options, const char* option)
{
    return ("," + options + ",").find("," + std::string(option) + ",") != std::string::npos;
}

// The mount of what the descriptor holds, from the descriptor's own record (nothing is asked
// of the file system itself); -1 when it cannot be read.
int MountIdOf(int fd)
{
    std::string info;
    if (!ReadKernelFile(DescriptorInfoFolder + std::to_string(fd), info))
        return -1;
    for (size_t at = 0; at < info.size(); at = info.find('\n', at) + 1)
    {
        if (info.compare(at, std::strlen(MountIdField), MountIdField) == 0)
            return std::atoi(info.c_str() + at + std::strlen(MountIdField));
        if (info.find('\n', at) == std::string::npos)
            break;
    }
    errno = ENODATA;
    return -1;
}

// The process's mounts, read when a walk first steps onto a mount it has not seen, and again
// once for a mount made since.
class Mounts
{
public:
    bool Find(int id, Mount& mount)
    {
        for (int reads = 0; reads < 2; ++reads)
        {
            if ((!m_read || reads > 0) && !Read())
                return false;
            for (const Mount& known : m_mounts)
                if (known.id == id)
                {
                    mount = known;
                    return true;
                }
        }
        errno = ENOENT;
        return false;
    }

private:
    // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS] - TYPE SOURCE SUPER-OPTIONS"; a blank in
    // a path is written "\040", so " - " only ever parts the tags from the type.
    bool Read()
    {
        std::string table;
        if (!ReadKernelFile(MountTable, table))
            return false;
        m_read = true;
        m_mounts.clear();
        for (size_t start = 0; start < table.size();)
        {
            const size_t end = std::min(table.find('\n', start), table.size());
            const std::string line = table.substr(start, end - start);
            start = end + 1;
            const size_t dash = line.find(" - ");
            if (dash == std::string::npos)
                continue;
            Mount mount;
            mount.id = std::atoi(line.c_str());
            const std::string rest = line.substr(dash + 3);
            const size_t typeEnd = rest.find(' ');
            const size_t sourceEnd = typeEnd == std::string::npos ? typeEnd : rest.find(' ', typeEnd + 1);
            const std::string type = rest.substr(0, typeEnd);
            const std::string options =
                sourceEnd == std::string::npos ? std::string() : rest.substr(sourceEnd + 1);
            mount.fuse = type == "fuse" || type == "fuseblk" || type.compare(0, 5, "fuse.") == 0;
            mount.allowOther = HasOption(options, "allow_other");
            mount.defaultPermissions = HasOption(options, "default_permissions");
            const size_t user = ("," + options).find(",user_id=");
            if (user != std::string::npos)
            {
                mount.mounterKnown = true;
                mount.mounter = static_cast<uid_t>(std::strtoul(options.c_str() + user + 8, nullptr, 10));
            }
            m_mounts.push_back(mount);
        }
        return true;
    }

    bool m_read = false;
    std::vector<Mount> m_mounts;
};

// Why a file system's own owner is not to be believed: another user mounted it, and whatever
// its daemon reports of its files, they are that user's. Empty for a mount of the user's or
// the administrator's, or one without a mounter of its own.
std::string WhyOthersMount(const Mount& mount)
{
    if (!mount.mounterKnown || IsTrustedOwner(mount.mounter))
        return std::string();
    return "it is on a file system user " + std::to_string(mount.mounter) + " mounted";
}

// The error of a step that cannot be looked at, with why: a name the user may not look at is
// another user's.
int NotLookedAt(int error, std::string& why)
{
    if (error == EACCES || error == EPERM)
    {
        why = "the user may not look at it (it is another user's)";
        return RefusedError;
    }
    why = std::strerror(error);
    return error;
}

// Says once per process that a mount is judged without its mounter: the kernel lists mounts
// from the process's root down only, so in a plain chroot (pbuilder, debootstrap) the file
// system of "/" is in no list, and without /proc nothing is. Only the administrator makes such
// a root, and a mount another user made inside it is listed; so the steps there are judged by
// the owner and mode they show, as they were before mounters were read.
void TellUnlisted(const std::string& why)
{
    // Not a once_flag: saying it may walk a folder again (the log's own), which lands here.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        PlatformReports::Report(false, "Who mounted the file system of a folder on the way to the user's folders "
                                       "cannot be told (" +
                                           why + "): such folders are judged by the owner and mode they show");
}

// Tells the mount of what fd holds (on the same one as where, or another the table gives) and
// refuses one another user mounted. A mount the kernel does not tell or list is judged by what
// its files show (TellUnlisted).
int TellMount(int fd, const Mount& where, Mounts& mounts, Mount& mount, std::string& why)
{
    const int id = MountIdOf(fd);
    if (id < 0)
    {
        TellUnlisted(std::string("the kernel tells no mount of it: ") + std::strerror(errno));
        mount = Mount();
        return 0;
    }
    if (id == where.id)
    {
        mount = where;
        return 0;
    }
    if (!mounts.Find(id, mount))
    {
        TellUnlisted("mount " + std::to_string(id) + " is not listed in " + MountTable);
        mount = Mount();
        mount.id = id;
        return 0;
    }
    why = WhyOthersMount(mount);
    return why.empty() ? 0 : RefusedError;
}

// Opens the entry name of the folder held by folderFd (on the mount folderMount) as itself and
// looks at it, unless it lies on a file system another user mounted: 0 with fd (the caller
// closes it), its status and its mount, else the error with why (fd -1).
int Look(int folderFd, const Mount& folderMount, Mounts& mounts, const std::string& name, int& fd,
         struct stat& st, Mount& mount, std::string& why)
{
    fd = ::openat(folderFd, name.c_str(), StepFlags);
    if (fd < 0)
        return NotLookedAt(errno, why);
    int error = TellMount(fd, folderMount, mounts, mount, why);
    if (error == 0 && ::fstat(fd, &st) != 0)
        error = NotLookedAt(errno, why);
    if (error != 0)
    {
        ::close(fd);
        fd = -1;
    }
    return error;
}

// An access list beyond the mode bits: its mask is what the group bits show.
bool HasAccessList(int fd)
{
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::getxattr(proc.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// Who may write what fd holds: as its mode and access list say, or every user on a FUSE file
// system that checks no permission for other users let in (its modes show what the kernel
// never enforces).
FileWriters WritersOf(int fd, const struct stat& st, const Mount& mount)
{
    if (mount.fuse && mount.allowOther && !mount.defaultPermissions)
        return FileWriters::Everyone();
    FileWriters writers = FileWriters::Of(fd, st);
    if (mount.mounterKnown)
        writers.AddUser(mount.mounter);
    return writers;
}

std::string WhyOthersMayWrite(int fd, const struct stat& st, const Mount& mount)
{
    const std::string others = WhyOthersMount(mount);
    if (!others.empty())
        return others;
    if (mount.fuse && mount.allowOther && !mount.defaultPermissions)
        return "every user may write it (it is on a FUSE file system that checks no permissions)";
    if ((st.st_mode & S_IWOTH) != 0)
        return "every user may write it";
    // Nobody else: its owner, the user, the administrator, or a private group of one of them.
    const FileWriters writers = FileWriters::Of(fd, st);
    const std::string who = writers.Beyond({st.st_uid, ::geteuid(), 0});
    if (who.empty())
        return std::string();
    return writers.ByAccessList() ? "its access list lets " + who + " write it"
                                  : "its " + who + " may write it";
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

// The user's home as the password database gives it, while the user owns it: its status.
bool LookUpHome(Mounts& mounts, struct stat& home)
{
    const std::string path = SystemInfo::HomeFolder();
    if (path.empty() || path[0] != '/')
        return false;
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Mount mount;
    std::string why;
    const bool own = TellMount(fd, Mount(), mounts, mount, why) == 0 && ::fstat(fd, &home) == 0 &&
                     S_ISDIR(home.st_mode) && home.st_uid == ::geteuid();
    ::close(fd);
    return own;
}
} // namespace

std::string WhyOthersMayWrite(int fd)
{
    Mounts mounts;
    Mount mount;
    std::string why;
    if (TellMount(fd, Mount(), mounts, mount, why) != 0)
        return why;
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    return WhyOthersMayWrite(fd, st, mount);
}

struct Entries::State
{
    int folderFd = -1;
    Mounts mounts;
    Mount folderMount;
    int folderError = 0;
    std::string folderWhy;
};

Entries::Entries(int folderFd) : m_state(new State())
{
    m_state->folderFd = folderFd;
    m_state->folderError =
        TellMount(folderFd, Mount(), m_state->mounts, m_state->folderMount, m_state->folderWhy);
}

Entries::~Entries() = default;

int Entries::LookAt(const std::string& name, struct stat& st, std::string& why)
{
    if (m_state->folderError != 0)
    {
        why = m_state->folderWhy;
        return m_state->folderError;
    }
    Mount mount;
    int fd = -1;
    const int error =
        Look(m_state->folderFd, m_state->folderMount, m_state->mounts, name, fd, st, mount, why);
    if (fd >= 0)
        ::close(fd);
    return error;
}

int LookAt(int folderFd, const std::string& name, struct stat& st, std::string& why)
{
    return Entries(folderFd).LookAt(name, st, why);
}

std::string TellModeChanged(const std::string& folder, mode_t before, mode_t after, const std::string& why)
{
    const std::string text =
        "The mode of the user's folder " + folder + " was " + Octal(before) + " and is " + Octal(after) + ": " + why;
    PlatformReports::Tell(text);
    return text;
}

Folder::~Folder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Folder::Folder(Folder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)), m_error(other.m_error),
      m_whyNot(std::move(other.m_whyNot)), m_made(other.m_made),
      m_modesChanged(std::move(other.m_modesChanged))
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
        m_modesChanged = std::move(other.m_modesChanged);
    }
    return *this;
}

// One walk from "/" down: the folders stepped into so far, each held open, and the names
// still to walk (a followed link puts its target's names in front). A step that would be
// refused above the user's home only puts the walk in doubt: reaching the home the user owns
// ends the doubt, ending the walk anywhere else refuses it.
class Walk
{
public:
    Walk() = default;
    ~Walk()
    {
        for (const Step& step : m_steps)
            ::close(step.fd);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    void Refuse(int error, const std::string& where, const std::string& why) { Fail(error, where, why); }

    // Lets steps stand in folders of root's or the user's that others may write (without the
    // sticky bit): for a walk to a folder only read, whose end must be the user's alone.
    void PassReplaceableSteps() { m_passReplaceable = true; }

    bool Start()
    {
        Step root;
        root.fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::string why;
        int error =
            root.fd < 0 ? NotLookedAt(errno, why) : TellMount(root.fd, Mount(), m_mounts, root.mount, why);
        if (error == 0 && ::fstat(root.fd, &root.st) != 0)
            error = NotLookedAt(errno, why);
        if (error != 0)
        {
            if (root.fd >= 0)
                ::close(root.fd);
            return Fail(error, "/", why);
        }
        m_steps.push_back(root);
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
        {
            std::string why;
            const int error = NotLookedAt(errno, why);
            return Fail(error, Here(name), why);
        }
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
        folder.m_modesChanged = m_modesChanged;
        if (m_error == 0 && !m_doubt.empty())
            Fail(RefusedError, std::string(), std::string());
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
            why = WhyOthersMayWrite(last.fd, last.st, last.mount);
        if (!why.empty() && IsHome(last))
            why.clear();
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
        int fd = -1;
        struct stat st = {};
        std::string name; // empty for "/"
        Mount mount;
    };

    // Fails the walk; a doubt it was in already is what it says (the first thing wrong on the
    // way).
    bool Fail(int error, const std::string& where, const std::string& why)
    {
        if (!m_doubt.empty())
        {
            m_error = RefusedError;
            m_whyNot = m_doubt;
            return false;
        }
        m_error = error;
        m_whyNot = where + ": " + why;
        return false;
    }

    // A step that would be refused: above the home the user owns only a doubt, which reaching
    // the home ends; anywhere else (in the home, or with no home of the user's) a refusal.
    bool Doubt(const std::string& where, const std::string& why)
    {
        if (!HomeKnown() || InHome())
            return Fail(RefusedError, where, why);
        if (m_doubt.empty())
            m_doubt = where + ": " + why;
        return true;
    }

    bool HomeKnown()
    {
        if (!m_homeLooked)
        {
            m_homeLooked = true;
            m_homeKnown = LookUpHome(m_mounts, m_home);
        }
        return m_homeKnown;
    }

    // Whether the step is the user's home (looked up at the first step that needs it).
    bool IsHome(const Step& step)
    {
        return S_ISDIR(step.st.st_mode) && step.st.st_uid == ::geteuid() && HomeKnown() &&
               step.st.st_dev == m_home.st_dev && step.st.st_ino == m_home.st_ino;
    }

    bool InHome()
    {
        for (const Step& step : m_steps)
            if (IsHome(step))
                return true;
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
    // folder the walk stands in; empty when nobody can (the home the user owns is the user's).
    std::string WhyReplaceable(uid_t entryOwner)
    {
        const Step& parent = m_steps.back();
        const std::string where = "it is in " + Path() + ", where ";
        std::string why;
        if (!IsTrustedOwner(parent.st.st_uid))
        {
            why = where + OwnerText(parent.st.st_uid);
        }
        else
        {
            const std::string others = WhyOthersMayWrite(parent.fd, parent.st, parent.mount);
            // Sticky: only an entry's owner (and the folder's) may rename or remove it.
            if (!others.empty() && (parent.st.st_mode & S_ISVTX) == 0)
                why = where + others;
            else if (!others.empty() && !IsTrustedOwner(entryOwner))
                why = OwnerText(entryOwner);
        }
        return why.empty() || IsHome(parent) ? std::string() : why;
    }

    bool StepInto(const std::string& name)
    {
        Step step;
        std::string why;
        if (const int error = Look(m_steps.back().fd, m_steps.back().mount, m_mounts, name, step.fd, step.st,
                                   step.mount, why))
            return Fail(error, Here(name), why);
        std::string replaceable = WhyReplaceable(step.st.st_uid);
        const Step& parent = m_steps.back();
        if (m_passReplaceable && IsTrustedOwner(parent.st.st_uid) && (parent.st.st_mode & S_ISVTX) == 0)
            replaceable.clear(); // others may write the folder; whose the entry is, is judged at the end
        if (!replaceable.empty() && !Doubt(Here(name), replaceable))
        {
            ::close(step.fd);
            return false;
        }
        if (S_ISDIR(step.st.st_mode))
        {
            step.name = name;
            m_steps.push_back(step);
            if (!m_doubt.empty() && IsHome(step))
                m_doubt.clear();
            return true;
        }
        if (!S_ISLNK(step.st.st_mode))
        {
            ::close(step.fd);
            return Fail(ENOTDIR, Here(name), std::strerror(ENOTDIR));
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(step.fd, "", &target[0], target.size());
        ::close(step.fd);
        if (!IsTrustedOwner(step.st.st_uid))
            return Fail(RefusedError, Here(name), "a link of user " + std::to_string(step.st.st_uid));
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
        // Nothing is made on a way still in doubt.
        if (!m_doubt.empty())
            return Fail(RefusedError, std::string(), std::string());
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

    // Mends a folder of the user's own the walk stands in (never the home, never on a way in
    // doubt), and says what it changed.
    bool Mend(bool shared, bool privateEnd)
    {
        Step& step = m_steps.back();
        if (step.st.st_uid != ::geteuid())
            return true;
        const mode_t before = step.st.st_mode & 07777;
        mode_t mode = before;
        const bool open = !WhyOthersMayWrite(step.fd, step.st, step.mount).empty();
        std::string why = "nobody else may replace what is in it";
        if (shared && (mode & S_ISVTX) == 0 && open)
        {
            mode |= S_ISVTX;
            why = "every user may add an entry to it, and none may take away another's";
        }
        else if (!shared && open)
            mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
        if (privateEnd && (mode & 077) != 0)
        {
            mode &= ~static_cast<mode_t>(077);
            why = "what the add-on keeps there is the user's alone";
        }
        if (mode == before || IsHome(step))
            return true;
        if (!m_doubt.empty())
            return Fail(RefusedError, std::string(), std::string());
        if (const int error = SetMode(step.fd, mode))
            return Fail(error, Path(), std::strerror(error));
        if (::fstat(step.fd, &step.st) != 0)
            return Fail(errno, Path(), std::strerror(errno));
        m_modesChanged.push_back(TellModeChanged(Path(), before, mode, why));
        return true;
    }

    std::vector<Step> m_steps;
    std::deque<std::string> m_todo;
    Mounts m_mounts;
    int m_links = 0;
    int m_error = 0;
    std::string m_whyNot;
    // The first step on the way that would be refused but for a home below it.
    std::string m_doubt;
    bool m_homeLooked = false;
    bool m_homeKnown = false;
    struct stat m_home = {};
    bool m_madeLast = false;
    bool m_passReplaceable = false;
    std::vector<std::string> m_modesChanged;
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
    return Open(path, End::OwnOrAdministrator);
}

Folder OpenOwnForReading(const std::string& path)
{
    Walk walk;
    walk.PassReplaceableSteps();
    if (path.empty() || path[0] != '/')
        walk.Refuse(EINVAL, path, "not an absolute path");
    else if (walk.Start())
        walk.Follow(path);
    return walk.Finish(End::Own);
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
    Mounts mounts;
    Mount placeMount, mount;
    int fd = -1;
    struct stat st = {}, placeSt = {};
    const auto judge = [&]() -> std::string
    {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return std::strerror(EINVAL);
        std::string refused;
        if (TellMount(served, Mount(), mounts, placeMount, refused) != 0)
            return refused;
        if (::fstat(served, &placeSt) != 0)
            return std::strerror(errno);
        if (Look(served, placeMount, mounts, name, fd, st, mount, refused) != 0)
            return refused;
        if (!S_ISDIR(st.st_mode))
            return "it is no folder";
        if (!IsTrustedOwner(st.st_uid))
            return OwnerText(st.st_uid);
        return WhyOthersMayWrite(fd, st, mount);
    };
    std::string why = judge();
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

File::~File()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

File::File(File&& other) noexcept
    : m_fd(other.m_fd), m_path(std::move(other.m_path)), m_error(other.m_error), m_whyNot(std::move(other.m_whyNot))
{
    other.m_fd = -1;
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
        m_path = std::move(other.m_path);
        m_error = other.m_error;
        m_whyNot = std::move(other.m_whyNot);
    }
    return *this;
}

File OpenFile(const std::string& path)
{
    File file;
    const auto refuse = [&file](int error, const std::string& why)
    {
        file.m_error = error;
        file.m_whyNot = why;
        return std::move(file);
    };
    std::string at = path;
    // Links followed one after the other, as the system bounds them.
    for (int links = 0; links <= MaxLinks; ++links)
    {
        const size_t separator = at.find_last_of('/');
        if (at.empty() || at[0] != '/' || separator == std::string::npos || separator + 1 == at.size())
            return refuse(EINVAL, at + ": not an absolute file path");
        const std::string name = at.substr(separator + 1);
        if (name == "." || name == "..")
            return refuse(EINVAL, at + ": not a file name");
        Folder folder = Open(separator == 0 ? std::string("/") : at.substr(0, separator), End::Shared);
        if (!folder.IsOpen())
            return refuse(folder.Error(), folder.WhyNot());
        const std::string walked = (folder.Path() == "/" ? std::string() : folder.Path()) + "/" + name;
        struct stat st = {};
        std::string why;
        const int error = LookAt(folder.Descriptor(), name, st, why);
        if (error != 0)
            return refuse(error, walked + ": " + (why.empty() ? std::string(std::strerror(error)) : why));
        if (!IsTrustedOwner(st.st_uid))
            return refuse(RefusedError, walked + ": " + OwnerText(st.st_uid));
        if (S_ISLNK(st.st_mode))
        {
            std::string target(PATH_MAX, '\0');
            const ssize_t got = ::readlinkat(folder.Descriptor(), name.c_str(), &target[0], target.size());
            if (got <= 0 || static_cast<size_t>(got) >= target.size())
                return refuse(got < 0 ? errno : EINVAL, walked + ": an unreadable link");
            target.resize(static_cast<size_t>(got));
            at = target[0] == '/' ? target : folder.Path() + "/" + target;
            continue;
        }
        if (!S_ISREG(st.st_mode))
            return refuse(RefusedError, walked + ": it is no regular file");
        const int fd = ::openat(folder.Descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return refuse(errno, walked + ": " + std::strerror(errno));
        struct stat opened = {};
        std::string others;
        if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            others = "it changed while it was opened";
        else
            others = WhyOthersMayWrite(fd);
        if (others.empty() && opened.st_nlink > 1 && !WhyOthersMayWrite(folder.Descriptor()).empty())
            others = "it has other names, and others may write its folder";
        if (!others.empty())
        {
            ::close(fd);
            return refuse(RefusedError, walked + ": " + others);
        }
        file.m_fd = fd;
        file.m_path = walked;
        return file;
    }
    return refuse(ELOOP, path + ": too many links");
}
} // namespace FolderTrust

namespace FolderTrust
{
Exposure::~Exposure()
{
    if (m_folderFd >= 0)
        ::close(m_folderFd);
}

Exposure::Exposure(Exposure&& other) noexcept
    : m_error(other.m_error), m_whyNot(std::move(other.m_whyNot)), m_path(std::move(other.m_path)),
      m_status(other.m_status), m_writers(std::move(other.m_writers)), m_places(std::move(other.m_places)),
      m_folderFd(std::exchange(other.m_folderFd, -1)), m_name(std::move(other.m_name))
{
}

Exposure& Exposure::operator=(Exposure&& other) noexcept
{
    if (this != &other)
    {
        if (m_folderFd >= 0)
            ::close(m_folderFd);
        m_error = other.m_error;
        m_whyNot = std::move(other.m_whyNot);
        m_path = std::move(other.m_path);
        m_status = other.m_status;
        m_writers = std::move(other.m_writers);
        m_places = std::move(other.m_places);
        m_folderFd = std::exchange(other.m_folderFd, -1);
        m_name = std::move(other.m_name);
    }
    return *this;
}

std::string Exposure::WhyMoreExposedThan(const Exposure& other) const
{
    for (const auto& [place, writers] : m_places)
    {
        const std::string who = writers.Beyond(other.Writers());
        if (!who.empty())
            return who + " may change " + place;
    }
    return std::string();
}

int Exposure::OpenRegularFile() const
{
    if (m_error != 0 || m_folderFd < 0)
    {
        errno = m_error != 0 ? m_error : EINVAL;
        return -1;
    }
    if (!S_ISREG(m_status.st_mode))
    {
        errno = S_ISDIR(m_status.st_mode) ? EISDIR : RefusedError;
        return -1;
    }
    const int fd = ::openat(m_folderFd, m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != m_status.st_dev || opened.st_ino != m_status.st_ino)
    {
        ::close(fd);
        errno = RefusedError;
        return -1;
    }
    return fd;
}

Exposure ExposureOf(const std::string& path)
{
    Exposure exposure;
    struct Step
    {
        int fd = -1;
        struct stat st = {};
        Mount mount;
        std::string name;
    };
    std::vector<Step> steps;
    std::deque<std::string> todo;
    Mounts mounts;
    const auto here = [&steps]()
    {
        std::string walked;
        for (size_t i = 1; i < steps.size(); ++i)
            walked += "/" + steps[i].name;
        return walked.empty() ? std::string("/") : walked;
    };
    const auto closeAll = [&steps]()
    {
        for (const Step& step : steps)
            ::close(step.fd);
        steps.clear();
    };
    const auto fail = [&](int error, const std::string& where, const std::string& why)
    {
        closeAll();
        exposure.m_error = error;
        exposure.m_whyNot = where + ": " + why;
        return std::move(exposure);
    };
    if (path.empty() || path[0] != '/')
        return fail(EINVAL, path, "not an absolute path");
    Step root;
    std::string why;
    root.fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int error = root.fd < 0 ? NotLookedAt(errno, why) : TellMount(root.fd, Mount(), mounts, root.mount, why);
    if (error == 0 && ::fstat(root.fd, &root.st) != 0)
        error = NotLookedAt(errno, why);
    if (error != 0)
    {
        if (root.fd >= 0)
            ::close(root.fd);
        return fail(error, "/", why);
    }
    steps.push_back(root);
    for (const std::string& name : Names(path))
        todo.push_back(name);
    int links = 0;
    // The entry the walk ends at when it is no folder (the folder it lies in stays the last step).
    Step end;
    bool endIsEntry = false;
    while (!todo.empty())
    {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".")
            continue;
        if (name == "..")
        {
            if (steps.size() > 1)
            {
                ::close(steps.back().fd);
                steps.pop_back();
            }
            continue;
        }
        const std::string at = here() == "/" ? "/" + name : here() + "/" + name;
        Step step;
        if (const int refused =
                Look(steps.back().fd, steps.back().mount, mounts, name, step.fd, step.st, step.mount, why))
            return fail(refused, at, why);
        // Who may put another entry at this name: the folder's writers, or, where it has the
        // sticky bit, its owner and the entry's.
        const Step& parent = steps.back();
        FileWriters replacing;
        if ((parent.st.st_mode & S_ISVTX) != 0)
        {
            replacing.AddUser(parent.st.st_uid);
            replacing.AddUser(step.st.st_uid);
        }
        else
            replacing = WritersOf(parent.fd, parent.st, parent.mount);
        exposure.m_places.emplace_back(here(), replacing);
        if (S_ISLNK(step.st.st_mode))
        {
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(step.fd, "", &target[0], target.size());
            ::close(step.fd);
            if (++links > MaxLinks)
                return fail(ELOOP, at, std::strerror(ELOOP));
            if (length <= 0 || static_cast<size_t>(length) >= target.size())
                return fail(length < 0 ? errno : ENOENT, at, "a link that cannot be read");
            target.resize(static_cast<size_t>(length));
            if (target[0] == '/')
                while (steps.size() > 1)
                {
                    ::close(steps.back().fd);
                    steps.pop_back();
                }
            const std::vector<std::string> names = Names(target);
            todo.insert(todo.begin(), names.begin(), names.end());
            continue;
        }
        step.name = name;
        if (S_ISDIR(step.st.st_mode))
        {
            steps.push_back(step);
            continue;
        }
        if (!todo.empty())
        {
            ::close(step.fd);
            return fail(ENOTDIR, at, std::strerror(ENOTDIR));
        }
        end = step;
        endIsEntry = true;
    }
    const std::string walked = here();
    if (endIsEntry)
    {
        exposure.m_path = walked == "/" ? "/" + end.name : walked + "/" + end.name;
        exposure.m_status = end.st;
        exposure.m_places.emplace_back(exposure.m_path, WritersOf(end.fd, end.st, end.mount));
        ::close(end.fd);
        exposure.m_folderFd = steps.back().fd;
        exposure.m_name = end.name;
        steps.pop_back();
    }
    else
    {
        // A folder: whoever may put something in it, its owner alone where it is sticky (an
        // entry someone else put there is that one's, which its own exposure names).
        Step& last = steps.back();
        exposure.m_path = walked;
        exposure.m_status = last.st;
        FileWriters inside;
        if ((last.st.st_mode & S_ISVTX) != 0)
            inside.AddUser(last.st.st_uid);
        else
            inside = WritersOf(last.fd, last.st, last.mount);
        exposure.m_places.emplace_back(walked, inside);
        if (steps.size() > 1)
        {
            exposure.m_name = last.name;
            ::close(last.fd);
            steps.pop_back();
            exposure.m_folderFd = steps.back().fd;
            steps.pop_back();
        }
    }
    closeAll();
    for (const auto& place : exposure.m_places)
        exposure.m_writers.Add(place.second);
    return exposure;
}
} // namespace FolderTrust
