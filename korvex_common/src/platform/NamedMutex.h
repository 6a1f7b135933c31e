#pragma once
// A mutex shared by every process of the user under a name ("KXNetworkUseGuard",
// "Global_Korvex.Plugin.Update"): flock on "<root>/locks/<name>.lock", the root being
// the machine-wide application-data folder (CUtils::GetSystemProgramDataPath, or a root
// given explicitly, as Cradlerun gets it on its command line), when "locks" there is a
// folder of the user's own along its whole path (FolderTrust: nobody else can put another
// folder in place of any step). When it is not (an ordinary user under /var/lib, another
// user's folder in a root every user may write), the lock lives in folders of the user's own
// chosen from what every process of the user sees alike (the user's id, the password
// database), never from its session, runtime folder or HOME: "locks" in the user's data
// folder in the home (UserFolders::HomeData), else, for a user with no home to write in,
// "/tmp/korvex-<uid>/locks", or where another user took that name, in the first of its
// alternatives that is the user's (UserFolders::TemporaryFolder). The log says which, and
// why. The same name is taken in every other folder of the user's own that this release or
// an earlier one keeps the user's locks in ("/run/user/<uid>/Korvex/locks", each
// "/tmp/korvex-<uid>[.N]/locks" that is the user's, the data folder's), in one fixed order,
// the previous release's: a process of an earlier release, or one of this release that
// found its folders changed meanwhile (removed, given to others, a squat gone), is kept out
// all the same. The system releases the lock of a process that dies.
//
// Each object opens the files itself, so two objects of one name exclude each other
// even inside one process (also between threads).

#include "CUtils.h"
#include "NonCopyable.h"

#include <string>
#include <vector>

class NamedMutex : public NonCopyable
{
public:
    enum class OpenMode
    {
        OpenOrCreate, // makes the locks folder and the lock file when missing
        OpenExisting, // only a lock file that exists; nothing is made
    };

    // Opens or creates the lock file under the library's root; not taken yet.
    explicit NamedMutex(const std::string& name) : NamedMutex(name, LibraryRoot(), OpenMode::OpenOrCreate) {}
    // Opens the lock file under the root folder (UTF-8). Never throws: a lock file that
    // cannot be opened (no regular file, a link, or, opening existing only, none there) leaves
    // the object invalid.
    NamedMutex(const std::string& name, const std::string& root, OpenMode mode);
    // Releases the lock when held and closes the file.
    ~NamedMutex();

    bool IsValid() const { return m_valid; }
    // Waits for the lock: a negative time waits without limit, 0 only tries. True when
    // taken; false on time-out, on a failed lock call or for an invalid object.
    bool Lock(int timeoutMs);
    void Unlock();
    bool IsLocked() const { return m_locked; }

    // The lock file a name maps to (characters other than letters, digits, ".", "-"
    // and "_" become "_", so a name never leaves the locks folder).
    static std::string LockFilePath(const std::string& name) { return LockFilePath(name, LibraryRoot()); }
    static std::string LockFilePath(const std::string& name, const std::string& root);

    // Whether a mutex of this process holds the lock file open at fd (by device and inode):
    // a test of a lock file by another open of it would find this process's own lock there.
    static bool IsHeldHere(int fd);

    // Interval of timed waits, which poll the lock.
    static constexpr int PollIntervalMs = 5;

private:
    void NoteHeld(bool held) const;

    static std::string LibraryRoot()
    {
        return CUtils::WstringToStringUTF8(CUtils::GetSystemProgramDataPath());
    }

    // The lock file of the name in each folder that holds the user's locks, in the order they
    // are taken.
    std::vector<int> m_files;
    bool m_valid = false;
    bool m_locked = false;
};
