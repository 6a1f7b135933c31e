#include "TestAccounts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KorvexTest
{
TestAccounts StandardAccounts(const std::vector<std::pair<std::string, std::string>>& homes)
{
    TestAccounts accounts;
    accounts.users = {{"kxalice", Alice, Alice, "/nonexistent"},
                      {"kxbob", Bob, Bob, "/nonexistent"},
                      {"kxcarol", Carol, StaffGroup, "/nonexistent"},
                      {"kxdave", Dave, StaffGroup, "/nonexistent"}};
    accounts.groups = {{"kxalice", Alice, {}},
                       {"kxbob", Bob, {}},
                       {"kxstaff", StaffGroup, {}},
                       {"kxproj", ProjectGroup, {"kxalice", "kxbob"}}};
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
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    const bool bound = written && ::mount(path, database.c_str(), nullptr, MS_BIND, nullptr) == 0;
    const int error = errno;
    // The mount keeps the file; its name goes at once.
    ::unlink(path);
    return bound ? std::string() : database + ": " + std::strerror(written ? error : EIO);
}

std::string EnterAccounts(const TestAccounts& accounts)
{
    if (::geteuid() != 0)
        return "not root";
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    std::string passwd;
    for (const TestAccount& user : accounts.users)
        passwd += user.name + ":x:" + std::to_string(user.uid) + ":" + std::to_string(user.gid) + ":" +
                  user.name + ":" + user.home + ":/bin/sh\n";
    std::string group;
    for (const TestGroup& each : accounts.groups)
    {
        group += each.name + ":x:" + std::to_string(each.gid) + ":";
        for (size_t i = 0; i < each.members.size(); ++i)
            group += (i == 0 ? "" : ",") + each.members[i];
        group += "\n";
    }
    std::string failure = BindDatabase("/etc/passwd", passwd);
    if (failure.empty())
        failure = BindDatabase("/etc/group", group);
    return failure;
}

std::string BecomeAccount(const TestAccounts& accounts, const std::string& name, mode_t umask)
{
    ::umask(umask);
    if (name == "root")
        return std::string();
    for (const TestAccount& user : accounts.users)
    {
        if (user.name != name)
            continue;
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
    return [&accounts, user, umask, body]() -> std::string
    {
        std::string failure = EnterAccounts(accounts);
        if (!failure.empty())
            return AccountsUnavailable + failure;
        failure = BecomeAccount(accounts, user, umask);
        if (!failure.empty())
            return "failed: " + failure;
        return body();
    };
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
    return RunInChildProcesses(wrapped);
}
void PlantFolder(const std::string& path, uid_t owner, gid_t group, mode_t mode)
{
    if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), owner, group) != 0 ||
        ::chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << path << ": " << std::strerror(errno);
}

void PlantLink(const std::string& path, const std::string& target, uid_t owner)
{
    if (::symlink(target.c_str(), path.c_str()) != 0 || ::lchown(path.c_str(), owner, owner) != 0)
        ADD_FAILURE() << path << ": " << std::strerror(errno);
}

std::string OwnerAndMode(const std::string& path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return "none";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return std::to_string(st.st_uid) + " " + mode;
}
} // namespace KorvexTest
