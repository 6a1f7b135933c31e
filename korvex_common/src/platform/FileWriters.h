#pragma once
// Who may write a file or folder, as the kernel decides it: its owner (who may change its
// mode whatever it shows), every user where the others' bits let them, and the users and
// groups the group bits or the access list let. With an access list the group bits show its
// mask, not a group's right: the owning group and each named user or group may write only
// where its own entry and the mask both let it. A group is a group of users: its write
// permission lets each member write, and a user's private group (no other member) lets only
// that user.

#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

class FileWriters
{
public:
    // Of what the descriptor holds (any descriptor, a path-only one too), with its status as
    // fstat gave it. An access list that cannot be read (no /proc) is judged by the mode bits.
    static FileWriters Of(int fd, const struct stat& st);
    // Every user.
    static FileWriters Everyone();

    void AddUser(uid_t user) { m_users.insert(user); }
    void AddGroup(gid_t group) { m_groups.insert(group); }
    void Add(const FileWriters& other);

    bool IsEveryone() const { return m_everyone; }
    const std::set<uid_t>& Users() const { return m_users; }
    const std::set<gid_t>& Groups() const { return m_groups; }

    // The first of these writers who is none of the users given, where a group counts as one
    // of them when it is that user's private group: "every user", "user 1001", "group 50";
    // empty when there is none.
    std::string Beyond(const std::vector<uid_t>& users) const;
    // The first of these writers who is none of those of other (every user covers all, a
    // group covers its members, a group is covered when it is the private group of a user
    // covered), the administrator and the process's user being covered always; empty when
    // there is none.
    std::string Beyond(const FileWriters& other) const;

    // Whether the access list was what let the writer Beyond named write (for saying why).
    bool ByAccessList() const { return m_byAccessList; }

private:
    bool CoversUser(uid_t user) const;
    bool CoversGroup(gid_t group) const;

    bool m_everyone = false;
    std::set<uid_t> m_users;
    std::set<gid_t> m_groups;
    bool m_byAccessList = false;
};

namespace AccessLists
{
// One entry of a file's access list as the kernel keeps it ("system.posix_acl_access").
struct Entry
{
    unsigned tag = 0;   // UserObject, User, GroupObject, Group, Mask or Other
    unsigned right = 0; // the bits of read (4), write (2) and search (1)
    unsigned id = 0;    // the user or group of a User or Group entry
};
constexpr unsigned UserObject = 0x01;
constexpr unsigned User = 0x02;
constexpr unsigned GroupObject = 0x04;
constexpr unsigned Group = 0x08;
constexpr unsigned Mask = 0x10;
constexpr unsigned Other = 0x20;
constexpr unsigned Write = 0x02;

// The access list of what the descriptor holds: 0 with its entries (none where the mode bits
// alone decide), or the error (EINVAL for one that does not read).
int Read(int fd, std::vector<Entry>& entries);
// The same of the attribute's bytes.
int Parse(const std::string& bytes, std::vector<Entry>& entries);
} // namespace AccessLists
