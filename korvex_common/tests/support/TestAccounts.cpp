/*
 * Runs test bodies as made-up users without changing the machine. A forked child takes a mount
 * namespace of its own, binds extended copies of the passwd and group databases over the real
 * ones, optionally enters a user namespace, and only then drops from root to the chosen user and
 * runs the body. Steps report failure as text, empty meaning success, and a prefix tells an
 * environment that cannot do this from a real failure. UserMount builds on the same change of user
 * to run a file system daemon, and small helpers plant and describe files.
 */
#include "TestAccounts.h"

#include "platform/DefaultFolders.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace KorvexTest
{
TestAccounts StandardAccounts(const std::vector<std::pair<std::string, std::string>>& homes)
{
    TestAccounts accounts;
    // Alice and Bob have primary groups of their own and meet only in kxproj; Carol and Dave share
    // kxstaff as their primary group.
    accounts.users = {{"kxalice", Alice, Alice, "/nonexistent"},
                      {"kxbob", Bob, Bob, "/nonexistent"},
                      {"kxcarol", Carol, StaffGroup, "/nonexistent"},
                      {"kxdave", Dave, StaffGroup, "/nonexistent"}};
    // kxstaff lists no members because Carol and Dave belong to it through the gid of their passwd
    // lines.
    accounts.groups = {{"kxalice", Alice, {}},
                       {"kxbob", Bob, {}},
                       {"kxstaff", StaffGroup, {}},
                       {"kxproj", ProjectGroup, {"kxalice", "kxbob"}}};
    // Homes are matched by user name; a name that is not among the four accounts is ignored.
    for (const auto& [name, home] : homes)
        for (TestAccount& user : accounts.users)
            if (user.name == name)
                user.home = home;
    return accounts;
}

namespace
{
// A copy of the machine's database with the lines added, in a file of the child's own bound
// over the database (a file, so that what holds the database open elsewhere is not changed).
std::string BindDatabase(const std::string& database, const std::string& added)
{
    char path[] = "/dev/shm/korvex-accounts-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return std::string("mkstemp: ") + std::strerror(errno);
    const std::string text = ReadFileBytes(database) + added;
    // A short write counts as failure. The mode is widened afterwards because mkstemp creates the
    // file as 0600, and the accounts must be able to read the database once they are no longer
    // root.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    const bool bound = written && ::mount(path, database.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // Saved before unlink, which may overwrite errno.
    const int error = errno;
    // The mount keeps the file; its name goes at once.
    ::unlink(path);
    // A short write need not set errno, so it is reported as EIO.
    return bound ? std::string() : database + ": " + std::strerror(written ? error : EIO);
}

// Must run as root in a forked child, since it changes the mounts and default folders of the
// calling process. The order matters: the binds come only after the namespace is separate and
// private.
std::string EnterAccounts(const TestAccounts& accounts)
{
    if (::geteuid() != 0)
        return "not root";
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    // A new mount namespace may still share propagation with the old one; without this step the
    // binds over /etc could spread back to the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    std::string passwd;
    // Gives lines such as "kxalice:x:UID:GID:kxalice:/nonexistent:/bin/sh".
    for (const TestAccount& user : accounts.users)
        passwd += user.name + ":x:" + std::to_string(user.uid) + ":" + std::to_string(user.gid) + ":" +
                  user.name + ":" + user.home + ":/bin/sh\n";
    std::string group;
    for (const TestGroup& each : accounts.groups)
    {
        // The members are joined by commas, so the project group ends in ":kxalice,kxbob"; a group
        // without members ends in the colon.
        group += each.name + ":x:" + std::to_string(each.gid) + ":";
        for (size_t i = 0; i < each.members.size(); ++i)
            group += (i == 0 ? "" : ",") + each.members[i];
        group += "\n";
    }
    std::string failure = BindDatabase("/etc/passwd", passwd);
    if (failure.empty())
        failure = BindDatabase("/etc/group", group);
    // The machine here is the test's own, its accounts' homes too: an unset root or user's
    // folder stands for the machine's again, as in a user's process.
    DefaultFolders::Move("", "");
    return failure;
}

} // namespace

std::string AccountsUnavailableReason()
{
    // Probed once per process and remembered, so later calls cost no fork.
    static const std::string reason = []
    {
        if (::geteuid() != 0)
            return std::string("not root");
        // The namespace is tried where it does no harm: in a child that ends at once.
        const ChildResult tried = RunInChildProcess(
            []() -> std::string
            {
                if (::unshare(CLONE_NEWNS) != 0)
                    return std::string("unshare: ") + std::strerror(errno);
                if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    return std::string("private mounts: ") + std::strerror(errno);
                return std::string();
            });
        // An empty text from a child that ended normally means that accounts can be used.
        return tried.exited ? tried.text : "the probe did not end: " + tried.text;
    }();
    return reason;
}

namespace
{
// Needs the accounts in the group database that the process sees, because initgroups reads the
// supplementary groups from there. The umask is set for root too, which otherwise stays as it is.
std::string BecomeAccount(const TestAccounts& accounts, const std::string& name, mode_t umask)
{
    ::umask(umask);
    if (name == "root")
        return std::string();
    for (const TestAccount& user : accounts.users)
    {
        if (user.name != name)
            continue;
        // The groups go first and the uid last: after setuid the process lacks the privilege to
        // change its groups.
        if (::initgroups(user.name.c_str(), user.gid) != 0 || ::setgid(user.gid) != 0 ||
            ::setuid(user.uid) != 0)
            return std::string("cannot become ") + name + ": " + std::strerror(errno);
        return std::string();
    }
    return "no user " + name;
}

std::function<std::string()> AsAccount(const TestAccounts& accounts, const std::string& user, mode_t umask,
                                       const std::function<std::string()>& body)
{
    // accounts is held by reference and must outlive the returned function; user and body are
    // copied.
    return [&accounts, user, umask, body]() -> std::string
    {
        std::string failure = EnterAccounts(accounts);
        // The prefix lets a test tell a machine that cannot provide accounts from a body that went
        // wrong.
        if (!failure.empty())
            return AccountsUnavailable + failure;
        failure = BecomeAccount(accounts, user, umask);
        if (!failure.empty())
            return "failed: " + failure;
        return body();
    };
}
// The identity maps of a rootless container: root and the accounts' own ids.
std::string ContainerMap(const TestAccounts& accounts, bool users)
{
    // A map line is the id inside, the id outside and the length of the range, so uid 5001 would
    // give "5001 5001 1". The gid map goes by groups and not by users, because two users share the
    // staff group and the kernel refuses overlapping ranges.
    std::string map = "0 0 1\n";
    if (users)
        for (const TestAccount& user : accounts.users)
            map += std::to_string(user.uid) + " " + std::to_string(user.uid) + " 1\n";
    else
        for (const TestGroup& group : accounts.groups)
            map += std::to_string(group.gid) + " " + std::to_string(group.gid) + " 1\n";
    return map;
}

// The text goes out in a single write because the kernel accepts an identity map only once per
// namespace; a failing close counts as failure too.
bool WriteWhole(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

// Moves the calling process (root) into a user namespace of its own with the container's
// maps, which only a process left outside may write: a helper forked before.
std::string EnterContainer(const TestAccounts& accounts)
{
    // Two pipes order the steps: ready tells the helper that the unshare was tried, mapped tells
    // this process whether the maps are written.
    int ready[2], mapped[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(mapped, O_CLOEXEC) != 0)
        return std::string("pipes: ") + std::strerror(errno);
    // Taken before the fork, since the helper needs this process's id to find its map files under
    // /proc.
    const pid_t inside = ::getpid();
    const pid_t helper = ::fork();
    if (helper == 0)
    {
        char byte = 0;
        const bool go = ::read(ready[0], &byte, 1) == 1;
        const std::string proc = "/proc/" + std::to_string(inside);
        const bool done = go && WriteWhole(proc + "/uid_map", ContainerMap(accounts, true)) &&
                          WriteWhole(proc + "/gid_map", ContainerMap(accounts, false));
        byte = done ? '1' : '0';
        (void)!::write(mapped[1], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[0]);
    ::close(mapped[1]);
    // The fork comes before this call so that the helper stays in the outer namespace, where it
    // keeps the right to write the maps.
    const bool unshared = helper > 0 && ::unshare(CLONE_NEWUSER) == 0;
    const int error = errno;
    char byte = unshared ? 'x' : '-';
    (void)!::write(ready[1], &byte, 1);
    ::close(ready[1]);
    byte = '0';
    // Waits for the helper's answer. This process has closed its own copy of the write end, so a
    // helper that dies gives end of file instead of a hang, and byte stays '0'.
    const bool done = helper > 0 && ::read(mapped[0], &byte, 1) == 1 && byte == '1';
    ::close(mapped[0]);
    if (helper > 0)
        ::waitpid(helper, nullptr, 0);
    if (!unshared)
        return std::string("no user namespace: ") + std::strerror(error);
    return done ? std::string() : "the container's identity maps cannot be written";
}

// Compares the mount point exactly as the kernel prints it, where a space appears as \040, so
// point must be a path without spaces and without a trailing slash.
bool IsMounted(const std::string& point)
{
    // "ID PARENT MAJOR:MINOR ROOT POINT ..."
    const std::string table = ReadFileBytes("/proc/self/mountinfo");
    for (size_t start = 0; start < table.size();)
    {
        const size_t end = std::min(table.find('\n', start), table.size());
        size_t field = start;
        // Four skips pass ID, PARENT, MAJOR:MINOR and ROOT: in "36 35 98:0 / /mnt/x rw" the field
        // then starts at "/mnt/x".
        for (int skip = 0; skip < 4 && field < end; ++skip)
            field = table.find(' ', field) + 1;
        const size_t fieldEnd = table.find(' ', field);
        if (field < end && table.compare(field, fieldEnd - field, point) == 0)
            return true;
        start = end + 1;
    }
    return false;
}
} // namespace

ChildResult RunAsAccount(const TestAccounts& accounts, const std::string& user, mode_t umask,
                         const std::function<std::string()>& body)
{
    return RunInChildProcess(AsAccount(accounts, user, umask, body));
}

std::vector<ChildResult>
RunAsAccounts(const TestAccounts& accounts,
              const std::vector<std::pair<std::string, std::function<std::string()>>>& bodies, mode_t umask)
{
    std::vector<std::function<std::string()>> wrapped;
    for (const auto& [user, body] : bodies)
        wrapped.push_back(AsAccount(accounts, user, umask, body));
    // The children enter separate mount namespaces, so a mount made by one body is not seen by the
    // others.
    return RunInChildProcesses(wrapped);
}
// Unlike RunAsAccount it sets up no namespace: the child inherits the caller's mounts, so bodies
// started from one prepared process share them.
ChildResult RunAsAccountHere(const TestAccounts& accounts, const std::string& user, mode_t umask,
                             const std::function<std::string()>& body)
{
    return RunInChildProcess(
        [&]() -> std::string
        {
            const std::string failure = BecomeAccount(accounts, user, umask);
            return failure.empty() ? body() : "failed: " + failure;
        });
}

ChildResult RunAsAccountInContainer(const TestAccounts& accounts, const std::string& user, mode_t umask,
                                    const std::function<std::string()>& body)
{
    return RunInChildProcess(
        [&]() -> std::string
        {
            std::string failure = EnterAccounts(accounts);
            // The databases are bound first, because a process inside the new user namespace has
            // no right to mount in a mount namespace that the outer one owns. The change of user
            // comes last, when its ids are mapped.
            if (failure.empty())
                failure = EnterContainer(accounts);
            if (!failure.empty())
                return AccountsUnavailable + failure;
            failure = BecomeAccount(accounts, user, umask);
            return failure.empty() ? body() : "failed: " + failure;
        });
}

// Call it as root in a process whose mounts are already private, as EnterAccounts leaves them; the
// binds would otherwise change the machine itself.
std::string LetUsersMount()
{
    if (::access("/dev/fuse", F_OK) != 0)
        return "no /dev/fuse";
    if (!HaveProgram("fusermount3"))
        return "fusermount3 is not installed (scripts/setup installs fuse3)";
    // A device node of the test's own, open to all, in a file system that allows devices,
    // bound over the machine's; the folder it was made in goes at once.
    char scratch[] = "/dev/shm/korvex-fuse-XXXXXX";
    if (::mkdtemp(scratch) == nullptr)
        return std::string("mkdtemp: ") + std::strerror(errno);
    const std::string node = std::string(scratch) + "/fuse";
    std::string failure;
    // The first step that fails stops the chain and names itself; the scratch mount is taken down
    // either way. The extra chmod is needed because the umask cuts the mode given to mknod.
    if (::mount("korvex-fuse", scratch, "tmpfs", 0, "mode=0755") != 0)
        failure = std::string("tmpfs: ") + std::strerror(errno);
    else if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 229)) != 0 || ::chmod(node.c_str(), 0666) != 0)
        failure = std::string("mknod: ") + std::strerror(errno);
    else if (::mount(node.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) != 0)
        failure = std::string("/dev/fuse: ") + std::strerror(errno);
    ::umount2(scratch, MNT_DETACH);
    ::rmdir(scratch);
    if (!failure.empty())
        return failure;
    // The leading newline puts the option on a line of its own even if the file does not end with
    // one.
    return BindDatabase("/etc/fuse.conf", "\nuser_allow_other\n");
}

// Returns once the mount is visible. Failure does not throw but is left in m_failure, so the
// caller has to look at it before using the mount.
UserMount::UserMount(const TestAccounts& accounts, const std::string& user,
                     const std::vector<std::string>& command, const std::string& point)
    : m_point(point)
{
    const pid_t parent = ::getpid();
    m_daemon = ::fork();
    if (m_daemon == 0)
    {
        if (!BecomeAccount(accounts, user, 022).empty())
            ::_exit(126);
        // Set after the change of user, which clears it: the daemon never outlives the test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no signal any more; a changed parent
        // id reveals that case.
        if (::getppid() != parent)
            ::_exit(126);
        // What it tells of its file system is nobody's concern; its errors show why it failed.
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0)
            ::dup2(quiet, STDOUT_FILENO);
        // The pointers refer to the strings in command, which live until execvp replaces the
        // process; command must hold at least the program's name.
        std::vector<char*> argv;
        for (const std::string& argument : command)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (m_daemon < 0)
    {
        m_failure = std::string("fork: ") + std::strerror(errno);
        return;
    }
    // Mounted, or the daemon gave up; a daemon that does neither for a minute is hung.
    for (int wait = 0; wait < 6000; ++wait)
    {
        if (IsMounted(point))
            return;
        int status = 0;
        if (::waitpid(m_daemon, &status, WNOHANG) == m_daemon)
        {
            // The process is reaped here, so its id may be reused; -1 keeps the destructor and
            // StopDaemon from signalling a stranger.
            m_daemon = -1;
            // This is the raw wait status: a program that could not be started exits with 127 and
            // shows as 127 * 256 = 32512.
            m_failure = command[0] + " ended without mounting (status " + std::to_string(status) + ")";
            return;
        }
        ::usleep(10000);
    }
    // Reached after 6000 waits of 10 ms. m_daemon stays set, so the destructor still ends the
    // process.
    m_failure = command[0] + " did not mount " + point;
}

UserMount::~UserMount()
{
    // SIGKILL also ends a daemon that StopDaemon has suspended, so the wait returns.
    if (m_daemon > 0)
    {
        ::kill(m_daemon, SIGKILL);
        ::waitpid(m_daemon, nullptr, 0);
    }
    // A daemon killed leaves its mount without answers: it goes as root takes it away.
    if (IsMounted(m_point))
        ::umount2(m_point.c_str(), MNT_DETACH);
}

// Suspends the daemon while its mount stays in place, so requests that need the daemon get no
// answer.
void UserMount::StopDaemon()
{
    if (m_daemon > 0)
        ::kill(m_daemon, SIGSTOP);
}

void PlantFolder(const std::string& path, uid_t owner, gid_t group, mode_t mode)
{
    // The folder starts closed to others and gets its mode last; chmod is not subject to the
    // umask, so the mode is exact.
    if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), owner, group) != 0 ||
        ::chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << path << ": " << std::strerror(errno);
}

void PlantLink(const std::string& path, const std::string& target, uid_t owner)
{
    // lchown changes the link itself, not its target; the owner's number serves as the group too.
    if (::symlink(target.c_str(), path.c_str()) != 0 || ::lchown(path.c_str(), owner, owner) != 0)
        ADD_FAILURE() << path << ": " << std::strerror(errno);
}

// Gives "1000 755" for a folder of uid 1000, and "none" if the path cannot be examined. Links are
// not followed.
std::string OwnerAndMode(const std::string& path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return "none";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return std::to_string(st.st_uid) + " " + mode;
}

// Writes an entry per line as path, owner, mode and bytes, such as "/x/a 1000 644 [hi]", with
// empty brackets for what is not a regular file. The order is the directory's own, and an error
// ends the listing early without a report.
std::string Contents(const std::string& folder)
{
    std::string text;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        text += it->path().string() + " " + OwnerAndMode(it->path().string()) + " [" +
                (it->is_regular_file() ? ReadFileBytes(it->path().string()) : std::string()) + "]\n";
    return text;
}
} // namespace KorvexTest
