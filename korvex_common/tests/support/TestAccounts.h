#pragma once
// Users and groups of a test's own: a forked child sees the machine's password and group
// databases with these added (bound over /etc/passwd and /etc/group in a mount namespace of
// the child's own, which needs root) and runs as one of them. Whatever the child starts sees
// them too.

#include "TestSupport.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace KorvexTest
{
struct TestGroup
{
    std::string name;
    gid_t gid;
    std::vector<std::string> members; // beside those whose own group it is
};

struct TestAccount
{
    std::string name;
    uid_t uid;
    gid_t gid;        // the primary group
    std::string home; // "/nonexistent" for a user without a home
};

struct TestAccounts
{
    std::vector<TestAccount> users;
    std::vector<TestGroup> groups;
};

// The accounts most tests need, with the homes given (by user name; a user left out has
// "/nonexistent"):
// - "kxalice" (61001) and "kxbob" (61002), each with a private group of its own name;
// - "kxcarol" (61003) and "kxdave" (61004), whose primary group is the shared "kxstaff" (61010);
// - "kxproj" (61020), a group kxalice and kxbob are both members of.
constexpr uid_t Alice = 61001;
constexpr uid_t Bob = 61002;
constexpr uid_t Carol = 61003;
constexpr uid_t Dave = 61004;
constexpr gid_t StaffGroup = 61010;
constexpr gid_t ProjectGroup = 61020;
TestAccounts StandardAccounts(const std::vector<std::pair<std::string, std::string>>& homes = {});

// Where the child's results start when the accounts cannot be had (no root, no mount
// namespace): the test skips then.
constexpr const char* AccountsUnavailable = "test accounts unavailable: ";

// Why the accounts can't be had in this process's children (not root, no mount namespace);
// empty when they can. Asked once, in a child of its own.
std::string AccountsUnavailableReason();

// Runs body in a forked child that sees the accounts and runs as the user named (its groups
// as the group database gives them, the umask given), or stays root for "root". Programs
// it runs see the same databases.
ChildResult RunAsAccount(const TestAccounts& accounts, const std::string& user, mode_t umask,
                         const std::function<std::string()>& body);
// The same for bodies run at once, each in a child of its own.
std::vector<ChildResult>
RunAsAccounts(const TestAccounts& accounts,
              const std::vector<std::pair<std::string, std::function<std::string()>>>& bodies, mode_t umask);

// The same inside a child that sees the accounts already (a RunAsAccount body run as root):
// the body runs as the user in a forked child of it, in its mount namespace, so it sees what
// that child mounted.
ChildResult RunAsAccountHere(const TestAccounts& accounts, const std::string& user, mode_t umask,
                             const std::function<std::string()>& body);
// As RunAsAccount, in a user namespace of the child's own, as a rootless container runs the
// user: only root and the accounts' own users and groups are mapped, so whatever belongs to
// anyone else shows the kernel's overflow owner (65534), as a container shows the host's
// folders.
ChildResult RunAsAccountInContainer(const TestAccounts& accounts, const std::string& user, mode_t umask,
                                    const std::function<std::string()>& body);

// Lets the test's users mount FUSE file systems in the mount namespace of a child that sees the
// accounts (run as root), as Debian lets users: the FUSE device open to all, and
// "user_allow_other" in /etc/fuse.conf. Empty when done, else why not (FUSE is unavailable).
std::string LetUsersMount();

// A FUSE file system a test's user mounts at a folder of theirs, through fusermount3 as users
// mount one, in the mount namespace of a child that sees the accounts (run as root, after
// LetUsersMount). command is the daemon's (run in the foreground; the mount point last). The
// daemon is a child of the calling process that ends with it; the destructor ends it (a
// stopped one too) and takes the mount away.
class UserMount
{
public:
    UserMount(const TestAccounts& accounts, const std::string& user, const std::vector<std::string>& command,
              const std::string& point);
    ~UserMount();
    UserMount(const UserMount&) = delete;
    UserMount& operator=(const UserMount&) = delete;

    // Empty once mounted, else why not.
    const std::string& Failure() const { return m_failure; }
    // Stops the daemon (SIGSTOP): from now on it answers nothing.
    void StopDaemon();

private:
    pid_t m_daemon = -1;
    std::string m_point;
    std::string m_failure;
};

// Entries a test lays out as root for its accounts: a folder given its owner, group and mode
// (whatever the umask), a link owned as given. Failures are the test's (gtest's ADD_FAILURE).
void PlantFolder(const std::string& path, uid_t owner, gid_t group, mode_t mode);
void PlantLink(const std::string& path, const std::string& target, uid_t owner);
// "<owner> <mode>" of an entry (a link as itself), "none" when there is none.
std::string OwnerAndMode(const std::string& path);
// Every entry under the folder, a line each: its path, owner, mode and (a file's) bytes, as
// the calling process sees them (what another user keeps, compared before and after).
std::string Contents(const std::string& folder);
} // namespace KorvexTest

// A child run as a test account: skipped where the accounts can't be made, else it must have
// ended by itself.
#define KORVEX_SKIP_UNLESS_ACCOUNTS(result)                                                                  \
    if ((result).text.rfind(KorvexTest::AccountsUnavailable, 0) == 0)                                        \
        GTEST_SKIP() << (result).text;                                                                       \
    ASSERT_TRUE((result).exited) << (result).text

// At a test's start, before it lays anything out for the accounts: skipped with the reason
// where they can't be had.
#define KORVEX_SKIP_WITHOUT_ACCOUNTS()                                                                       \
    if (const std::string korvexNoAccounts = KorvexTest::AccountsUnavailableReason(); !korvexNoAccounts.empty()) \
    GTEST_SKIP() << KorvexTest::AccountsUnavailable << korvexNoAccounts
