#pragma once
// Lock files beside a file, and the turns its writers take at them.

#include "platform/FilePlace.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace FileSystem
{
// Which lock file the writers of a file take turns at, and how one that is not there yet is
// made: as the file's owner's (the administrator makes it so; any other user makes their
// own) in the file's group, with the permission bits of mode (without the group's where its
// maker cannot give it that group), appearing under its name whole and locked.
// A lock file binds the writers when it belongs to one who may replace the file anyway: this
// process's user, the file's owner, the administrator, and with anyWriter whoever else may
// (in a folder with the sticky bit its owner, elsewhere anyone who may make entries in it).
// One that lets more open it than mode does (a class mode leaves out, or a group not the
// file's), as an older release made them, is not trusted: whoever opened it then may hold it.
// Who may write the file (fileMode, 0 while there is none, with owner and group) or make
// entries in its folder (folderMode, folderOwner, folderGroup; accessLists where either has
// an access list, which lets anyone be one) tells a writer's hold on such a lock file from
// that of someone who could only read it.
struct LockFileRules
{
    uint32_t owner = 0;
    uint32_t group = 0;
    unsigned mode = 0600;
    bool anyWriter = false;
    uint32_t folderOwner = 0;
    bool stickyFolder = false;
    unsigned fileMode = 0;
    uint32_t folderGroup = 0;
    unsigned folderMode = 0;
    bool accessLists = true;
};

// An advisory lock (flock) on a lock file in a folder held open, taken from construction to
// destruction; it excludes other processes and other objects of this process alike, and the
// system drops it when its process dies. The lock file is made when missing (LockFileRules)
// and stays. One that lets more open it than the rules do is put aside for a fresh one, made
// as the rules say, in the same step (an exchange of names) where this process may (its own,
// the owner's to the owner and the administrator), but only once nobody holds it exclusively
// (a reader's shared lock does not count) but those who could write neither the file nor in
// its folder (a user who may only read it, holding it as a planted name: passed over): a
// writer in its turn on it, stalled or not, is never overtaken, and the wait ends without the
// lock (EWOULDBLOCK) once it passes without progress. A lock is kept only on the file its name still gives. A lock file that cannot be made or opened (a read-only folder, a private file of
// someone else's), that is no regular file, or that the rules do not take (EACCES) leaves the
// object without the lock; nothing is ever opened through a link.
class ExclusiveFileLock
{
public:
    // Tells whether whoever holds the lock has made progress since the last call.
    using Progress = std::function<bool()>;

    // Waits for the lock while its holder makes progress: the wait ends once waitMs pass
    // without progressed() answering true (a holder that never lets go, such as another
    // user's reader holding a shared lock).
    ExclusiveFileLock(int folder, const std::string& name, int waitMs, const Progress& progressed,
                      const LockFileRules& rules);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // 0 when the lock is held; EWOULDBLOCK when the wait ended without it; else the error
    // that left the object without a lock file.
    int Error() const { return m_error; }
    // With anyWriter: what is at the name belongs to someone who may not replace the file, so
    // it is no writer's lock file and is passed over (Error() is EACCES then).
    bool PassedOver() const { return m_passedOver; }

private:
    int Open(int folder, const std::string& name, const LockFileRules& rules, int waitMs, const Progress& progressed);
    int Remake(int folder, const std::string& name, const LockFileRules& rules, int old, int waitMs,
               const Progress& progressed);
    void Release();

    int m_fd = -1;
    int m_displaced = -1; // the lock file put aside, held until the turn ends
    int m_error = 0;
    bool m_passedOver = false;
};

// One writer's turn among the writers of a file that is replaced whole (the settings file),
// whoever runs them (the file's owner, the administrator, other users who may write it), other
// processes and other objects of this process alike, held from construction to destruction.
// The writers take turns at the lock file beside the file ("<name>.lock", private to the
// file's owner; the administrator uses the owner's and makes a missing one as the owner's).
// Where that cannot stand for every writer, at a second lock file beside it
// (".<name>.kx-turn"), in the file's group, which every writer of the file may open and nobody
// who may only read it can, so no reader ever holds up a write: where the lock file cannot be
// used (another user's file, a link, no regular file, a name past the system's limit), and
// besides it where other users may write the file or replace entries of its folder. What
// someone who may not replace the file put at the second name is passed over where the lock
// file serves. Where others than the folder's owner may make entries in it (a folder every user
// may write), they could hold both names for good: there every writer also takes the lock of
// the settings file itself, last, and that alone is the turn where neither name serves (a
// process that holds the file locked there holds up writes until the wait ends). Nothing is
// ever made for a file that is no regular file (a device, a FIFO). The wait ends once waitMs
// pass without progressed() answering true.
class WriterTurn
{
public:
    // The error of a writer that finds neither lock file usable: it has no turn to take.
    static constexpr int NoTurnError = ENOLCK;

    WriterTurn(const FilePlace& file, int waitMs, const ExclusiveFileLock::Progress& progressed);
    ~WriterTurn();
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;

    // 0 when the turn is had; EWOULDBLOCK when the wait ended without it; NoTurnError when
    // neither lock file can serve; else the error that left the writer without a lock (the
    // file no regular file).
    int Error() const { return m_error; }

private:
    int TakeLockFiles(const FilePlace& file, const struct stat& place, const struct stat* written, int waitMs,
                      const ExclusiveFileLock::Progress& progressed);
    // The lock of the file itself (flock), on the file its name still gives.
    int TakeFileItself(int folder, const std::string& name, int waitMs, const ExclusiveFileLock::Progress& progressed);

    std::unique_ptr<ExclusiveFileLock> m_lockFile;
    std::unique_ptr<ExclusiveFileLock> m_turnFile;
    int m_file = -1; // the file itself, where others may make entries beside it
    int m_error = 0;
};
} // namespace FileSystem
