#pragma once
// The file-system calls behind CUtils' file and folder helpers. Paths are UTF-8; the
// results carry the system error number (0 = success) so callers can log it.

#include "platform/FileStatus.h"
#include "platform/FilePlace.h"
#include "platform/FileReplacement.h"
#include "platform/FileLocks.h"
#include "platform/FilesInUse.h"
#include "platform/FileCopy.h"
#include "platform/TreeRemoval.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace FileSystem
{
// Whether the entry at path (a link as itself) lies inside the folder: the folders that hold
// it, resolved, are compared with the folder by identity, up to the root. The entry's folder
// must exist (false otherwise).
bool IsInside(const std::string& path, const FileIdentity& folder);
// Whether the path names the file system's root or a folder directly under it, judged on the
// path the system resolves (links, ".", ".." and repeated separators), never on its text: no
// such folder is ever one of ours to list or remove. followLastLink false judges a link in
// the last place as the link (what a removal removes); an empty path is refused.
bool IsRootOrTopLevel(const std::string& path, bool followLastLink);
bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);

struct Entry
{
    std::string name;
    Status status; // of the link's target when it resolves, else of the link
    bool isLink = false;
    bool isRealDirectory = false; // a folder, not a link to one
};

// Every entry but "." and "..", in the order the system gives them. False when the
// folder cannot be read.
bool ListDirectory(const std::string& path, std::vector<Entry>& entries);
// The entries of a folder other users may make entries in that are the user's own, each
// examined as itself (a link as the link) as FolderTrust looks at a step: what lies on a file
// system another user mounted, or what the user may not look at, is left out unasked (its
// daemon may answer as it likes, or never). False when the folder cannot be read.
bool ListOwnEntries(const std::string& path, std::vector<Entry>& entries);

int MakeDirectory(const std::string& path);
// Creates the folder with mode 0700 when missing; an existing folder of ours loses any
// group and other permissions. Fails for a link or a folder of another user.
int MakePrivateDirectory(const std::string& path);
// Creates the folder, of mode 0700, only when nothing is there: EEXIST when anything is.
int MakeNewPrivateDirectory(const std::string& path);
// Creates a new folder of mode 0700 named by the prefix and six random characters, under a
// name nobody could take first (mkdtemp); its path goes to made.
int MakeUniquePrivateDirectory(const std::string& prefix, std::string& made);
// The same in the folder held by folderFd (any descriptor of it, a path-only one too): the
// folder is made from the folder held, never through a path; its name goes to made.
int MakeUniquePrivateDirectoryAt(int folderFd, const std::string& prefix, std::string& made);
// Makes the folder at path (absolute) that every user of the machine shares, with the
// folders between it and below (which must be there) that are missing, each with mode 01777
// whatever the umask (every user may make entries, only their owners may remove them); the
// folder at path, when it is ours with another mode, gets that one. It serves only where
// nobody else can put another folder in its place nor take away what a user put in it, along
// its whole path (FolderTrust, End::Shared): 0, or the error (FolderTrust::RefusedError where
// the rule refuses it: another user's folder or link at a step, a folder others may write
// without the sticky bit), with why in whyNot.
int MakeSharedDirectory(const std::string& path, const std::string& below, std::string& whyNot);
int RemoveEmptyDirectory(const std::string& path);
// Lets every user read the file and only its owner write it (the owner's bits stay).
int MakeReadableByAll(const std::string& path);
int RemoveFile(const std::string& path); // never a folder; a link is removed as a link

// Creates or truncates the file.
int CreateEmptyFile(const std::string& path);
// O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600: EEXIST when anything is there already.
int CreateNewPrivateFile(const std::string& path);
// Makes an empty file of mode 0600 when nothing is there; an existing regular file of ours
// loses any group and other permissions. Fails for a link, for anything but a regular file
// and for a file of another user (EPERM).
int MakePrivateFile(const std::string& path);

// The error of OpenRegularFile (and of the copies) for a FIFO, socket or device, and for
// a file of the kernel's pseudo file systems (/proc, /sys and their kin).
constexpr int NotRegularFileError = ENODEV;

// Opens a file for reading only when it is a regular file of a real file system, checked
// on the opened descriptor (not on what the path named a moment before); the open never
// waits, as it would for a FIFO without a writer, and no read of what it opens can wait
// for ever (as one of /proc/kmsg would). The descriptor (the caller closes it), or -1 with
// error: EISDIR for a folder, NotRegularFileError for anything else that is no file, or
// the system error. status, when given, receives what the descriptor holds. extraFlags
// join the open's flags (O_NOFOLLOW, or O_CREAT for a missing file made with mode 0666).
int OpenRegularFile(const std::string& path, int& error, Status* status = nullptr, int extraFlags = 0);
// What OpenRegularFile finds at the path, the file closed again: 0 when it is a regular
// file, else its error.
int ExamineRegularFile(const std::string& path, Status& status);
// The bytes an unprivileged user may still write on the path's file system, -1 when
// unknown.
int64_t GetFreeBytes(const std::string& path);

int Rename(const std::string& from, const std::string& to);
// Renames only when nothing is at the target (EEXIST otherwise), atomically where the file
// system can.
int RenameNoReplace(const std::string& from, const std::string& to);
// Moves the file or folder at path (a link as itself) aside, to a new hidden name beside it
// made exclusively; aside receives that name.
int MoveAside(const std::string& path, std::string& aside);

int ReadWholeFile(const std::string& path, std::string& bytes);
// The same of a regular file only (as OpenRegularFile opens it): a FIFO, a device or a file
// of the kernel's pseudo file systems is refused without waiting for it.
int ReadWholeRegularFile(const std::string& path, std::string& bytes);

// The permission bits a new file of the user gets: 0666 narrowed by the process umask,
// read without changing it (the private mode 0600 when it cannot be read).
unsigned NewFileMode();
// Gives a file that was made private while it was written the mode of a new file of the
// user (NewFileMode).
int SetNewFileMode(const std::string& path);
// Flushes the file's bytes to the disk, so that a rename that follows never puts an empty
// or partial file in place after a crash.
int SyncFile(const std::string& path);

// Writes bytes to the file, truncating or appending; the file is made when missing.
int WriteFile(const std::string& path, const std::string& bytes, bool append);
} // namespace FileSystem
