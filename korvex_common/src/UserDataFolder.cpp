#include "UserDataFolder.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Network/CookiesManager.h"
#include "platform/DataProtection.h"
#include "platform/FileSystem.h"
#include "platform/FolderCarry.h"
#include "platform/FolderTrust.h"
#include "platform/SystemInfo.h"
#include "platform/UserFolders.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{
// The product folder under the machine-wide root, and how many levels below the root are
// shared by every user: "Korvex" and the module's folder.
constexpr const char* ProductFolderName = "Korvex";
constexpr size_t SharedLevels = 2;
// The user's own data folder in the home, and the folder of it in the temporary or runtime
// folder of a user without a home to write in.
constexpr const char* HomeDataBelowHome = "/.local/share/Korvex";
constexpr const char* OwnDataInTemporaryFolder = "/Korvex";
// How long a start waits for another process of the user that carries the user's earlier
// data meanwhile: past it the start goes on without carrying (what that process carries is in
// the folder when it is done, and the rest is carried at a later start), so that no start
// waits on another's carry, nor on one stopped half-way.
constexpr int CarryWaitMs = 2000;
// The longest settings file a carry reads (far past what a settings writer makes).
constexpr int64_t MaxCarriedSettingsBytes = 16LL << 20;
// What a data folder holds beside the add-ons' folders.
constexpr const char* SettingsName = "config.ini";
constexpr const char* HostDatabaseName = "Korvec.db";
constexpr const char* StorageName = "persistent_storage";
constexpr const char* OlderCookieFolder = "cookies";
constexpr const char* CookiesName = "Cookies";
// The browser's own cookie database in its cookie folder, and the folder of the pages' stored
// values there (local storage, IndexedDB).
constexpr const char* BrowserCookiesName = "cookies.sqlite";
constexpr const char* BrowserStorageFolder = "storage";
// The key the browser salts the names of the pages' folders there with.
constexpr const char* BrowserStorageKey = "salt";
// The browser's home folder for a user without one (the browser makes it; nothing of it is
// the user's data).
constexpr const char* BrowserHomeFolder = "browser-home";

std::mutex g_adoptMutex;
std::string g_adopted;
std::atomic<bool> g_chosen{false};

std::string Utf8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

std::string WithoutTrailingSeparators(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string ParentOf(const std::string& path)
{
    const size_t separator = path.rfind('/');
    return separator == std::string::npos || separator == 0 ? std::string("/") : path.substr(0, separator);
}

// Whether the two descriptors hold the same folder.
bool IsFolderHeld(int one, int other)
{
    struct stat a = {}, b = {};
    return ::fstat(one, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why the folder held cannot be written: on a file system mounted read-only. Empty otherwise.
std::string WhyNotWritable(const FolderTrust::Folder& folder)
{
    struct statfs info = {};
    if (::fstatfs(folder.Descriptor(), &info) == 0 && (info.f_flags & ST_RDONLY) != 0)
        return folder.Path() + ": on a file system mounted read-only";
    return std::string();
}

// The folder at path (made as making says), when it passes the rule and can be written.
FolderTrust::Folder Have(const std::string& path, const FolderTrust::Making& making, std::string& whyNot)
{
    FolderTrust::Folder folder = FolderTrust::OpenOrMake(path, making);
    whyNot = folder.IsOpen() ? WhyNotWritable(folder) : folder.WhyNot();
    if (!whyNot.empty())
        folder = FolderTrust::Folder();
    return folder;
}

// "<home>/.local/share/Korvex" while the home can hold it as the user's own, made once per
// process; empty (why in whyNot) for a user without a home to write in.
const std::string& HomeDataFolder(std::string& whyNot)
{
    static std::once_flag once;
    static std::string* folder = nullptr; // lives to the end of the process
    static std::string* why = nullptr;
    std::call_once(once,
                   []
                   {
                       folder = new std::string();
                       why = new std::string();
                       const std::string home = SystemInfo::HomeFolder();
                       if (home.empty() || home[0] != '/')
                       {
                           *why = "the user has no home";
                           return;
                       }
                       const FolderTrust::Folder made = Have(UserFolders::HomeData(), {home, 0}, *why);
                       if (made.IsOpen())
                           *folder = made.Path();
                   });
    whyNot = *why;
    return *folder;
}

struct OwnDataChoice
{
    std::string path;
    bool temporary = false;
    std::string whyNot;
};

// The user's own data folder when none is set, chosen once per process.
const OwnDataChoice& DefaultOwnData()
{
    static std::once_flag once;
    static OwnDataChoice* choice = nullptr; // lives to the end of the process
    std::call_once(once,
                   []
                   {
                       choice = new OwnDataChoice();
                       std::string why;
                       choice->path = HomeDataFolder(why);
                       if (!choice->path.empty())
                           return;
                       choice->whyNot = why;
                       choice->temporary = true;
                       std::string whyNotTemporary;
                       const std::string temporary = UserFolders::TemporaryFolder(true, whyNotTemporary);
                       if (!temporary.empty())
                       {
                           const FolderTrust::Folder made =
                               Have(temporary + OwnDataInTemporaryFolder, {temporary, 0}, whyNotTemporary);
                           if (made.IsOpen())
                           {
                               choice->path = made.Path();
                               return;
                           }
                       }
                       choice->whyNot += "; " + whyNotTemporary;
                       const std::string runtime = UserFolders::RuntimeFolder();
                       std::string whyNotRuntime = "the user has no runtime folder of the user's own";
                       if (!runtime.empty())
                       {
                           const FolderTrust::Folder made =
                               Have(runtime + OwnDataInTemporaryFolder, {runtime, 0}, whyNotRuntime);
                           if (made.IsOpen())
                           {
                               choice->path = made.Path();
                               return;
                           }
                       }
                       choice->whyNot += "; " + whyNotRuntime;
                   });
    return *choice;
}

// The folder set for the user's own data (tests, hosts), when one is.
std::string SetOwnData()
{
    const std::string set = UserFolders::Data();
    return set == UserFolders::HomeData() ? std::string() : WithoutTrailingSeparators(set);
}

// The places of earlier releases each data folder's carry found, by the folder's path: kept
// beside the class rather than in it, whose layout hosts were built against.
std::mutex& EarlierPlacesLock()
{
    static std::mutex lock;
    return lock;
}

std::map<std::string, std::vector<std::string>>& EarlierPlacesOf()
{
    static std::map<std::string, std::vector<std::string>> places;
    return places;
}
} // namespace

std::vector<std::string> UserDataFolder::EarlierPlaces() const
{
    const std::lock_guard<std::mutex> lock(EarlierPlacesLock());
    const auto found = EarlierPlacesOf().find(m_path);
    return found != EarlierPlacesOf().end() ? found->second : std::vector<std::string>();
}

// ---- Choice ----------------------------------------------------------------------------------

const UserDataFolder& UserDataFolder::Get()
{
    static std::once_flag once;
    static UserDataFolder* folder = nullptr; // lives to the end of the process
    std::call_once(once,
                   []
                   {
                       folder = new UserDataFolder();
                       folder->Choose();
                       g_chosen = true;
                   });
    return *folder;
}

bool UserDataFolder::Chosen()
{
    return g_chosen.load();
}

void UserDataFolder::Adopt(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_adoptMutex);
    g_adopted = WithoutTrailingSeparators(path);
}

UserDataFolder::~UserDataFolder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void UserDataFolder::Tell(bool error, const std::string& text)
{
    m_notices.push_back(text);
    if (error)
        KX_LOG_ERROR("{0}", text);
    else
        KX_LOG_INFO("{0}", text);
}

void UserDataFolder::Choose()
{
    std::string adopted;
    {
        std::lock_guard<std::mutex> lock(g_adoptMutex);
        adopted = g_adopted;
    }
    if (!adopted.empty())
    {
        m_path = adopted;
        FolderTrust::Folder folder = FolderTrust::Open(adopted, FolderTrust::End::Own);
        int fd = folder.IsOpen() ? ::fcntl(folder.Descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
        // Inside the browser's sandbox the folders on the way are the sandbox's own: the folder
        // itself must still be the user's alone.
        if (fd < 0)
        {
            fd = ::open(adopted.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st = {};
            if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
                            !FolderTrust::WhyOthersMayWrite(fd).empty()))
            {
                ::close(fd);
                fd = -1;
            }
        }
        m_fd = fd;
        if (m_fd < 0)
            m_whyNot = folder.WhyNot().empty() ? adopted + ": not the user's own" : folder.WhyNot();
        return;
    }

    const std::string root =
        WithoutTrailingSeparators(CUtils::ToNativePath(CUtils::GetSystemProgramDataPath()));
    const std::string module = Utf8(CUtils::GetModuleId(false));
    const std::string named =
        root + "/" + ProductFolderName + "/" + module + "/" + Utf8(CUtils::GetOsUserId());
    // Where the user's data were kept by earlier releases: the named folder, and the module's
    // folder in the user's own data folder, where the previous release went when it refused
    // the named one.
    const std::string set = SetOwnData();
    const std::string earlierOwn = (set.empty() ? UserFolders::HomeData() : set) + "/" + module;
    m_path = named;

    // The machine-wide root is the system's (or the host's, or a test's); one that is not
    // there yet is made as the folders above the product folder always were.
    if (!root.empty() && root[0] == '/' && !FileSystem::Exists(root))
        for (size_t separator = root.find('/', 1);; separator = root.find('/', separator + 1))
        {
            const std::string prefix = root.substr(0, separator);
            if (!FileSystem::Exists(prefix))
                FileSystem::MakeDirectory(prefix);
            if (separator == std::string::npos)
                break;
        }
    std::string whyNotNamed;
    FolderTrust::Folder chosen = Have(named, {root, SharedLevels}, whyNotNamed);
    bool temporary = false;
    if (!chosen.IsOpen())
    {
        std::string whyNotOwn;
        const std::string own = OwnData(temporary, whyNotOwn);
        std::string whyNotFallback = whyNotOwn;
        if (!own.empty())
            chosen = Have(own + "/" + module, {own, 0}, whyNotFallback);
        if (!chosen.IsOpen())
        {
            m_whyNot = whyNotNamed;
            Tell(true, "The user's data folder " + named + "/ is not used (" + whyNotNamed +
                           "), nor can the user's own data folder be used (" + whyNotFallback +
                           "): the user's settings, cookies and stored data are neither read nor written");
            return;
        }
        Tell(true, "The user's data folder " + named + "/ is not used (" + whyNotNamed +
                       "): the user's data are kept in " + chosen.Path() + "/" +
                       (temporary ? ", which does not outlive the machine's start" : ""));
    }
    // A mode the add-on changed on a folder the user had is told with the rest (the log and
    // the console have it already).
    m_notices.insert(m_notices.end(), chosen.ModesChanged().begin(), chosen.ModesChanged().end());
    m_path = chosen.Path();
    m_fd = ::fcntl(chosen.Descriptor(), F_DUPFD_CLOEXEC, 0);
    if (m_fd < 0)
    {
        m_whyNot = m_path + ": " + std::strerror(errno);
        return;
    }
    // One bound on the carry's waits for both sources: the start goes on after it.
    const FolderCarry::Bounds bounds;
    // Where releases before this one kept the user's data: the named folder; the module's folder
    // in the user's own data folder; and, for a user without a home to write in, that folder in
    // the user's temporary folders and runtime folder.
    std::vector<std::string> earlierPlaces = {named, earlierOwn};
    if (set.empty())
    {
        std::vector<std::string> temporaries = UserFolders::TemporaryFolders();
        const std::string runtime = UserFolders::RuntimeFolder();
        if (!runtime.empty())
            temporaries.push_back(runtime);
        for (const std::string& folder : temporaries)
            earlierPlaces.push_back(folder + OwnDataInTemporaryFolder + "/" + module);
    }
    for (const std::string& earlier : earlierPlaces)
    {
        if (!temporary)
        {
            CarryFrom(earlier, bounds);
            continue;
        }
        // Carried in again at the next start, what lies there would come back over what the
        // user stored since, which the machine's start took away.
        const FolderTrust::Folder source = FolderTrust::OpenForReading(earlier);
        if (source.IsOpen() && !IsFolderHeld(source.Descriptor(), m_fd))
            Tell(false, "What an earlier release kept for the user in " + source.Path() + "/ is not carried into " +
                            m_path + "/, which does not outlive the machine's start");
    }
}

// ---- Carry -----------------------------------------------------------------------------------

void UserDataFolder::CarryFrom(const std::string& earlier)
{
    CarryFrom(earlier, FolderCarry::Bounds());
}

void UserDataFolder::CarryFrom(const std::string& earlier, const FolderCarry::Bounds& bounds)
{
    const FolderTrust::Folder source = FolderTrust::OpenForReading(earlier);
    if (!source.IsOpen())
    {
        // Nothing there (or nothing on the way): nothing to carry.
        if (source.Error() != ENOENT)
            Tell(true, "What an earlier release kept for the user in " + earlier +
                           "/ is not carried over: " + source.WhyNot());
        return;
    }
    if (IsFolderHeld(source.Descriptor(), m_fd))
        return; // the folder in use itself (a link of the user's leads there)
    // What it holds for a key when this release writes the key tells, at a later carry, which
    // side changed the key later.
    {
        const std::lock_guard<std::mutex> lock(EarlierPlacesLock());
        std::vector<std::string>& places = EarlierPlacesOf()[m_path];
        if (std::find(places.begin(), places.end(), source.Path()) == places.end())
            places.push_back(source.Path());
    }
    const std::string notNow = "What an earlier release kept for the user in " + earlier + "/ is not carried over now: ";
    FolderCarry::CarriedMarks marks;
    if (const int error = marks.Take(m_fd, CarryWaitMs))
    {
        if (error == EWOULDBLOCK)
            Tell(false, notNow + "another process of the user carries it into " + m_path +
                            "/ meanwhile; what is not carried yet is carried at a later start");
        else
            Tell(true, notNow + "the mark of what " + m_path + "/ holds already cannot be had (" +
                           std::strerror(error) + ")");
        return;
    }
    FolderCarry::Record record;
    if (const int error = record.Read(m_fd))
    {
        Tell(true, notNow + "the record of what was carried into " + m_path + "/ cannot be read (" +
                       std::strerror(error) + ")");
        return;
    }
    // A source marked as carried before carries kept a record: what it holds now counts as
    // carried, so nothing the user removed since comes back.
    const bool adopt = !record.Has(earlier) && marks.Has(earlier);
    FolderCarry::SourceRecord& carried = record.Of(earlier);
    FolderCarry::Carry carry(source.Descriptor(), m_fd, source.Path(), m_path, bounds, &carried);
    if (adopt)
        carry.Adopt(marks.MarkedNs());
    const bool settingsTaken = CarrySettings(carry, carried, source.Path(), bounds);
    carry.Sync(HostDatabaseName, FolderCarry::Kind::Rows);
    carry.Sync(StorageName, FolderCarry::Kind::StoredValues);
    std::vector<std::string> files, folders;
    carry.List(files, folders);
    for (const std::string& folder : folders)
    {
        if (folder == BrowserHomeFolder)
            continue;
        std::unique_ptr<FolderCarry::Carry> inner = carry.Into(folder);
        if (!inner)
            continue;
        if (folder == CookiesManager::BrowserVersionFolder)
        {
            if (std::unique_ptr<FolderCarry::Carry> cookies = inner->Into(OlderCookieFolder))
            {
                cookies->Sync(CookiesName, FolderCarry::Kind::Cookies);
                cookies->Sync(BrowserCookiesName, FolderCarry::Kind::BrowserCookies);
                cookies->SyncKeyedTree(BrowserStorageFolder, BrowserStorageKey);
            }
            continue;
        }
        if (folder == OlderCookieFolder)
        {
            inner->Sync(CookiesName, FolderCarry::Kind::Cookies);
            continue;
        }
        // An add-on's folder: the files its pages stored.
        std::vector<std::string> stored, inside;
        inner->List(stored, inside);
        for (const std::string& file : stored)
            inner->Sync(file, FolderCarry::Kind::File);
    }
    const FolderCarry::Carry::Progress& done = carry.Done();
    const int recorded = record.Write(m_fd);
    // Marked carried (as carries before records read the mark) once all of it arrived.
    if (recorded == 0 && done.putOff.empty() && done.refusals.empty() && !marks.Has(earlier))
        marks.Add(earlier);
    const auto joined = [](const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& line : lines)
            text += (text.empty() ? "" : "; ") + line;
        return text;
    };
    if (done.files > 0 || settingsTaken)
        Tell(false, "What an earlier release kept for the user in " + source.Path() + "/ was copied into " + m_path +
                        "/ (" + std::to_string(done.files) + " files, " + std::to_string(done.bytes) + " bytes" +
                        (settingsTaken ? ", and settings" : "") +
                        "): a host of the earlier release still running keeps writing " + source.Path() +
                        "/, and what it writes there is carried over at the next start");
    if (!done.decisions.empty())
        Tell(false, "What both " + source.Path() + "/ and " + m_path + "/ hold was decided: " + joined(done.decisions));
    if (!done.putOff.empty())
        Tell(true, "Not carried over from " + source.Path() + "/ now (tried again at the next start): " +
                       joined(done.putOff));
    if (!done.refusals.empty())
        Tell(true, "Not carried over from " + source.Path() + "/ (neither read nor copied): " + joined(done.refusals));
    if (recorded != 0)
        Tell(true, "The record of what was carried into " + m_path + "/ cannot be written (" +
                       std::strerror(recorded) + "): what was carried now is carried again at the next start");
}

bool UserDataFolder::CarrySettings(FolderCarry::Carry& carry, FolderCarry::SourceRecord& record,
                                   const std::string& source, const FolderCarry::Bounds& bounds)
{
    std::string text;
    FolderCarry::Look look;
    if (carry.Read(SettingsName, text, look, MaxCarriedSettingsBytes) != FolderCarry::Outcome::Copied)
        return false; // none there, or refused (said with the refusals)
    const auto last = record.files.find(SettingsName);
    if (record.hasSettings && last != record.files.end() && last->second.source == look)
        return false; // unchanged since the last carry
    const ConfigImpl::CarriedSettings theirs = ConfigImpl::SettingsOf(text);
    const auto remember = [&]
    {
        record.files[SettingsName] = FolderCarry::CarriedFile{look, carry.TargetLook(SettingsName), {}, {}};
        record.hasSettings = true;
        record.settings = theirs;
    };
    // Marked carried before: taken as carried unless written since the mark, and then merged
    // as a first carry is.
    const bool adoptedAsItStands = carry.Adopting() && !carry.WrittenSinceMark(look);
    if (adoptedAsItStands)
    {
        remember();
        return false;
    }
    // The whole file where none is here yet (its comments and other sections too).
    if (!record.hasSettings && !carry.TargetLook(SettingsName).Exists())
    {
        const FolderCarry::Outcome written = carry.WriteNew(SettingsName, text, look);
        if (written == FolderCarry::Outcome::Copied)
        {
            remember();
            return true;
        }
        if (written != FolderCarry::Outcome::Present)
            return false; // refused, and said so
    }
    size_t taken = 0;
    std::vector<std::string> decisions;
    // Within what is left of the carry's waits.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bounds.waitsEnd -
                                                                           std::chrono::steady_clock::now());
    ConfigImpl::EarlierSettings earlier;
    earlier.place = source;
    earlier.settings = theirs;
    earlier.modifiedNs = look.modifiedNs;
    // Change times a release that keeps them left there.
    FolderCarry::Look timesLook;
    if (carry.Read(ConfigImpl::ChangeTimesName(SettingsName), earlier.changeTimes, timesLook,
                   MaxCarriedSettingsBytes) != FolderCarry::Outcome::Copied)
        earlier.changeTimes.clear();
    if (record.hasSettings)
    {
        earlier.base = &record.settings;
        if (last != record.files.end() && last->second.source.Exists())
            earlier.baseModifiedNs = last->second.source.modifiedNs;
    }
    const int error = ConfigImpl::MergeSettings(m_fd, SettingsName, m_path + "/" + SettingsName, earlier,
                                                static_cast<int>(left.count()), taken, decisions);
    if (error != 0)
    {
        Tell(true, "The settings of " + source + "/" + SettingsName + " are not carried over into " + m_path + "/" +
                       SettingsName + " now (tried again at the next start): " + std::strerror(error));
        return false;
    }
    for (const std::string& decision : decisions)
        Tell(false, "What both " + source + "/" + SettingsName + " and " + m_path + "/" + SettingsName +
                        " hold was decided: " + decision);
    remember();
    return taken > 0;
}

int UserDataFolder::ReadEarlierSettings(const std::string& place, std::string& text)
{
    const FolderTrust::Folder source = FolderTrust::OpenForReading(place);
    if (!source.IsOpen())
        return source.Error() != 0 ? source.Error() : ENOENT;
    FolderCarry::Carry carry(source.Descriptor(), source.Descriptor(), source.Path(), source.Path(),
                             FolderCarry::Bounds());
    FolderCarry::Look look;
    const FolderCarry::Outcome read = carry.Read(SettingsName, text, look, MaxCarriedSettingsBytes);
    return read == FolderCarry::Outcome::Copied ? 0 : read == FolderCarry::Outcome::Absent ? ENOENT : EACCES;
}

// ---- The data-protection key ----------------------------------------------------------------

void UserDataFolder::CarryKeyInto(const std::string& home)
{
    // Once per process: the key a release kept in the user's data folder in the temporary or
    // runtime folder (a user without a home to write in then) arrives in the home, where
    // nothing else is yet, so that what that release sealed opens and outlives the machine's
    // start.
    static std::once_flag once;
    std::call_once(once,
                   [&]
                   {
                       const FolderTrust::Folder target = FolderTrust::OpenForReading(home);
                       if (!target.IsOpen() || DataProtection::CheckUserKeyIn(target.Descriptor()) != ENOENT)
                           return;
                       const std::string module = Utf8(CUtils::GetModuleId(false));
                       std::vector<std::string> places = UserFolders::TemporaryFolders();
                       const std::string runtime = UserFolders::RuntimeFolder();
                       if (!runtime.empty())
                           places.push_back(runtime);
                       for (const std::string& place : places)
                       {
                           const std::string earlier = place + OwnDataInTemporaryFolder + "/" + module;
                           const FolderTrust::Folder source = FolderTrust::OpenForReading(earlier);
                           if (!source.IsOpen() || DataProtection::CheckUserKeyIn(source.Descriptor()) != 0)
                               continue;
                           FolderCarry::Carry carry(source.Descriptor(), target.Descriptor(), source.Path(),
                                                    target.Path(), FolderCarry::Bounds());
                           const FolderCarry::Outcome outcome = carry.CopyFile(DataProtection::UserKeyName);
                           if (outcome == FolderCarry::Outcome::Copied)
                               KX_LOG_INFO("The user's data-protection key in {0}/ was copied into {1}/",
                                           source.Path(), target.Path());
                           else if (outcome == FolderCarry::Outcome::Refused)
                               KX_LOG_ERROR("The user's data-protection key in {0}/ is not copied into {1}/: {2}",
                                            source.Path(), target.Path(), carry.Done().refusals.front());
                           return;
                       }
                   });
}

// ---- What the folder is now ------------------------------------------------------------------

std::string UserDataFolder::WhyNotNow() const
{
    if (m_fd < 0)
        return m_whyNot.empty() ? m_path + ": no folder" : m_whyNot;
    struct stat st = {};
    if (::fstat(m_fd, &st) != 0)
        return m_path + ": " + std::strerror(errno);
    if (st.st_uid != ::geteuid())
        return m_path + ": it belongs to user " + std::to_string(st.st_uid);
    const std::string why = FolderTrust::WhyOthersMayWrite(m_fd);
    return why.empty() ? std::string() : m_path + ": " + why;
}

bool UserDataFolder::Holds(const std::string& path) const
{
    return !Inside(path).empty();
}

std::string UserDataFolder::Inside(const std::string& path) const
{
    const std::string prefix = m_path == "/" ? m_path : m_path + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    return path.substr(prefix.size());
}

std::string UserDataFolder::MakeFolder(const std::string& inside, std::string& whyNot) const
{
    whyNot = WhyNotNow();
    if (!whyNot.empty())
        return std::string();
    FolderTrust::Folder made = Have(m_path + "/" + inside, {m_path, 0}, whyNot);
    return made.IsOpen() ? made.Path() : std::string();
}

int UserDataFolder::MakePrivateFile(const std::string& inside) const
{
    if (m_fd < 0)
        return ENOENT;
    // The folder held, whatever its path names now; the name never followed as a link.
    return FileSystem::MakePrivateFile("/proc/self/fd/" + std::to_string(m_fd) + "/" + inside);
}

// ---- The user's own data folder --------------------------------------------------------------

std::string UserDataFolder::OwnData(bool& temporary, std::string& whyNot)
{
    temporary = false;
    whyNot.clear();
    const std::string set = SetOwnData();
    if (!set.empty())
    {
        const FolderTrust::Folder made = Have(set, {ParentOf(set), 0}, whyNot);
        return made.IsOpen() ? made.Path() : std::string();
    }
    const OwnDataChoice& choice = DefaultOwnData();
    temporary = choice.temporary;
    whyNot = choice.whyNot;
    return choice.path;
}

std::string UserDataFolder::KeyFolder()
{
    const std::string set = UserFolders::Data();
    if (set != UserFolders::HomeData())
        return set;
    std::string whyNot;
    const std::string home = HomeDataFolder(whyNot);
    if (!home.empty())
    {
        CarryKeyInto(home);
        return home;
    }
    const std::string earlier = UserFolders::HomeData();
    const FolderTrust::Folder kept = earlier.empty() ? FolderTrust::Folder() : FolderTrust::OpenForReading(earlier);
    if (kept.IsOpen() && DataProtection::CheckUserKeyIn(kept.Descriptor()) == 0)
        return kept.Path();
    const UserDataFolder& data = Get();
    return data.Descriptor() >= 0 ? data.Path() : std::string();
}
