#include "platform/FileWriters.h"

#include "platform/UserFolders.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/xattr.h>
#include <unistd.h>

namespace AccessLists
{
namespace
{
// The attribute's layout: a 32-bit version (2), then entries of a 16-bit tag, a 16-bit right
// and a 32-bit id, each little-endian.
constexpr const char* AttributeName = "system.posix_acl_access";
constexpr uint32_t Version = 2;
constexpr size_t HeaderBytes = 4;
constexpr size_t EntryBytes = 8;
// Far more entries than the file systems keep (ext4: one block).
constexpr size_t MaxAttributeBytes = 65536;

uint32_t Little(const std::string& bytes, size_t at, size_t width)
{
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}
} // namespace

int Parse(const std::string& bytes, std::vector<Entry>& entries)
{
    entries.clear();
    if (bytes.size() < HeaderBytes || (bytes.size() - HeaderBytes) % EntryBytes != 0 ||
        Little(bytes, 0, 4) != Version)
        return EINVAL;
    for (size_t at = HeaderBytes; at < bytes.size(); at += EntryBytes)
    {
        Entry entry;
        entry.tag = Little(bytes, at, 2);
        entry.right = Little(bytes, at + 2, 2);
        entry.id = Little(bytes, at + 4, 4);
        entries.push_back(entry);
    }
    return 0;
}

int Read(int fd, std::vector<Entry>& entries)
{
    entries.clear();
    // Through the descriptor's own name in /proc: a path-only descriptor takes no attribute
    // call of its own.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    std::string bytes(256, '\0');
    for (;;)
    {
        const ssize_t got = ::getxattr(proc.c_str(), AttributeName, &bytes[0], bytes.size());
        if (got >= 0)
        {
            bytes.resize(static_cast<size_t>(got));
            break;
        }
        if (errno == ENODATA || errno == ENOTSUP)
            return 0;
        if (errno != ERANGE || bytes.size() >= MaxAttributeBytes)
            return errno;
        bytes.resize(bytes.size() * 4);
    }
    return bytes.empty() ? 0 : Parse(bytes, entries);
}
} // namespace AccessLists

FileWriters FileWriters::Of(int fd, const struct stat& st)
{
    FileWriters writers;
    writers.AddUser(st.st_uid);
    if ((st.st_mode & S_IWOTH) != 0)
        writers.m_everyone = true;
    // Without the group's write bit nobody of the group class may write: it is the mask of an
    // access list, whose named entries it limits too.
    if ((st.st_mode & S_IWGRP) == 0)
        return writers;
    std::vector<AccessLists::Entry> entries;
    // One that cannot be read (no /proc in a plain chroot) is judged by the mode bits, as the
    // group bits then say.
    if (AccessLists::Read(fd, entries) != 0 || entries.empty())
    {
        writers.AddGroup(st.st_gid);
        return writers;
    }
    writers.m_byAccessList = true;
    unsigned mask = AccessLists::Write;
    for (const AccessLists::Entry& entry : entries)
        if (entry.tag == AccessLists::Mask)
            mask = entry.right;
    for (const AccessLists::Entry& entry : entries)
    {
        if ((entry.right & mask & AccessLists::Write) == 0)
            continue;
        if (entry.tag == AccessLists::User)
            writers.AddUser(entry.id);
        else if (entry.tag == AccessLists::GroupObject)
            writers.AddGroup(st.st_gid);
        else if (entry.tag == AccessLists::Group)
            writers.AddGroup(entry.id);
    }
    return writers;
}

FileWriters FileWriters::Everyone()
{
    FileWriters writers;
    writers.m_everyone = true;
    return writers;
}

void FileWriters::Add(const FileWriters& other)
{
    m_everyone = m_everyone || other.m_everyone;
    m_users.insert(other.m_users.begin(), other.m_users.end());
    m_groups.insert(other.m_groups.begin(), other.m_groups.end());
    m_byAccessList = m_byAccessList || other.m_byAccessList;
}

std::string FileWriters::Beyond(const std::vector<uid_t>& users) const
{
    if (m_everyone)
        return "every user";
    for (const uid_t user : m_users)
        if (std::find(users.begin(), users.end(), user) == users.end())
            return "user " + std::to_string(user);
    for (const gid_t group : m_groups)
    {
        const bool ownedAlone =
            std::any_of(users.begin(), users.end(),
                        [group](uid_t user) { return UserFolders::IsPrivateGroupOf(group, user); });
        if (!ownedAlone)
            return "group " + std::to_string(group);
    }
    return std::string();
}

bool FileWriters::CoversUser(uid_t user) const
{
    if (m_everyone || user == 0 || user == ::geteuid() || m_users.count(user) != 0)
        return true;
    return std::any_of(m_groups.begin(), m_groups.end(),
                       [user](gid_t group) { return UserFolders::IsMemberOf(user, group); });
}

bool FileWriters::CoversGroup(gid_t group) const
{
    if (m_everyone || m_groups.count(group) != 0)
        return true;
    if (UserFolders::IsPrivateGroupOf(group, 0) || UserFolders::IsPrivateGroupOf(group, ::geteuid()))
        return true;
    return std::any_of(m_users.begin(), m_users.end(),
                       [group](uid_t user) { return UserFolders::IsPrivateGroupOf(group, user); });
}

std::string FileWriters::Beyond(const FileWriters& other) const
{
    if (m_everyone)
        return other.m_everyone ? std::string() : "every user";
    for (const uid_t user : m_users)
        if (!other.CoversUser(user))
            return "user " + std::to_string(user);
    for (const gid_t group : m_groups)
        if (!other.CoversGroup(group))
            return "group " + std::to_string(group);
    return std::string();
}
