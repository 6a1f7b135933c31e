#pragma once
// A file's place (its folder held open and its name there) and the links on the way to it.

#include "platform/FileStatus.h"

#include <cerrno>
#include <cstdint>
#include <string>

namespace FileSystem
{
// The path the links of path lead to (the path itself when it is no link); the last one
// may name a file that is not there yet. ELOOP past the system's limit of hops.
int ResolveLinks(const std::string& path, std::string& target);

// The refusal of a write whose way to its file leads through a link of another user.
constexpr int ForeignLinkError = EPERM;

// A file's place: its folder, held open, and its name there, reached by following only the
// links of this process's user or of the administrator (who may write wherever one leads
// anyway). A link of another user is never followed, on the way or at the name: it could lead
// a writer with more rights (the administrator, a member of a group its maker is not in) to a
// file its maker may not change. Every step of a write there happens in the folder held and
// never through a link at the name, whatever the path comes to name meanwhile.
class FilePlace
{
public:
    FilePlace() = default;
    ~FilePlace();
    FilePlace(const FilePlace&) = delete;
    FilePlace& operator=(const FilePlace&) = delete;

    // 0; ForeignLinkError when a link on the way is another user's (LinkOwner tells whose),
    // nothing followed past it; ELOOP past the system's limit of hops; EISDIR for a path that
    // names a folder; or the error met on the way (ENOENT for a missing folder).
    int Open(const std::string& path);
    // The same for a path taken from the folder held by the descriptor (any descriptor of a
    // folder, a path-only one too), whatever that folder's path names now: a file in a folder
    // that was judged before, opened from what was judged.
    int Open(int folder, const std::string& path);
    int Folder() const { return m_folder; }
    const std::string& Name() const { return m_name; }
    uint32_t LinkOwner() const { return m_linkOwner; }

    // The version of what is at the name (a link as itself); one that does not exist when
    // nothing is there.
    int GetVersion(FileVersion& version) const;
    // The bytes of the regular file at the name, as ReadWholeRegularFile reads them; a link
    // there is refused (ELOOP).
    int ReadWhole(std::string& bytes) const;
    // CheckReplaceable of what is at the name; a link there is refused (ELOOP).
    int CheckReplaceable() const;

private:
    void Close();
    int Walk(int start, const std::string& path);

    int m_folder = -1;
    std::string m_name;
    uint32_t m_linkOwner = 0;
};
} // namespace FileSystem
