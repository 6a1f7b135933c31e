#pragma once
// Whether a folder is the user's, decided along its whole path from "/" down, one step at a
// time through descriptors, never by asking about a path twice. A folder is the user's when
// nobody else can put anything in place of any step on the way to it:
// - every folder on the way belongs to the administrator or the user, and nobody else may
//   write it, or it has the sticky bit and the entry taken from it belongs to the
//   administrator or the user (nobody else may then rename or remove that entry);
// - a link on the way is followed only when the administrator or the user owns it (and it
//   stands where nobody else can replace it); its target is walked by the same rule;
// - the write permission of the user's private group lets nobody else write; an access list
//   that grants write to a group or named user does, and so does a FUSE file system that lets
//   other users in and checks no permission (its modes show what the kernel never enforces).
// Who owns a step is who really owns it: on a file system whose mounter the kernel knows
// apart from its files (FUSE: mountinfo's user_id=), one another user mounted is that user's
// at every step inside it, whatever its daemon reports, and nothing of it is asked at all (a
// daemon answers as it likes, or never); one the user or the administrator mounted is judged
// by what it reports. A name the user may not look at (EACCES, EPERM) is another user's.
// The home the password database gives, while the user owns it, is the user's: the folders
// above it are not judged once the walk reaches it, nor who else may write the home itself
// (a group-writable home, a container where the folders above show an unmapped owner); what
// lies below it is judged as everywhere.
// This is the rule OpenSSH applies to a user's files under StrictModes and systemd's path
// resolution applies with CHASE_SAFE. Paths are UTF-8. The user is the process's effective
// user; running as the administrator, only the administrator's folders count.

#include "platform/FileWriters.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace FolderTrust
{
// What the folder at the end of the path must be.
enum class End
{
    // The user's own, nobody else may write it: a folder to keep the user's data in.
    Own,
    // The user's or the administrator's, nobody else may write it: a folder whose content is
    // read (what an earlier release, or an installer for the user, left there).
    OwnOrAdministrator,
    // The user's or the administrator's, where nobody else may write, or which has the sticky
    // bit: a folder every user shares, in which nobody else may rename or remove what the user
    // or the administrator put there (the shared temporary folder).
    Shared,
};

// The error of a folder refused by the rule, a name the user may not look at included (the
// other errors are the system's: ENOENT for a step that is missing, ENOTDIR, ELOOP).
constexpr int RefusedError = EPERM;

// A folder the walk judged, held open (a path-only descriptor; open what is inside with
// openat from it), with its path as walked: links resolved, no "." or "..".
class Folder
{
public:
    Folder() = default;
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Descriptor() const { return m_fd; }
    // The path as walked (when open).
    const std::string& Path() const { return m_path; }
    // 0 when open; RefusedError or the system's error otherwise.
    int Error() const { return m_error; }
    // Why not (when not open): the step that failed and what is wrong with it.
    const std::string& WhyNot() const { return m_whyNot; }
    // Whether the walk made the folder at the end.
    bool WasMade() const { return m_made; }
    // Whether (when not open) something that is no folder of the user's stands at a step:
    // another user's folder, link or mount, a name the user may not look at, a file, a loop
    // of links. A name so taken is stepped around; any other failure is not the name's.
    bool IsTaken() const { return m_error == RefusedError || m_error == ENOTDIR || m_error == ELOOP; }
    // The modes the walk changed on folders the user had (each said once in the log and on
    // the console too): "<folder>: mode <before> made <after> (<why>)".
    const std::vector<std::string>& ModesChanged() const { return m_modesChanged; }

private:
    friend class Walk;
    int m_fd = -1;
    std::string m_path;
    int m_error = 0;
    std::string m_whyNot;
    bool m_made = false;
    std::vector<std::string> m_modesChanged;
};

// Opens the folder at path (absolute) when it passes the rule; changes nothing.
Folder Open(const std::string& path, End end);
// Why the folder at path does not pass the rule; empty when it does.
std::string WhyNot(const std::string& path, End end);

// Opens a folder whose content is read as the user's (what an earlier release, or an
// installer for the user, left there): judged as Open judges, the administrator's folder at
// the end taken too. A folder that is not the user's enough to keep data in is not the user's
// enough to read them from. What is read is read from the folder held, through its
// descriptor, never again by its path.
Folder OpenForReading(const std::string& path);

// Opens a folder of the user's own (the user's, nobody else may write it) whose content is
// read, also where a folder above it lets others replace its entries (a product folder made
// root:group 2775 on a lab machine): only the user can have put anything in a folder only the
// user may write, whatever stands above it, as long as it is read through the folder held and
// nothing is ever made or written there. Everything else is judged as OpenForReading judges
// it: a link on the way is followed only when root or the user owns it, a step of another
// user's or on another user's mount is refused, and so is a folder at the end that is not the
// user's alone (root's included: others could have moved one of root's there).
Folder OpenOwnForReading(const std::string& path);

// Who could change what a path leads to: whoever may replace an entry on the way (the
// writers of each folder taken from, or, where it has the sticky bit, its owner and the
// entry's), whoever may write what it ends at (a folder: whoever may put something in it,
// its owner alone where it has the sticky bit), through every link followed. Walked from "/"
// one step at a time through descriptors, nothing asked of a file system another user
// mounted (refused). A library's exposure is who could have the host run something else.
class Exposure
{
public:
    Exposure() = default;
    ~Exposure();
    Exposure(Exposure&& other) noexcept;
    Exposure& operator=(Exposure&& other) noexcept;
    Exposure(const Exposure&) = delete;
    Exposure& operator=(const Exposure&) = delete;

    // 0 when walked; RefusedError (another user's mount, a name the user may not look at) or
    // the system's error otherwise (ENOENT for a missing step).
    int Error() const { return m_error; }
    const std::string& WhyNot() const { return m_whyNot; }
    // The path as walked (links resolved).
    const std::string& Path() const { return m_path; }
    // What it ends at, as looked at.
    const struct stat& Status() const { return m_status; }
    // Everyone who could change it.
    const FileWriters& Writers() const { return m_writers; }
    // Why it is more exposed than other: the first place on its way that someone may change who
    // could not change what other leads to ("user 1001 may write /opt/korvex/probe"); empty
    // when nobody could.
    std::string WhyMoreExposedThan(const Exposure& other) const;
    // Opens what it ends at for reading, without blocking, from the folder walked, when it is
    // still what was looked at and a regular file: the descriptor (the caller closes it), or -1
    // with errno.
    int OpenRegularFile() const;

private:
    friend Exposure ExposureOf(const std::string& path);
    int m_error = 0;
    std::string m_whyNot;
    std::string m_path;
    struct stat m_status = {};
    FileWriters m_writers;
    // Each place on the way and who could change it there.
    std::vector<std::pair<std::string, FileWriters>> m_places;
    // The folder it lies in, held open (path-only), and its name there.
    int m_folderFd = -1;
    std::string m_name;
};

Exposure ExposureOf(const std::string& path);

// A file the product takes from a place (a settings file, a key, a library it loads, a program
// it runs), judged as OpenFile judges it, held open for reading, with its path as walked.
class File
{
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    // Open for reading (O_RDONLY), -1 when refused.
    int Descriptor() const { return m_fd; }
    // The path as walked (links resolved): what is loaded or run is named by it.
    const std::string& Path() const { return m_path; }
    // 0 when open; RefusedError or the system's error otherwise.
    int Error() const { return m_error; }
    // Why not: the step or the file that failed and what is wrong with it.
    const std::string& WhyNot() const { return m_whyNot; }

private:
    friend File OpenFile(const std::string& path);
    int m_fd = -1;
    std::string m_path;
    int m_error = 0;
    std::string m_whyNot;
};

// Opens the file at path (absolute) as one the product takes as its own or the administrator's,
// changing nothing: the folder it lies in passes the rule as a shared folder does (a folder
// every user may write counts when it has the sticky bit, which keeps what the user or the
// administrator put there theirs), and the file is a regular file of the user's or the
// administrator's that nobody else may write, and, in a folder others may write, has no other
// name (another user could have linked it there). A link at its name is followed when the user
// or the administrator owns it, its target judged the same way. Opened without blocking (a
// FIFO planted there holds nobody).
File OpenFile(const std::string& path);

// How OpenOrMake makes what is missing.
struct Making
{
    // The folder (absolute, a prefix of the path) below which missing folders are made; it
    // must be there, on a way that passes the rule.
    std::string below;
    // The first this many folders below it are shared by every user of the machine: made with
    // mode 01777 (each user may add an entry, none may remove another's), and one of the
    // user's own found open to others without the sticky bit gets it. The rest are the
    // user's: made with mode 0700, and one of the user's own found open to others (as a
    // umask of 002 with a group the user shares leaves it) loses their write permission.
    size_t sharedLevels = 0;
};

// Opens the folder at path (End::Own; End::Shared where it is one of the shared levels) as
// Open does, making each missing folder below making.below with the mode the add-on gives it,
// not the process's umask, and judging each after it is made; the folder at the end, when it
// is the user's and not shared, is made the user's alone (any group or other permission taken
// away). Nothing is made where the rule refuses the folder it would be made in. A mode changed
// on a folder the user had is said once (ModesChanged).
Folder OpenOrMake(const std::string& path, const Making& making);

// Why anyone but its owner may write the file or folder held open by fd (any descriptor,
// a path-only one too): it is on a file system another user mounted, others may, its group
// may and is not the user's private group, an access list lets a group or a named user, or it
// is on a FUSE file system that lets other users in and checks no permission; empty when
// nobody may.
std::string WhyOthersMayWrite(int fd);

// Says once, in the log and on the console, that the add-on changed the mode of a folder the
// user had, with the folder, both modes and why; the text said.
std::string TellModeChanged(const std::string& folder, mode_t before, mode_t after, const std::string& why);

// Looks at the entry name of the folder held by folderFd as itself (a link as the link), as
// the walk looks at each step: nothing is asked of a file system another user mounted, and a
// name the user may not look at is another user's. 0 with what it is in st; RefusedError
// with why (another user's mount, a name not to be looked at); or the system's error.
int LookAt(int folderFd, const std::string& name, struct stat& st, std::string& why);

// The same of many entries of one folder (a listing), the mounts read once.
class Entries
{
public:
    explicit Entries(int folderFd);
    ~Entries();
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    int LookAt(const std::string& name, struct stat& st, std::string& why);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Why the entry name of the folder at place (a link as itself), a folder that serves place
// (as a plug-in's pending update serves its plug-in folder), is not as much the user's as
// place itself is: it is no folder, it belongs to someone else than the user or the
// administrator, or someone may write it who may not replace it in place anyway (its group
// where place does not let that group write, others where place does not let them; a sticky
// place keeps its entries to their owners, so it lets nobody write in their place; an access
// list beyond the mode bits, which cannot be compared, lets nobody either). Empty when it is
// no more open than place.
std::string WhyMoreOpenThan(const std::string& place, const std::string& name);
} // namespace FolderTrust
