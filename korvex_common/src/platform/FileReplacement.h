#pragma once
// Replacing a file whole: the new bytes go to a temporary file beside it, which then takes its
// place by a rename, taking turns with the file's other writers where asked.

#include "platform/FilePlace.h"
#include "platform/FileStatus.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace FileSystem
{
// How a file that is not there yet is made by the writers that replace files whole (a
// replaced file keeps its permission bits, owner and group): Private with mode 0600 for
// secrets, keys, spools and task files; Document with the mode of the user's other new
// files (NewFileMode) for what the library makes for the user. UsersData is for a file of
// the user's data folder, which is the user's alone: new or replaced, it gets mode 0600 and
// no access list, whatever the file it replaces let others do (its owner, group and other
// extended attributes pass on as usual).
enum class NewFile
{
    Private,
    Document,
    UsersData,
};

// Every writer that replaces a file whole (ReplaceFile, CopyFile over a target,
// FileReplacement) writes the file the path's links lead to, in that file's folder, and
// refuses with EACCES a file that is read-only (no write permission at all) or that this
// process may not write, and with NotRegularFileError anything but a regular file (a
// device, a FIFO). Their temporary files are made exclusively under names nobody else has
// (hidden, beside the target, locked while they are written), so no file of the user's is
// ever taken or removed. The replaced file's permission bits, owner, group, ACL and extended
// attributes pass to the new one (but for NewFile::UsersData); the file and then its folder are flushed to the disk
// before success is reported.

// Whether a name is one of those temporary files: ".NAME.kx~XXXXXX" (the name cut short
// where the whole would pass the system's limit of a name).
bool IsTemporaryName(const std::string& name);
// Removes from the folder the temporary files that this user's writers, killed before their
// end, left behind: those no writer holds locked any more, whatever their mode.
void RemoveStaleTemporaries(const std::string& folder);

// Replaces the file's whole content: the bytes go to a temporary file beside it, which
// then takes its place, so a failed write leaves the old file untouched.
int ReplaceFile(const std::string& path, const std::string& bytes, NewFile kind);
// The same at a file's place (FileReplacement::Open of a place).
int ReplaceFile(const FilePlace& file, const std::string& bytes, NewFile kind);
// Writes a new file (mode 0600) the same way, but never over a file that is there or
// appears meanwhile: EEXIST then, and nothing changes.
int WriteNewFile(const std::string& path, const std::string& bytes);

// 0 when a write may replace the file at path (or nothing is there): EACCES for a file
// that is read-only (no write permission at all, so the system's administrator too is
// refused) or that this process may not write, EISDIR for a folder.
int CheckReplaceable(const std::string& path);

// The refusal of a commit whose file another writer replaced or changed since it was read.
constexpr int ChangedMeanwhileError = ESTALE;
// How long such a commit waits for another writer's commit of the same file.
constexpr int CommitLockWaitMs = 10000;

// A file's new content, streamed into a private temporary file beside it (O_EXCL, mode
// 0600). Commit gives it the file's permissions (the mode of kind for a new file) and
// moves it over the file; dropped without Commit it is removed and the file stays as it
// was. The results are system error numbers.
class FileReplacement
{
public:
    FileReplacement() = default;
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    int Open(const std::string& target, NewFile kind);
    // The same with the permission bits a new file gets (a copy's are its source's).
    int Open(const std::string& target, unsigned newFileMode);
    // The same at a file's place. What the administrator makes there for another user (in a
    // folder of theirs) is theirs from the start, the temporary file too: the replaced file's
    // owner and group, or the folder's for a new file; so the user can use a new file, and
    // remove what a killed writer left.
    int Open(const FilePlace& file, NewFile kind);
    int Write(const char* data, size_t size);
    // Appends the first length bytes of a regular file (EIO when it holds fewer).
    int CopyFrom(const std::string& source, int64_t length);
    // Makes Commit take the file's place only while the file is still of the version read
    // (one that does not exist: while nothing is there): the commit then takes turns with
    // the other writers of the file that do the same, of this user and of others (locks on
    // private files beside it, which readers of the file cannot hold and, in a folder every
    // user may write, users who cannot replace the file cannot block; waited for at most
    // waitMs, EWOULDBLOCK past it), and one that finds another writer's file refuses with
    // ChangedMeanwhileError, leaving that file as it is.
    void RequireVersion(const FileVersion& read, int waitMs = CommitLockWaitMs);
    int Commit();
    // The version of the file the last successful Commit put in place.
    const FileVersion& CommittedVersion() const { return m_committed; }

private:
    void Discard();
    // Makes the temporary file beside the name in the folder held.
    int OpenTemporary();

    int m_folder = -1; // the target's folder, held open: every step happens in it
    std::string m_name;
    std::string m_temp; // the temporary file's name in the folder
    int m_fd = -1;
    unsigned m_newMode = 0600;
    bool m_keepMode = true;
    bool m_requireVersion = false;
    int m_turnWaitMs = 0;
    FileVersion m_expected;
    FileVersion m_committed;
};
} // namespace FileSystem
