#include "UserDataFolder.h"
#include "CarryBeside.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Network/CookiesManager.h"
#include "platform/DataProtection.h"
#include "platform/FileSystem.h"
#include "platform/FolderCarry.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformReports.h"
#include "platform/SystemInfo.h"
#include "platform/UserFolders.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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
// The user's own log: what the product refused to take, where the user can read it whatever
// folder the library lies in. Started over past its bound.
constexpr const char* UsersLogName = "korvex.log";
constexpr off_t MaxUsersLogBytes = 1 << 20;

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

// Appends the line to the user's own log in the folder held, the user's file alone (0600),
// never through a link at its name; a log that is another's, or no regular file, is left.
void AppendToUsersLog(int folder, const std::string& text)
{
    const int fd = ::openat(folder, UsersLogName,
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat st = {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
    {
        if (st.st_size > MaxUsersLogBytes)
            (void)::ftruncate(fd, 0);
        const std::string line = CUtils::GetCurrentTimeAsString() + " " + text + "\n";
        // One write, so that lines of several processes do not mix.
        (void)!::write(fd, line.data(), line.size());
    }
    ::close(fd);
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

// One start's turn at carrying into the data folder, for every earlier place at once: the
// mark file held locked (other processes of the user wait for it at most FolderCarry::TurnWaitMs), the
// record, and each place's carry. What the start's share of time leaves of the page files is
// carried beside the host by one thread that holds the turn to its end.
struct PlaceCarry
{
    std::string earlier;
    FolderTrust::Folder source;
    std::unique_ptr<FolderCarry::Carry> carry;
    bool settingsTaken = false;
    // The add-ons' folders whose page files are carried, the next one, and the one under way
    // with its files and the next of them.
    std::vector<std::string> folders;
    size_t nextFolder = 0;
    std::unique_ptr<FolderCarry::Carry> inner;
    std::vector<std::string> files;
    size_t nextFile = 0;

    bool Finished() const { return nextFolder >= folders.size(); }
};

struct CarryTurn
{
    ~CarryTurn()
    {
        places.clear(); // their carries write through the descriptor
        if (target >= 0)
            ::close(target);
    }

    bool tried = false;
    bool taken = false;
    int takeError = 0;
    int recordError = 0;
    int target = -1; // the data folder, a descriptor of the turn's own
    std::string targetPath;
    FolderCarry::CarriedMarks marks;
    FolderCarry::Record record;
    std::vector<std::unique_ptr<PlaceCarry>> places;
};

// How often the carry beside the host writes its record.
constexpr std::chrono::seconds RecordEvery{2};

// The turn of the choice under way (Choose runs once, on one thread), null outside it.
CarryTurn* g_turnOfChoice = nullptr;

using Clock = std::chrono::steady_clock;

// Carries the page files of the place's add-on folders until all are (true), or until the
// time given passes or a stop comes (false; the place goes on from there).
bool CarryPageFiles(PlaceCarry& place, Clock::time_point until, const std::atomic<bool>* stop)
{
    while (place.nextFolder < place.folders.size())
    {
        if (!place.inner)
        {
            place.files.clear();
            place.nextFile = 0;
            place.inner = place.carry->Into(place.folders[place.nextFolder]);
            if (!place.inner)
            {
                ++place.nextFolder;
                continue;
            }
            std::vector<std::string> inside;
            place.inner->List(place.files, inside);
        }
        while (place.nextFile < place.files.size())
        {
            if ((stop != nullptr && stop->load()) || Clock::now() >= until)
                return false;
            place.inner->Sync(place.files[place.nextFile++], FolderCarry::Kind::File);
        }
        place.inner.reset();
        ++place.nextFolder;
    }
    return true;
}

using Teller = std::function<void(bool error, const std::string& text)>;

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "; ") + line;
    return text;
}

// What was copied from the place so far.
std::string CopiedText(const PlaceCarry& place, const std::string& target)
{
    const FolderCarry::Carry::Progress& done = place.carry->Done();
    const std::string& from = place.source.Path();
    return "What an earlier release kept for the user in " + from + "/ was copied into " + target + "/ (" +
           std::to_string(done.files) + " files, " + std::to_string(done.bytes) + " bytes" +
           (place.settingsTaken ? ", and settings" : "") + "): a host of the earlier release still running keeps writing " +
           from + "/, and what it writes there is carried over at the next start";
}

// Ends the turn: the record written, each place marked carried once all of it arrived, and
// what was carried, decided, put off and refused said.
void Conclude(CarryTurn& turn, const Teller& tell)
{
    const int recorded = turn.record.Write(turn.target);
    for (const std::unique_ptr<PlaceCarry>& place : turn.places)
    {
        const FolderCarry::Carry::Progress& done = place->carry->Done();
        const std::string& from = place->source.Path();
        // Marked carried (as carries before records read the mark) once all of it arrived.
        if (recorded == 0 && place->Finished() && done.putOff.empty() && done.refusals.empty() &&
            !turn.marks.Has(place->earlier))
            turn.marks.Add(place->earlier);
        if (done.files > 0 || place->settingsTaken)
            tell(false, CopiedText(*place, turn.targetPath));
        if (!done.decisions.empty())
            tell(false, "What both " + from + "/ and " + turn.targetPath + "/ hold was decided: " +
                            Joined(done.decisions));
        if (!done.putOff.empty())
            tell(true, "Not carried over from " + from + "/ now (tried again at the next start): " +
                           Joined(done.putOff));
        if (!place->Finished())
            tell(true, "Not carried over from " + from + "/ now (tried again at the next start): the page files of " +
                           std::to_string(place->folders.size() - place->nextFolder) +
                           " folders, as the host ended before they arrived");
        if (!done.refusals.empty())
            tell(true, "Not carried over from " + from + "/ (neither read nor copied): " + Joined(done.refusals));
    }
    if (recorded != 0)
        tell(true, "The record of what was carried into " + turn.targetPath + "/ cannot be written (" +
                       std::strerror(recorded) + "): what was carried now is carried again at the next start");
}

// The carry of what a start leaves beside the host: one thread, stopped between two files and
// joined when the process (or the library) ends, the turn's record written then.
std::mutex g_besideLock;
std::thread* g_beside = nullptr; // lives to the end of the process
pid_t g_besideOf = 0;
std::atomic<bool> g_stopBeside{false};

void StopCarryBeside()
{
    std::lock_guard<std::mutex> lock(g_besideLock);
    // A child forked without a new program has no such thread.
    if (g_beside == nullptr || g_besideOf != ::getpid() || !g_beside->joinable())
        return;
    g_stopBeside = true;
    g_beside->join();
}

// Carries the rest beside the host; false when no thread can be had (the caller finishes it).
bool CarryBeside(std::unique_ptr<CarryTurn>& turn)
{
    std::lock_guard<std::mutex> lock(g_besideLock);
    if (g_beside != nullptr)
        return false;
    try
    {
        CarryTurn* const held = turn.get();
        g_beside = new std::thread(
            [held]
            {
                const std::unique_ptr<CarryTurn> owned(held);
                try
                {
                    // The record written now and then, so that a host killed meanwhile leaves
                    // little to look at again.
                    for (const std::unique_ptr<PlaceCarry>& place : held->places)
                        while (!g_stopBeside && !CarryPageFiles(*place, Clock::now() + RecordEvery, &g_stopBeside))
                            held->record.Write(held->target);
                    Conclude(*held,
                             [](bool error, const std::string& text)
                             {
                                 if (error)
                                     KX_LOG_ERROR("{0}", text);
                                 else
                                     KX_LOG_INFO("{0}", text);
                             });
                }
                catch (const std::exception& e)
                {
                    KX_LOG_ERROR("The carry of the user's earlier data beside the host ended: {0}", e.what());
                }
            });
        turn.release(); // the thread's now
        g_besideOf = ::getpid();
        // Registered now, after everything the carry uses was made: it runs before they go.
        std::atexit(StopCarryBeside);
        return true;
    }
    catch (const std::system_error&)
    {
        return false;
    }
}
} // namespace

void EndCarryBeside()
{
    StopCarryBeside();
}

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
                       const int held = folder->m_fd;
                       if (held >= 0)
                           PlatformReports::SetUsersLog([held](const std::string& text)
                                                        { AppendToUsersLog(held, text); });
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
    // One turn for every place: settings, stores and cookies carried first, then the page
    // files while the start's share of time lasts, the rest beside the host.
    auto turn = std::make_unique<CarryTurn>();
    g_turnOfChoice = temporary ? nullptr : turn.get();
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
    g_turnOfChoice = nullptr;
    if (!turn->taken)
        return;
    size_t left = 0;
    for (const std::unique_ptr<PlaceCarry>& place : turn->places)
        if (!CarryPageFiles(*place, bounds.waitsEnd, nullptr))
            left += place->folders.size() - place->nextFolder;
    const Teller tell = [this](bool error, const std::string& text) { Tell(error, text); };
    if (left == 0)
    {
        Conclude(*turn, tell);
        return;
    }
    const std::string rest = "The page files an earlier release kept for the user in " + std::to_string(left) +
                             " folders are carried into " + m_path +
                             "/ beside the host, as their carry outlasts the start's share of time (" +
                             std::to_string(FolderCarry::DefaultWaitMs) +
                             " ms); what arrived is said in the log, and what the host's end leaves is carried at the "
                             "next start";
    // What arrived so far is said now (the rest in the log, once it arrived).
    std::vector<std::string> soFar;
    for (const std::unique_ptr<PlaceCarry>& place : turn->places)
        if (place->carry->Done().files > 0 || place->settingsTaken)
            soFar.push_back(CopiedText(*place, m_path));
    if (CarryBeside(turn))
    {
        for (const std::string& text : soFar)
            Tell(false, text);
        Tell(false, rest);
        return;
    }
    // No thread to carry them: carried now.
    for (const std::unique_ptr<PlaceCarry>& place : turn->places)
        CarryPageFiles(*place, Clock::time_point::max(), nullptr);
    Conclude(*turn, tell);
}

// ---- Carry -----------------------------------------------------------------------------------

void UserDataFolder::CarryFrom(const std::string& earlier)
{
    CarryFrom(earlier, FolderCarry::Bounds());
}

void UserDataFolder::CarryFrom(const std::string& earlier, const FolderCarry::Bounds& bounds)
{
    FolderTrust::Folder source = FolderTrust::OpenForReading(earlier);
    std::string whyNotOwn;
    if (!source.IsOpen() && source.Error() == FolderTrust::RefusedError)
    {
        // A folder of the user's alone is read where others may replace what lies above it (a
        // product folder a group may write): only the user put anything in it.
        FolderTrust::Folder own = FolderTrust::OpenOwnForReading(earlier);
        if (own.IsOpen())
            source = std::move(own);
        else
            whyNotOwn = own.WhyNot();
    }
    if (!source.IsOpen())
    {
        // Nothing there (or nothing on the way): nothing to carry.
        if (source.Error() != ENOENT)
            Tell(true, "What an earlier release kept for the user in " + earlier + "/ is not carried over: " +
                           source.WhyNot() +
                           (whyNotOwn.empty() ? "" : "; nor is it the user's own folder (" + whyNotOwn + ")"));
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
    // A carry outside a choice is a turn of its own, ended here.
    std::unique_ptr<CarryTurn> own;
    CarryTurn* turn = g_turnOfChoice;
    if (turn == nullptr)
    {
        own = std::make_unique<CarryTurn>();
        turn = own.get();
    }
    const std::string notNow = "What an earlier release kept for the user in " + earlier + "/ is not carried over now: ";
    if (!turn->tried)
    {
        turn->tried = true;
        turn->target = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        turn->targetPath = m_path;
        turn->takeError = turn->target < 0 ? errno : turn->marks.Take(turn->target, FolderCarry::TurnWaitMs);
        if (turn->takeError == 0)
            turn->recordError = turn->record.Read(turn->target);
        turn->taken = turn->takeError == 0 && turn->recordError == 0;
    }
    if (turn->takeError != 0)
    {
        if (turn->takeError == EWOULDBLOCK)
            Tell(false, notNow + "another process of the user carries it into " + m_path +
                            "/ meanwhile; what is not carried yet is carried at a later start");
        else
            Tell(true, notNow + "the mark of what " + m_path + "/ holds already cannot be had (" +
                           std::strerror(turn->takeError) + ")");
        return;
    }
    if (turn->recordError != 0)
    {
        Tell(true, notNow + "the record of what was carried into " + m_path + "/ cannot be read (" +
                       std::strerror(turn->recordError) + ")");
        return;
    }
    // A source marked as carried before carries kept a record: what it holds now counts as
    // carried, so nothing the user removed since comes back.
    const bool adopt = !turn->record.Has(earlier) && turn->marks.Has(earlier);
    FolderCarry::SourceRecord& carried = turn->record.Of(earlier);
    auto place = std::make_unique<PlaceCarry>();
    place->earlier = earlier;
    place->carry = std::make_unique<FolderCarry::Carry>(source.Descriptor(), turn->target, source.Path(), m_path,
                                                        bounds, &carried);
    FolderCarry::Carry& carry = *place->carry;
    if (adopt)
        carry.Adopt(turn->marks.MarkedNs());
    place->settingsTaken = CarrySettings(carry, carried, source.Path(), bounds);
    carry.Sync(HostDatabaseName, FolderCarry::Kind::Rows);
    carry.Sync(StorageName, FolderCarry::Kind::StoredValues);
    std::vector<std::string> files, folders;
    carry.List(files, folders);
    for (const std::string& folder : folders)
    {
        if (folder == BrowserHomeFolder)
            continue;
        if (folder != CookiesManager::BrowserVersionFolder && folder != OlderCookieFolder)
        {
            // An add-on's folder: the files its pages stored, carried last.
            place->folders.push_back(folder);
            continue;
        }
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
        inner->Sync(CookiesName, FolderCarry::Kind::Cookies);
    }
    place->source = std::move(source);
    turn->places.push_back(std::move(place));
    if (own)
    {
        CarryPageFiles(*turn->places.back(), Clock::time_point::max(), nullptr);
        Conclude(*turn, [this](bool error, const std::string& text) { Tell(error, text); });
    }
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
