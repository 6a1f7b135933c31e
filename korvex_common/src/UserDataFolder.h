#pragma once
// The user's data folder: where the add-on keeps the user's settings, the page's files, the
// cookie store and the browser's stored values. Chosen once per process by the rule of trust
// of FolderTrust (every folder on its way from "/" is root's or the user's and nobody else
// may write it), and made then with the add-on's own modes, so the choice made at the start
// holds for the run:
// - "<product folder>/<module>/<user>", made below the machine-wide root with "Korvex" and
//   the module's folder shared by all users (01777) and the user's own 0700;
// - else the module's folder in the user's own data folder (OwnData): in the home, or, for a
//   user without a home to write in, in the temporary or runtime folder, which do not
//   outlive the machine's start.
// Whatever the rule refuses is logged once, with the folder and why, and told to the host
// (Notices). Where the folder chosen is another than the one an earlier release keeps the
// user's data in, what that one holds is carried over at every start, when it passes the rule
// for reading (FolderTrust::OpenForReading): copied, never moved, what changed there since the
// last carry (FolderCarry), the settings merged key by key under their writers' turn; never
// into a folder that does not outlive the machine's start. Paths are UTF-8.

#include "KXExport.h"

#include <string>
#include <vector>

namespace FolderCarry
{
struct Bounds;
class Carry;
struct SourceRecord;
} // namespace FolderCarry

class KX_EXPORT UserDataFolder
{
public:
    // The choice of this process, made (and carried into) at the first call.
    static const UserDataFolder& Get();
    // Whether this process chose already (a path in the folder can only have been built
    // since).
    static bool Chosen();
    // Takes the folder another process of the user chose, in place of a choice of its own
    // (the browser's web processes take the browser process's, which they may not judge from
    // inside their sandbox): nothing is made or carried. Only before the first Get.
    static void Adopt(const std::string& path);

    // The folder, as walked (links resolved), without a trailing separator; the named folder
    // when none could be had.
    const std::string& Path() const { return m_path; }
    // The folder held open (a path-only descriptor), -1 when none could be had: what is in it
    // is opened from here.
    int Descriptor() const { return m_fd; }
    // Why none could be had; empty when one was.
    const std::string& WhyNot() const { return m_whyNot; }
    // Why the folder cannot hold the user's data now: none could be had, or the folder held
    // is no longer the user's alone (its mode changed meanwhile). Empty when it can.
    std::string WhyNotNow() const;
    // Whether the path lies in the folder (a path built from Path()).
    bool Holds(const std::string& path) const;
    // The path of a path in the folder, from the folder on ("a/b"); empty when it is not in it.
    std::string Inside(const std::string& path) const;
    // Makes the folder at the path inside (mode 0700) when missing, judged along its whole way
    // from "/"; its path as walked, or empty with why in whyNot.
    std::string MakeFolder(const std::string& inside, std::string& whyNot) const;
    // Makes the file at the path inside (empty, mode 0600) when missing, or keeps one of the
    // user's private, opened from the folder held, never through a link at its name: 0, or
    // the error (EPERM for another user's file, ENODEV for one that is no regular file).
    int MakePrivateFile(const std::string& inside) const;
    // What the choice told the user, each once, in order: refusals, the fallback taken, what
    // was carried over.
    const std::vector<std::string>& Notices() const { return m_notices; }
    // The earlier releases' places of the user's data this folder is carried from (paths).
    std::vector<std::string> EarlierPlaces() const;
    // The settings file of an earlier place, read as a carry reads it (judged along its path,
    // never through a link): 0, or the error (ENOENT where it holds none).
    static int ReadEarlierSettings(const std::string& place, std::string& text);

    // The user's own data folder, where the add-on keeps what is the user's alone when the
    // product folder cannot hold it: the folder set (CUtils::SetUserKeyFolder); else
    // "<home>/.local/share/Korvex" (the home from the password database) while the home can
    // hold it as the user's own; else, for a user without a home to write in, "Korvex" in the
    // user's temporary folder (UserFolders::TemporaryFolder), else in the user's runtime
    // folder (temporary set: neither outlives the machine's start). Made (0700) when missing.
    // Empty when none serves, why in whyNot.
    static std::string OwnData(bool& temporary, std::string& whyNot);
    // The folder of the user's data-protection key: the folder set; else the user's own data
    // folder in the home (which takes the key a release kept in the user's data folder in the
    // temporary or runtime folder, when it holds none yet); else the folder of the home where
    // an earlier release kept the key,
    // while it holds one this process reads (nothing is made there: what that release sealed
    // opens, and what this one seals it opens); else, for a user without a home to write in,
    // the user's data folder (Get), which keeps the key as long as what it protects.
    static std::string KeyFolder();

    UserDataFolder(const UserDataFolder&) = delete;
    UserDataFolder& operator=(const UserDataFolder&) = delete;
    ~UserDataFolder();

private:
    UserDataFolder() = default;
    void Choose();
    void CarryFrom(const std::string& earlier);
    void CarryFrom(const std::string& earlier, const FolderCarry::Bounds& bounds);
    // The settings file's part of a carry: its keys merged, or the whole file where there is
    // none yet. Whether anything was taken.
    bool CarrySettings(FolderCarry::Carry& carry, FolderCarry::SourceRecord& record, const std::string& source,
                       const FolderCarry::Bounds& bounds);
    void Tell(bool error, const std::string& text);
    static void CarryKeyInto(const std::string& home);

    std::string m_path;
    int m_fd = -1;
    std::string m_whyNot;
    std::vector<std::string> m_notices;
};
