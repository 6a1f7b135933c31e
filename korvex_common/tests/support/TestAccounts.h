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

// Runs body in a forked child that sees the accounts and runs as the user named (its groups
// as the group database gives them, the umask given), or stays root for "root". Programs
// it runs see the same databases.
ChildResult RunAsAccount(const TestAccounts& accounts, const std::string& user, mode_t umask,
                         const std::function<std::string()>& body);
// The same for bodies run at once, each in a child of its own.
std::vector<ChildResult>
RunAsAccounts(const TestAccounts& accounts,
              const std::vector<std::pair<std::string, std::function<std::string()>>>& bodies, mode_t umask);

// Entries a test lays out as root for its accounts: a folder given its owner, group and mode
// (whatever the umask), a link owned as given. Failures are the test's (gtest's ADD_FAILURE).
void PlantFolder(const std::string& path, uid_t owner, gid_t group, mode_t mode);
void PlantLink(const std::string& path, const std::string& target, uid_t owner);
// "<owner> <mode>" of an entry (a link as itself), "none" when there is none.
std::string OwnerAndMode(const std::string& path);
} // namespace KorvexTest

// A child run as a test account: skipped where the accounts can't be made, else it must have
// ended by itself.
#define KORVEX_SKIP_UNLESS_ACCOUNTS(result)                                                                  \
    if ((result).text.rfind(KorvexTest::AccountsUnavailable, 0) == 0)                                        \
        GTEST_SKIP() << (result).text;                                                                       \
    ASSERT_TRUE((result).exited) << (result).text
