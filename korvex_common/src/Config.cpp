#include "Config.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "ModuleFiles.h"
#include "UserDataFolder.h"
#include "platform/FileSystem.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformReports.h"

#include <utf8.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace
{
constexpr const wchar_t* DefaultSectionName = L"Zentrak";
constexpr const char* NotInitializedText =
    "Config not yet initialized. Didn't you forget to call ConfigImpl::Reset?";
constexpr const char* InvalidEntryText =
    "Invalid configuration entry: keys and values must not contain line breaks, and keys must not be empty "
    "or contain '=', '[' or ';'";
constexpr const char* UndecodableEntryText = "Invalid configuration entry: keys and values must be UTF-8 text";
constexpr const char* PaddedValueText = "Invalid configuration entry: values must not begin or end with a "
                                        "blank or a tab, which the settings file does not keep";
// A failed write shows its warning at most this often across the process.
constexpr int64_t WriteErrorBoxIntervalMs = 10000;
// wcstoll's answer that stands for "no number".
constexpr long long NoNumber = -999999;
// The minidump kind of crash handling: indirectly referenced memory plus memory scan.
constexpr int MinidumpType = 80;

std::atomic<ConfigImpl* (*)()> g_factory{nullptr};
std::mutex g_pathsMutex;
std::wstring g_defaultConfigPath; // the Config_Default settings file of the process
bool g_firstInitializeDone = false;
std::wstring g_firstInitializePath;
std::atomic<int64_t> g_lastWriteErrorBoxMs{0};
std::atomic<ConfigImpl::WriteErrorHandler> g_writeErrorHandler{nullptr};
constexpr const char* Utf8ByteOrderMark = "\xEF\xBB\xBF";
// A file modified this recently could change again within its time stamps' granularity (two
// seconds on some file systems) and look unchanged: its settings are read again next time.
constexpr int64_t SettledFileAgeNs = 2000000000LL;
// Files whose settings are kept between reads; past it the kept ones are dropped.
constexpr size_t MaxKeptSettingsFiles = 16;
constexpr const char* WriteFailedText = "Unable to modify config file";
// A rewrite's answer, beside the system's errors: the file would grow past its bound.
constexpr int FileBoundReached = -1;

std::string EntryTooLargeText()
{
    return "Invalid configuration entry: keys and values must not be longer than " +
           std::to_string(ConfigImpl::MaxEntryBytes) + " bytes";
}

std::string FileTooLargeText()
{
    return "The settings file must not grow past " + std::to_string(ConfigImpl::MaxFileBytes) + " bytes";
}

// The length of the text's UTF-8 form.
size_t Utf8Length(const std::wstring& text)
{
    size_t length = 0;
    for (const wchar_t c : text)
    {
        const auto unit = static_cast<uint32_t>(c);
        // A surrogate is half of a character of four bytes.
        length += unit < 0x80                          ? 1
                  : unit < 0x800                       ? 2
                  : (unit >= 0xD800 && unit <= 0xDFFF) ? 2
                  : unit < 0x10000                     ? 3
                                                       : 4;
    }
    return length;
}

bool IsStripped(wchar_t c)
{
    return c == L' ' || c == L'\r' || c == L'\n' || c == L'\t';
}

std::wstring Strip(const std::wstring& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && IsStripped(text[begin]))
        ++begin;
    while (end > begin && IsStripped(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::wstring WidenBytes(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (unsigned char c : text)
        wide += static_cast<wchar_t>(c);
    return wide;
}

bool HasLineBreak(const std::wstring& text)
{
    return text.find_first_of(L"\r\n") != std::wstring::npos;
}

bool IsStrippedByte(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

// The text between begin and end without the blanks around it.
std::string_view StrippedBytes(std::string_view line, size_t begin, size_t end)
{
    while (begin < end && IsStrippedByte(line[begin]))
        ++begin;
    while (end > begin && IsStrippedByte(line[end - 1]))
        --end;
    return line.substr(begin, end - begin);
}

std::wstring Decoded(std::string_view bytes)
{
    return CUtils::StringUTF8ToWstring(std::string(bytes));
}

// What one line of the settings file is to its reader, whose rules a rewrite follows too. The
// marks the rules look for (";", "[", "]", "=", blanks) are ASCII, which no byte of a longer
// UTF-8 character is, so a line is read on its bytes and only its key, value and section
// name are decoded.
struct LineMeaning
{
    enum class Kind
    {
        Undecodable, // no UTF-8: no setting, kept as it is
        Blank,       // empty, or a comment (";")
        Bracket,     // "[", a section's header when it has "]"
        Text,        // anything else, a setting when it has "=" after a key
    };
    Kind kind = Kind::Blank;
    bool opensSection = false;
    std::wstring section;
    bool isSetting = false;
    std::wstring key; // lower case
    std::string_view value;
};

LineMeaning MeaningOf(std::string_view line)
{
    LineMeaning meaning;
    if (!utf8::is_valid(line.begin(), line.end()))
        meaning.kind = LineMeaning::Kind::Undecodable;
    else if (line.empty() || line[0] == ';')
        meaning.kind = LineMeaning::Kind::Blank;
    else if (line[0] == '[')
    {
        meaning.kind = LineMeaning::Kind::Bracket;
        const size_t close = line.find(']');
        meaning.opensSection = close != std::string_view::npos;
        if (meaning.opensSection)
            meaning.section = Decoded(line.substr(1, close - 1));
    }
    else
    {
        meaning.kind = LineMeaning::Kind::Text;
        const size_t equals = line.find('=');
        const std::string_view key =
            equals == std::string_view::npos ? std::string_view() : StrippedBytes(line, 0, equals);
        meaning.isSetting = !key.empty();
        if (meaning.isSetting)
        {
            meaning.key = CUtils::ToLowerCase(Decoded(key));
            meaning.value = StrippedBytes(line, equals + 1, line.size());
        }
    }
    return meaning;
}

// One line of the settings file: its bytes and its end as the file has them ("\n", "\r\n", or
// nothing for a last line without one), both within the file's text.
struct FileLine
{
    std::string_view bytes;
    std::string_view end;
};

// The settings file as its writers keep it: each line with its end, and its UTF-8 byte-order
// mark, which the reader reads past.
struct SettingsText
{
    bool byteOrderMark = false;
    std::vector<FileLine> lines;
};

SettingsText ParseSettingsText(std::string_view bytes)
{
    SettingsText file;
    size_t start = 0;
    if (bytes.substr(0, 3) == Utf8ByteOrderMark)
    {
        file.byteOrderMark = true;
        start = 3;
    }
    while (start < bytes.size())
    {
        size_t end = bytes.find('\n', start);
        size_t next = end + 1;
        if (end == std::string_view::npos)
            end = next = bytes.size();
        // Read as text mode reads it: a carriage return before a line feed ends the line.
        else if (end > start && bytes[end - 1] == '\r')
            --end;
        file.lines.push_back({bytes.substr(start, end - start), bytes.substr(end, next - end)});
        start = next;
    }
    return file;
}

// The settings of the section as a reader of the file finds them; lines that are no UTF-8
// are counted and skipped.
void ReadSettings(std::string_view bytes, const std::wstring& sectionName,
                  std::map<std::wstring, std::wstring>& settings, size_t& undecoded)
{
    std::wstring section;
    for (const FileLine& line : ParseSettingsText(bytes).lines)
    {
        LineMeaning meaning = MeaningOf(line.bytes);
        if (meaning.kind == LineMeaning::Kind::Undecodable)
            ++undecoded;
        else if (meaning.opensSection)
            section = std::move(meaning.section);
        else if (meaning.isSetting && section == sectionName)
            settings[std::move(meaning.key)] = Decoded(meaning.value);
    }
}

// Whether the file lies in the user's data folder; then place is it, opened from the folder
// held (an error there shows when the file is read or written).
bool OpenInUserDataFolder(const std::string& path, FileSystem::FilePlace& place)
{
    if (!UserDataFolder::Chosen())
        return false;
    const UserDataFolder& folder = UserDataFolder::Get();
    const std::string inside = folder.Inside(path);
    if (inside.empty())
        return false;
    place.Open(folder.Descriptor(), inside);
    return true;
}

// The settings a file held when it was read, kept while it stays as it was: readers of an
// unchanged file share them instead of reading it again.
struct KeptSettings
{
    FileSystem::FileVersion version;
    std::shared_ptr<std::map<std::wstring, std::wstring>> settings;
};
std::mutex g_keptMutex;
std::map<std::pair<std::string, std::wstring>, KeptSettings> g_kept; // by path and section

std::shared_ptr<std::map<std::wstring, std::wstring>> LoadSettings(const std::wstring& filePath,
                                                                   const std::wstring& sectionName)
{
    auto settings = std::make_shared<std::map<std::wstring, std::wstring>>();
    const std::string path = CUtils::ToNativePath(filePath);
    // In the user's data folder the file is opened from the folder chosen and judged at the
    // start, whatever its path names now.
    FileSystem::FilePlace place;
    const bool inDataFolder = OpenInUserDataFolder(path, place);
    // There only the user's (or the administrator's) settings are read: another user's file
    // left in the folder while it was open to others chooses nothing for the user.
    FileSystem::Status status;
    if (inDataFolder &&
        FileSystem::GetStatus("/proc/self/fd/" + std::to_string(place.Folder()) + "/" + place.Name(), status, false) == 0 &&
        !status.isOwn && status.owner != 0)
    {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            KX_LOG_ERROR("The settings file {0} is not read: it belongs to user {1}", filePath,
                         static_cast<unsigned long>(status.owner));
        return settings;
    }
    FileSystem::FileVersion version;
    // A missing or unreadable file gives no settings.
    if (path.empty() || (inDataFolder ? place.GetVersion(version) : FileSystem::GetVersion(path, version)) != 0 ||
        !version.exists)
        return settings;
    const auto key = std::make_pair(path, sectionName);
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        const auto kept = g_kept.find(key);
        if (kept != g_kept.end() && kept->second.version == version)
            return kept->second.settings;
    }
    const int64_t readAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::string bytes;
    if ((inDataFolder ? place.ReadWhole(bytes) : FileSystem::ReadWholeRegularFile(path, bytes)) != 0)
        return settings;
    size_t undecoded = 0;
    ReadSettings(bytes, sectionName, *settings, undecoded);
    if (undecoded != 0)
        KX_LOG_ERROR("Config: {0} line(s) of \"{1}\" are not UTF-8 and were skipped",
                     static_cast<unsigned long>(undecoded), filePath);
    // Read before the version was taken, the text is at least as new as the version says.
    constexpr int64_t NsPerSecond = 1000000000;
    const int64_t modifiedNs = version.modifiedSeconds * NsPerSecond + version.modifiedNanoseconds;
    if (readAtNs - modifiedNs > SettledFileAgeNs)
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        if (g_kept.size() >= MaxKeptSettingsFiles)
            g_kept.clear();
        g_kept[key] = KeptSettings{version, settings};
    }
    return settings;
}

bool IsControl(wchar_t c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// What a new key may not hold: the C0 controls and DEL, which no reader of a key takes for what
// was meant (a NUL ends a C string, a tab is a blank to many). U+0080 to U+009F are ordinary
// there: the narrow overloads make them of every UTF-8 continuation byte from 0x80 to 0x9F
// ("Maß", "日本").
bool BreaksKey(wchar_t c)
{
    return c < 0x20 || c == 0x7F;
}

// A key as a refusal shows it: its control characters as \uXXXX (a status line holds none).
std::string Shown(const std::wstring& key)
{
    std::wstring shown;
    for (const wchar_t c : key)
    {
        if (!IsControl(c))
        {
            shown += c;
            continue;
        }
        wchar_t escape[8] = {};
        std::swprintf(escape, 8, L"\\u%04X", static_cast<unsigned>(c));
        shown += escape;
    }
    std::string text;
    return CUtils::TryWstringToStringUTF8(shown, text) ? text : std::string("?");
}

// Keys and values must not be able to add lines or sections to the file, and a value must read
// back as it was given: its reader drops the blanks around it (a key's too, but a key is looked
// up the same way).
void CheckEntry(const std::wstring& key, const std::wstring& value)
{
    if (Strip(key).empty() || HasLineBreak(key) || HasLineBreak(value) ||
        key.find_first_of(L"=[;") != std::wstring::npos)
        throw ConfigEntryError(InvalidEntryText);
    if (Strip(value).size() != value.size())
        throw ConfigEntryError(PaddedValueText);
}

// Nor may a new key hold a control character (BreaksKey); one stored before (by an earlier
// release, or by hand) is read, changed, reset and posted back as it is.
bool HoldsRefusedCharacter(const std::wstring& key)
{
    return std::any_of(key.begin(), key.end(), BreaksKey);
}

void CheckNewKey(const std::wstring& key)
{
    if (HoldsRefusedCharacter(key))
        throw ConfigEntryError("Invalid configuration entry: the key \"" + Shown(key) +
                               "\" holds a control character");
}

// Nor may a new or changed entry make it larger than a settings file is; one stored before
// there were bounds stays as it is.
bool EntryFits(const std::wstring& key, const std::wstring& value)
{
    return Utf8Length(key) <= ConfigImpl::MaxEntryBytes && Utf8Length(value) <= ConfigImpl::MaxEntryBytes;
}

// Settings in the user's data folder are read and written only while the folder is the user's
// own that nobody else may write: another user who made it first chooses nothing for the user
// (a proxy, a debugging port). Said once per process.
bool UserDataDirServes(const std::wstring& filePath)
{
    if (!Config::IsInUserDataDir(filePath))
        return true;
    const std::string why = Config::WhyNotUserDataDir();
    if (why.empty())
        return true;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        KX_LOG_ERROR("The settings file {0} is neither read nor written: its folder is not the user's own ({1})",
                     filePath, why);
    return false;
}

bool EndsWithSeparator(const std::wstring& path)
{
    return !path.empty() && (path.back() == L'/' || path.back() == L'\\');
}

bool FolderExistsOrCreated(const std::wstring& folder)
{
    if (CUtils::IsExistingDirectory(folder))
        return true;
    CUtils::CreateDirectories(folder, false);
    return CUtils::IsExistingDirectory(folder);
}

// The file's text with each change's key set to its value: every line of the key in the
// section is replaced, keeping its line end; keys without one close the section's settings,
// before the next section opens, or end the file (with the section's header when the file
// has none: a header without settings is the section, and a second one would make the file
// one that other readers refuse), ending as the file's first line does. Every other line, line end and the
// byte-order mark stay byte for byte. False when a new line has no UTF-8 form.
bool RewrittenText(const SettingsText& current, const std::wstring& sectionName,
                   const std::vector<std::pair<std::wstring, std::wstring>>& changes, std::string& text)
{
    std::vector<std::string> newLines(changes.size());
    std::map<std::wstring, size_t> byKey;
    for (size_t i = 0; i < changes.size(); ++i)
    {
        if (!CUtils::TryWstringToStringUTF8(changes[i].first + L"=" + changes[i].second, newLines[i]))
            return false;
        byKey[changes[i].first] = i;
    }
    std::string lineEnd = "\n";
    for (const FileLine& line : current.lines)
        if (!line.end.empty())
        {
            lineEnd = std::string(line.end);
            break;
        }
    std::vector<bool> written(changes.size(), false);
    size_t unwritten = changes.size();
    const auto writeTheRest = [&]
    {
        for (size_t i = 0; i < changes.size(); ++i)
            if (!written[i])
                text += newLines[i] + lineEnd;
        unwritten = 0;
    };

    text.clear();
    if (current.byteOrderMark)
        text += Utf8ByteOrderMark;
    std::wstring section;
    bool sectionSeen = false;
    for (const FileLine& line : current.lines)
    {
        LineMeaning meaning = MeaningOf(line.bytes);
        if (meaning.opensSection)
        {
            if (sectionSeen && unwritten != 0)
                writeTheRest();
            section = std::move(meaning.section);
            sectionSeen = sectionSeen || section == sectionName;
        }
        else if (meaning.kind == LineMeaning::Kind::Text && section == sectionName)
        {
            const auto change = meaning.isSetting ? byKey.find(meaning.key) : byKey.end();
            if (change != byKey.end())
            {
                text.append(newLines[change->second]).append(line.end);
                if (!written[change->second])
                {
                    written[change->second] = true;
                    --unwritten;
                }
                continue;
            }
        }
        text.append(line.bytes).append(line.end);
    }
    if (unwritten != 0)
    {
        if (!current.lines.empty() && current.lines.back().end.empty())
            text += lineEnd;
        if (!sectionSeen)
        {
            std::string header;
            if (!CUtils::TryWstringToStringUTF8(L"[" + sectionName + L"]", header))
                return false;
            text += header + lineEnd;
        }
        writeTheRest();
    }
    return true;
}

// Whether the text has a NUL byte that no writer of settings puts there. A writer puts one only
// inside a setting line: in its value (as it was set), or in its key where an earlier release
// took such a key (what the writer wrote, the next write takes). A file system's zeros come a
// sector (512 bytes) at least: a NUL on a line without "=", or in a run of NULs a sector long
// before a line's "=", is none of a writer's.
bool HoldsStrayNul(const std::string& bytes)
{
    constexpr size_t SectorBytes = 512;
    for (size_t nul = bytes.find('\0'); nul != std::string::npos; nul = bytes.find('\0', nul + 1))
    {
        const size_t lineStart = bytes.rfind('\n', nul) == std::string::npos ? 0 : bytes.rfind('\n', nul) + 1;
        const size_t equals = bytes.find('=', lineStart);
        const size_t lineEnd = bytes.find('\n', lineStart);
        if (equals == std::string::npos || (lineEnd != std::string::npos && equals > lineEnd))
            return true;
        if (equals < nul)
            continue; // in the value
        size_t run = nul;
        while (run < equals && bytes[run] == '\0')
            ++run;
        if (run - nul >= SectorBytes)
            return true;
        nul = run - 1;
    }
    return false;
}

// The whole file as the writer holding the turn reads it; a file not there is empty.
int ReadUnderTurn(const FileSystem::FilePlace& file, std::string& bytes)
{
    bytes.clear();
    const int error = file.ReadWhole(bytes);
    return error == ENOENT ? 0 : error;
}

// ---- Change times of keys ----------------------------------------------------------------

// The longest record of change times read (far past what a settings file's keys make).
constexpr size_t MaxChangeTimesBytes = 8u << 20;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// FNV-1a (64 bits) in hex: tells one value from another, which is all a record needs of it.
std::string DigestOf(std::string_view bytes)
{
    uint64_t hash = 1469598103934665603ULL;
    for (const char c : bytes)
    {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// A time as the log shows it: UTC to the millisecond.
std::string ShownTime(int64_t ns)
{
    if (ns == INT64_MIN)
        return "an unknown time";
    const time_t seconds = static_cast<time_t>(ns / 1000000000LL);
    struct tm parts = {};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>((ns % 1000000000LL) / 1000000));
    return text;
}

// One key's record: when this release wrote it, a digest of the value written, and a digest
// of what each earlier place (by a digest of its path) held for the key then.
struct KeyChange
{
    int64_t ns = 0;
    std::string value;
    std::map<std::string, std::string> earlier;
};
using ChangeTimes = std::map<std::string, KeyChange>;

// "<ns> <value digest> <place digest>:<value digest>,... <key>" ("-" for no place); a line that
// does not read so is passed over (a record only informs a decision).
ChangeTimes ChangeTimesOf(std::string_view bytes)
{
    ChangeTimes times;
    for (const FileLine& line : ParseSettingsText(bytes).lines)
    {
        const std::string text(line.bytes);
        const size_t first = text.find(' ');
        const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        const size_t third = second == std::string::npos ? second : text.find(' ', second + 1);
        if (third == std::string::npos || third + 1 >= text.size())
            continue;
        KeyChange change;
        errno = 0;
        char* end = nullptr;
        change.ns = std::strtoll(text.c_str(), &end, 10);
        if (end != text.c_str() + first || errno == ERANGE)
            continue;
        change.value = text.substr(first + 1, second - first - 1);
        const std::string places = text.substr(second + 1, third - second - 1);
        for (size_t start = 0; places != "-" && start < places.size();)
        {
            const size_t comma = std::min(places.find(',', start), places.size());
            const std::string pair = places.substr(start, comma - start);
            const size_t colon = pair.find(':');
            if (colon != std::string::npos)
                change.earlier[pair.substr(0, colon)] = pair.substr(colon + 1);
            start = comma + 1;
        }
        times[text.substr(third + 1)] = std::move(change);
    }
    return times;
}

std::string LineOf(const std::string& key, const KeyChange& change)
{
    std::string places;
    for (const auto& [place, value] : change.earlier)
        places += (places.empty() ? "" : ",") + place + ":" + value;
    return std::to_string(change.ns) + " " + change.value + " " + (places.empty() ? "-" : places) + " " + key + "\n";
}

// The record's place beside the settings file at its place.
int OpenChangeTimes(const FileSystem::FilePlace& file, FileSystem::FilePlace& times)
{
    const std::string& name = file.Name();
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    return times.Open(file.Folder(), folder + ConfigImpl::ChangeTimesName(name.substr(slash + 1)));
}

ChangeTimes ReadChangeTimes(const FileSystem::FilePlace& file)
{
    FileSystem::FilePlace times;
    std::string bytes;
    if (OpenChangeTimes(file, times) != 0 || times.ReadWhole(bytes) != 0 || bytes.size() > MaxChangeTimesBytes)
        return {};
    return ChangeTimesOf(bytes);
}

// What each earlier place's settings file holds for the keys, by a digest of the place's path.
std::map<std::string, ConfigImpl::CarriedSettings> EarlierSettingsNow()
{
    std::map<std::string, ConfigImpl::CarriedSettings> settings;
    if (!UserDataFolder::Chosen())
        return settings;
    for (const std::string& place : UserDataFolder::Get().EarlierPlaces())
    {
        std::string text;
        if (UserDataFolder::ReadEarlierSettings(place, text) == 0)
            settings[DigestOf(place)] = ConfigImpl::SettingsOf(text);
    }
    return settings;
}

// Records that the changes were written now (or at the time at gives a key), with what each
// earlier place held for each key meanwhile, beside the settings file: the settings stay
// written when this fails (said), and a merge then goes by the files' times.
void RecordChangeTimes(const std::wstring& filePath, const FileSystem::FilePlace& file,
                       const std::vector<std::pair<std::wstring, std::wstring>>& changes,
                       const std::map<std::wstring, int64_t>& at)
{
    FileSystem::FilePlace place;
    int error = OpenChangeTimes(file, place);
    std::string bytes;
    if (error == 0)
        error = place.ReadWhole(bytes);
    if (error == ENOENT)
        error = 0;
    if (error == 0 && bytes.size() > MaxChangeTimesBytes)
        bytes.clear(); // past any real record: begun anew
    ChangeTimes times = ChangeTimesOf(bytes);
    const auto earlier = EarlierSettingsNow();
    const int64_t now = NowNs();
    for (const auto& [wideKey, wideValue] : changes)
    {
        std::string key, value;
        if (!CUtils::TryWstringToStringUTF8(wideKey, key) || !CUtils::TryWstringToStringUTF8(wideValue, value) ||
            key.find_first_of("\r\n") != std::string::npos)
            continue;
        const auto given = at.find(wideKey);
        KeyChange change;
        change.ns = given == at.end() ? now : given->second;
        change.value = DigestOf(value);
        for (const auto& [placeDigest, settings] : earlier)
        {
            const auto found = settings.find(key);
            change.earlier[placeDigest] = DigestOf(found == settings.end() ? std::string() : found->second);
        }
        times[key] = std::move(change);
    }
    std::string text;
    for (const auto& [key, change] : times)
        text += LineOf(key, change);
    if (error == 0)
        error = FileSystem::ReplaceFile(place, text, FileSystem::NewFile::UsersData);
    if (error != 0)
        KX_LOG_ERROR("When the keys of the settings file {0} were written cannot be recorded ({1}): a later carry of "
                     "an earlier release's settings decides them by the files' times",
                     filePath, std::strerror(error));
}

// The changes a rewrite makes, decided on the file's text as the writer holding the turn reads
// it and on the file's version then; a decision may give the time a key's value was set at
// (else it is now).
using Decide = std::function<std::vector<std::pair<std::wstring, std::wstring>>(
    std::string_view bytes, const FileSystem::FileVersion& version, std::map<std::wstring, int64_t>& at)>;

// Rewrites the settings file at its place with the changes decide gives, once it is this
// writer's turn among the file's writers (nothing is written when it gives none): 0,
// EWOULDBLOCK when another holder kept the turn without making progress for lockWaitMs,
// FileBoundReached when the file would grow past its bound, or the error of taking the turn
// (logged: without a lock no writer rewrites the file), of reading or of writing it (the file
// then as it was). A file this process may not replace is refused before anything is made
// beside it.
int RewriteSettings(const std::wstring& filePath, const FileSystem::FilePlace& file, const std::wstring& sectionName,
                    const Decide& decide, int lockWaitMs, FileSystem::NewFile kind)
{
    if (const int error = file.CheckReplaceable())
        return error;
    // The holder makes progress while the file it writes changes.
    FileSystem::FileVersion seen;
    file.GetVersion(seen);
    const FileSystem::WriterTurn turn(file, lockWaitMs,
                                      [&]
                                      {
                                          FileSystem::FileVersion now;
                                          file.GetVersion(now);
                                          const bool progressed = now != seen;
                                          seen = now;
                                          return progressed;
                                      });
    if (turn.Error() != 0)
    {
        const int error = turn.Error();
        if (error != EWOULDBLOCK && error != ENOENT && error != EISDIR && error != FileSystem::NotRegularFileError)
            KX_LOG_ERROR("The settings file {0} cannot be locked against its other writers ({1}): the settings are "
                         "not written",
                         filePath, std::strerror(error));
        return error;
    }
    // Each writer rewrites the file as it is now: none loses another's keys. A file that could
    // not be read whole would be rewritten short: it stays as it is and the write fails.
    std::string bytes;
    int error = ReadUnderTurn(file, bytes);
    // What was read is not the file (a file system may give a file just renamed in as zeros
    // for a moment), and written back it would be lost.
    if (error == 0 && HoldsStrayNul(bytes))
        error = ReadUnderTurn(file, bytes);
    if (error == 0 && HoldsStrayNul(bytes))
    {
        KX_LOG_ERROR("The settings file {0} reads with NUL bytes where no setting holds them: it is left "
                     "as it is and the settings are not written",
                     filePath);
        return EILSEQ;
    }
    if (error != 0)
        return error;
    FileSystem::FileVersion version;
    file.GetVersion(version);
    std::map<std::wstring, int64_t> at;
    const std::vector<std::pair<std::wstring, std::wstring>> changes = decide(bytes, version, at);
    if (changes.empty())
        return 0;
    std::string text;
    if (!RewrittenText(ParseSettingsText(bytes), sectionName, changes, text))
        return EILSEQ;
    if (text.size() > ConfigImpl::MaxFileBytes && text.size() > bytes.size())
        return FileBoundReached;
    if (const int error = FileSystem::ReplaceFile(file, text, kind))
        return error;
    // Only the user's data folder's file is merged into: only there is a key's time asked for.
    if (kind == FileSystem::NewFile::UsersData)
        RecordChangeTimes(filePath, file, changes, at);
    return 0;
}

int RewriteSettings(const std::wstring& filePath, const FileSystem::FilePlace& file, const std::wstring& sectionName,
                    const std::vector<std::pair<std::wstring, std::wstring>>& changes, int lockWaitMs,
                    FileSystem::NewFile kind)
{
    return RewriteSettings(
        filePath, file, sectionName,
        [&](std::string_view, const FileSystem::FileVersion&, std::map<std::wstring, int64_t>&) { return changes; },
        lockWaitMs, kind);
}

std::wstring ModuleDirFile(const wchar_t* name)
{
    return CUtils::GetModuleDirPath() + CUtils::GetPathSeparatorW() + name;
}
} // namespace

// ---- ConfigImpl ---------------------------------------------------------------------

ConfigImpl::ConfigImpl(const std::wstring& filePath)
    : m_filePath(filePath.empty() ? Config::GetUserDataDir() + L"config.ini" : filePath)
{
}

ConfigImpl::ConfigImpl() = default;

void ConfigImpl::RegisterFactory(Factory factory)
{
    g_factory = factory;
    PushLoggerSettings();
}

void ConfigImpl::PushLoggerSettings()
{
    try
    {
        Config config;
        CKXLogger::ApplySettings(config->GetIntProperty("consoleLog", 1), config->GetIntProperty("debugviewLog", 0),
                                 config->GetIntProperty("fileLog", 1));
    }
    catch (const std::exception&)
    {
        // Settings that cannot be read leave the logger as it is.
    }
}

void ConfigImpl::Reset()
{
    m_initialized = true;
    m_settings = std::make_shared<Settings>();
    m_sectionName = DefaultSectionName;
    Init();
}

void ConfigImpl::Init()
{
    if (!m_filePath.empty() && UserDataDirServes(m_filePath))
        m_settings = LoadSettings(m_filePath, m_sectionName);
}

ConfigImpl::Settings& ConfigImpl::MutableSettings()
{
    // Settings read from the file are shared by every object that read it unchanged.
    if (m_settings.use_count() > 1)
        m_settings = std::make_shared<Settings>(*m_settings);
    return *m_settings;
}

void ConfigImpl::SetLockWaitMs(int milliseconds)
{
    m_lockWaitMs = std::max(milliseconds, 1);
}

std::wstring ConfigImpl::GetProperty(const std::wstring& key) const
{
    const auto found = m_settings->find(CUtils::ToLowerCase(Strip(key)));
    return found == m_settings->end() ? std::wstring() : found->second;
}

std::wstring ConfigImpl::GetProperty(const std::string& key) const
{
    return GetProperty(WidenBytes(key));
}

bool ConfigImpl::GetBoolProperty(const std::string& key, bool defaultValue) const
{
    const std::wstring value = CUtils::ToLowerCase(GetProperty(key));
    if (value == L"1" || value == L"true" || value == L"on")
        return true;
    if (value == L"0" || value == L"false" || value == L"off")
        return false;
    return defaultValue;
}

int ConfigImpl::GetIntProperty(const std::string& key, int defaultValue) const
{
    const std::wstring value = CUtils::ToLowerCase(GetProperty(key));
    if (!value.empty())
    {
        wchar_t* end = nullptr;
        errno = 0;
        const long long number = std::wcstoll(value.c_str(), &end, 10);
        if (end != value.c_str() && errno != ERANGE && number != NoNumber)
            return static_cast<int>(number);
    }
    if (value == L"true" || value == L"on")
        return 1;
    if (value == L"false" || value == L"off")
        return 0;
    return defaultValue;
}

bool ConfigImpl::SetProperty(const std::wstring& key, const std::wstring& value)
{
    CheckEntry(key, value);
    std::string unused;
    if (!CUtils::TryWstringToStringUTF8(key, unused) || !CUtils::TryWstringToStringUTF8(value, unused))
    {
        // The file holds UTF-8: such an entry could only be written as nothing.
        KX_LOG_ERROR("Config: a setting whose key or value is not valid UTF-16 text is not stored");
        return false;
    }
    // The key as the reader reads the line back, so that it finds (and replaces) its line.
    const std::wstring lowerKey = CUtils::ToLowerCase(Strip(key));
    const std::wstring& storedValue = value;
    const auto found = m_settings->find(lowerKey);
    if (found != m_settings->end() ? found->second == storedValue : storedValue.empty())
    {
        // Looked up as a map lookup enters an absent key, with nothing to write (never one no
        // new key may be: every key listed then is one the file held, or one let in).
        if (found == m_settings->end() && !HoldsRefusedCharacter(lowerKey))
            MutableSettings()[lowerKey];
        return false;
    }
    if (found == m_settings->end())
        CheckNewKey(lowerKey);
    if (!EntryFits(lowerKey, storedValue))
        throw ConfigTooLargeError(EntryTooLargeText());
    const std::shared_ptr<Settings> before = m_settings;
    MutableSettings()[lowerKey] = storedValue;
    const int error = WriteChanges({{lowerKey, storedValue}});
    if (error == FileBoundReached)
    {
        m_settings = before;
        throw ConfigTooLargeError(FileTooLargeText());
    }
    // A failed write keeps the value for this object.
    return error == 0;
}

bool ConfigImpl::SetProperty(const std::string& key, const std::string& value)
{
    return SetProperty(WidenBytes(key), WidenBytes(value));
}

bool ConfigImpl::SetProperty(const std::string& key, const std::wstring& value)
{
    return SetProperty(WidenBytes(key), value);
}

bool ConfigImpl::SetPropertyToDefault(const std::string& key)
{
    return SetProperty(WidenBytes(key), L"");
}

bool ConfigImpl::SetPropertyToDefault(const std::wstring& key)
{
    return SetProperty(key, L"");
}

int ConfigImpl::WriteChanges(const std::vector<Change>& changes)
{
    const std::string path = CUtils::ToNativePath(m_filePath);
    // A settings file that is a link (to a file shared by several users) is written where
    // the link leads; the writers of that file take turns at a lock file beside it. Only a
    // link of this process's user or of the administrator leads a write.
    // In the user's data folder it is opened from the folder held, and a rewrite leaves it the
    // user's alone, whatever the file it replaces let others do.
    FileSystem::FilePlace file;
    const bool inDataFolder = !path.empty() && Config::IsInUserDataDir(m_filePath);
    int error = path.empty()                     ? ENOENT
                : !UserDataDirServes(m_filePath) ? EPERM
                : inDataFolder ? file.Open(UserDataFolder::Get().Descriptor(), UserDataFolder::Get().Inside(path))
                               : file.Open(path);
    if (error == FileSystem::ForeignLinkError)
        KX_LOG_ERROR("The settings file {0} is reached through a link of another user (uid {1}), which this "
                     "process does not write through: the settings are not written",
                     m_filePath, static_cast<unsigned long>(file.LinkOwner()));
    else if (error == 0)
        error = RewriteSettings(m_filePath, file, m_sectionName, changes, m_lockWaitMs,
                                inDataFolder ? FileSystem::NewFile::UsersData : FileSystem::NewFile::Private);
    if (error == 0 || error == FileBoundReached)
        return error;
    if (error == EWOULDBLOCK)
        KX_LOG_ERROR(
            "The settings file {0} stayed locked by another program for {1} ms: the settings are not written",
            m_filePath, m_lockWaitMs);
    ReportWriteError(error);
    return error;
}

void ConfigImpl::ReportWriteError(int error) const
{
    const int64_t now = CUtils::GetTimeOfDayMs();
    int64_t last = g_lastWriteErrorBoxMs.load();
    if (now - last <= WriteErrorBoxIntervalMs || !g_lastWriteErrorBoxMs.compare_exchange_strong(last, now))
        return;
    if (WriteErrorHandler handler = g_writeErrorHandler.load())
        handler(m_filePath, error);
    else
        KX_LOG_ERROR("Failed to write the settings file {0}: error {1}", m_filePath, error);
}

bool ConfigImpl::SetWriteErrorHandler(WriteErrorHandler handler)
{
    WriteErrorHandler none = nullptr;
    return handler != nullptr && g_writeErrorHandler.compare_exchange_strong(none, handler);
}

std::wstring ConfigImpl::ValidatedFolder(const std::string& key, const std::wstring& fallback) const
{
    std::wstring folder = GetProperty(key);
    if (folder.empty())
        return fallback;
    if (!EndsWithSeparator(folder))
        folder += CUtils::GetPathSeparatorW();
    return FolderExistsOrCreated(folder) ? folder : fallback;
}

std::wstring ConfigImpl::GetIFCDBFile() const
{
    const std::wstring file = GetProperty("ifcdb");
    if (!file.empty())
    {
        const size_t separator = file.find_last_of(L"/\\");
        if (separator == std::wstring::npos || FolderExistsOrCreated(file.substr(0, separator)))
            return file;
    }
    return Config::GetUserDataDir() + L"Korvec.db";
}

namespace
{
// The default folder of that name: the product folder's, which an installation fills, when the
// administrator (or the user) made it and nobody else may write it; else, as the product
// folder is every user's, the one of that name in the user's data folder (not made here: a
// host that wants it there makes it where only the user may write), so that another user's
// folder is never handed to the host or the page as the product's.
std::wstring DefaultFolder(const std::string& name)
{
    const std::string shared = CUtils::ToNativePath(CUtils::GetProgramDataKorvexPath()) + "/" + name;
    const FolderTrust::Folder folder = FolderTrust::OpenForReading(shared);
    if (folder.IsOpen())
        return CUtils::StringUTF8ToWstring(shared);
    if (folder.Error() != ENOENT)
        PlatformReports::Refuse("The folder " + shared + " is not taken: " + folder.WhyNot() +
                                "; the user's own is");
    const UserDataFolder& data = UserDataFolder::Get();
    const std::string whyNot = data.WhyNotNow();
    if (!whyNot.empty())
    {
        KX_LOG_ERROR("No folder {0}: {1}", name, whyNot);
        return std::wstring();
    }
    return CUtils::StringUTF8ToWstring(data.Path() + "/" + name);
}
} // namespace

std::wstring ConfigImpl::GetObjectsDir() const
{
    const std::wstring set = ValidatedFolder("Korvex objects", std::wstring());
    return set.empty() ? DefaultFolder("Korvex objects") : set;
}

std::wstring ConfigImpl::GetTexturesDir() const
{
    const std::wstring set = ValidatedFolder("Korvex textures", std::wstring());
    return set.empty() ? DefaultFolder("Korvex textures") : set;
}

bool ConfigImpl::ExportToJson(Json::Value& out) const
{
    out["clientdownload"] = GetBoolProperty("clientdownload", true);
    out["ifcdb"] = CUtils::WstringToStringUTF8(GetIFCDBFile());
    out["Korvex objects"] = CUtils::WstringToStringUTF8(GetObjectsDir());
    out["Korvex textures"] = CUtils::WstringToStringUTF8(GetTexturesDir());
    for (const auto& [key, value] : *m_settings)
    {
        if (key == L"clientdownload" || key == L"ifcdb" || key == L"Korvex objects" ||
            key == L"Korvex textures")
            continue;
        out[CUtils::WstringToStringUTF8(key)] = CUtils::WstringToStringUTF8(value);
    }
    return true;
}

bool ConfigImpl::SetFromJson(const Json::Value& values, bool& proxyChanged, bool& langChanged,
                             bool& restartNeeded)
{
    proxyChanged = langChanged = restartNeeded = false;
    if (!values.isObject() || values.empty())
        return false;

    // Everything is checked before anything is stored, so a refused object changes nothing.
    struct Member
    {
        std::string name, text;
        std::wstring wideName, wideText;
    };
    std::vector<Member> members;
    members.reserve(values.size());
    for (auto member = values.begin(); member != values.end(); ++member)
    {
        // A list or an object has no one text a setting can hold.
        if (!member->isString() && !member->isBool() && !member->isNumeric() && !member->isNull())
            throw ConfigEntryError("Invalid configuration entry: the value of \"" + member.name() + "\" is " +
                                   (member->isArray() ? "a list" : "an object") +
                                   "; a setting holds a text, a number, true, false or null");
        Member entry{member.name(), member->asString(), {}, {}};
        // Text that does not decode would be stored as nothing, wiping the setting.
        if (!CUtils::TryStringUTF8ToWstring(entry.name, entry.wideName) ||
            !CUtils::TryStringUTF8ToWstring(entry.text, entry.wideText))
            throw ConfigEntryError(UndecodableEntryText);
        CheckEntry(entry.wideName, entry.wideText);
        members.push_back(std::move(entry));
    }

    // Each member is set as if alone, in order, against the settings the ones before left;
    // the file is then written once with every change.
    const std::shared_ptr<Settings> before = m_settings;
    std::vector<Change> changes;
    std::map<std::wstring, size_t> changeOfKey;
    bool proxy = false, lang = false, restart = false;
    for (const Member& member : members)
    {
        const std::string& name = member.name;
        const std::string& text = member.text;
        // What SetProperty would store, and whether it would change anything.
        const std::wstring key = CUtils::ToLowerCase(Strip(member.wideName));
        const std::wstring& value = member.wideText;
        const auto stored = m_settings->find(key);
        const bool absent = stored == m_settings->end();
        if (name == "clientdownload" || name == "download_untested_plugins")
        {
            // Compared with the state that readers of the key see, so that a request
            // for the opposite of an absent key's default is stored.
            const bool state = text == "on" || text == "true" || text == "1";
            if (state == GetBoolProperty(name, name == "clientdownload"))
                continue;
        }
        else if (name == "ifcdb" || name == "Korvex objects" || name == "Korvex textures")
        {
            const std::wstring current = name == "ifcdb"            ? GetIFCDBFile()
                                         : name == "Korvex objects" ? GetObjectsDir()
                                                                    : GetTexturesDir();
            if (text == CUtils::WstringToStringUTF8(current))
                continue;
        }
        if (absent ? value.empty() : stored->second == value)
            continue;
        // Only what changes is bound: a member posted back as it was stored is no change.
        if (!EntryFits(key, value))
        {
            m_settings = before;
            throw ConfigTooLargeError(EntryTooLargeText());
        }
        try
        {
            if (absent)
                CheckNewKey(key);
        }
        catch (const ConfigEntryError&)
        {
            m_settings = before;
            throw;
        }
        const auto change = changeOfKey.find(key);
        if (change == changeOfKey.end())
        {
            changeOfKey.emplace(key, changes.size());
            changes.emplace_back(key, value);
        }
        else
        {
            changes[change->second].second = value;
        }
        MutableSettings()[key] = value;
        if (name == "lang")
            lang = true;
        if (name == "proxy")
            proxy = true;
        if (proxy || name == "download_untested_plugins" || name == "build_type" || name == "testserver")
            restart = true;
    }
    if (changes.empty())
        return false;

    if (const int error = WriteChanges(changes))
    {
        m_settings = before;
        if (error == FileBoundReached)
            throw ConfigTooLargeError(FileTooLargeText());
        throw std::runtime_error(WriteFailedText);
    }
    proxyChanged = proxy;
    langChanged = lang;
    restartNeeded = restart;
    return true;
}

ConfigImpl::CarriedSettings ConfigImpl::SettingsOf(const std::string& text)
{
    Settings settings;
    size_t undecoded = 0;
    ReadSettings(text, DefaultSectionName, settings, undecoded);
    CarriedSettings carried;
    for (const auto& [key, value] : settings)
        carried[CUtils::WstringToStringUTF8(key)] = CUtils::WstringToStringUTF8(value);
    return carried;
}

std::string ConfigImpl::ChangeTimesName(const std::string& settingsName)
{
    return "." + settingsName + ".changed";
}

std::string ConfigImpl::ChangeTimeLine(const std::string& key, const std::string& value, int64_t changedNs,
                                       const std::map<std::string, std::string>& earlierValues)
{
    KeyChange change;
    change.ns = changedNs;
    change.value = DigestOf(value);
    for (const auto& [place, earlierValue] : earlierValues)
        change.earlier[DigestOf(place)] = DigestOf(earlierValue);
    return LineOf(key, change);
}

int ConfigImpl::MergeSettings(int folder, const std::string& name, const std::string& shown,
                              const EarlierSettings& theirs, int lockWaitMs, size_t& taken,
                              std::vector<std::string>& decisions)
{
    taken = 0;
    FileSystem::FilePlace file;
    if (const int error = file.Open(folder, name))
        return error;
    const auto valueIn = [](const CarriedSettings& settings, const std::string& key)
    {
        const auto found = settings.find(key);
        return found == settings.end() ? std::string() : found->second;
    };
    const ChangeTimes theirTimes = ChangeTimesOf(theirs.changeTimes);
    const std::string place = DigestOf(theirs.place);
    const CarriedSettings* base = theirs.base;
    const auto decide = [&](std::string_view bytes, const FileSystem::FileVersion& version,
                            std::map<std::wstring, int64_t>& at)
    {
        const CarriedSettings own = SettingsOf(std::string(bytes));
        const ChangeTimes ownTimes = ReadChangeTimes(file);
        constexpr int64_t NsPerSecond = 1000000000;
        const int64_t ownModifiedNs = version.modifiedSeconds * NsPerSecond + version.modifiedNanoseconds;
        // A side's own time of the key, while it holds the value the time was recorded for.
        const auto timeOf = [](const ChangeTimes& times, const std::string& key, const std::string& value)
        {
            const auto found = times.find(key);
            return found != times.end() && found->second.value == DigestOf(value) ? &found->second : nullptr;
        };
        CarriedSettings keys = theirs.settings; // every key a side has
        if (base != nullptr)
            keys.insert(base->begin(), base->end());
        std::vector<Change> changes;
        decisions.clear();
        for (const auto& entry : keys)
        {
            const std::string& key = entry.first;
            const std::string earlier = base != nullptr ? valueIn(*base, key) : std::string();
            const std::string source = valueIn(theirs.settings, key);
            const std::string target = valueIn(own, key);
            if (source == earlier || source == target)
                continue; // nothing new there, or nothing to change here
            const KeyChange* theirChange = timeOf(theirTimes, key, source);
            const int64_t theirNs = theirChange != nullptr ? theirChange->ns : theirs.modifiedNs;
            bool take = true;
            if (target != earlier)
            {
                const KeyChange* ownChange = timeOf(ownTimes, key, target);
                const auto seen = ownChange != nullptr ? ownChange->earlier.find(place)
                                                       : std::map<std::string, std::string>::const_iterator();
                std::string why;
                if (theirChange != nullptr)
                {
                    const int64_t ownNs = ownChange != nullptr ? ownChange->ns : ownModifiedNs;
                    take = theirNs > ownNs;
                    why = "changed there at " + ShownTime(theirNs) + ", here " +
                          (ownChange != nullptr ? "at " : "in a file last written at ") + ShownTime(ownNs);
                }
                else if (ownChange != nullptr && seen != ownChange->earlier.end())
                {
                    take = seen->second != DigestOf(source);
                    why = take ? "the earlier release changed it after this one set it at " + ShownTime(ownChange->ns)
                               : "this release set it at " + ShownTime(ownChange->ns) +
                                     ", after the earlier release's change, which the earlier file held then";
                }
                else if (ownChange != nullptr && ownChange->ns >= theirs.modifiedNs)
                {
                    take = false;
                    why = "changed here at " + ShownTime(ownChange->ns) + ", after the earlier file was last written (" +
                          ShownTime(theirs.modifiedNs) + ")";
                }
                else if (ownChange != nullptr && theirs.baseModifiedNs != INT64_MIN &&
                         ownChange->ns <= theirs.baseModifiedNs)
                {
                    why = "changed here at " + ShownTime(ownChange->ns) +
                          ", before the earlier file the last carry took (written at " +
                          ShownTime(theirs.baseModifiedNs) + ")";
                }
                else
                {
                    take = theirs.modifiedNs > ownModifiedNs;
                    why = "no side keeps when it changed the key: by the files' times, there " +
                          ShownTime(theirs.modifiedNs) + ", here " + ShownTime(ownModifiedNs);
                }
                decisions.push_back(key +
                                    (base != nullptr ? ": changed in both since the last carry"
                                                     : ": in both, none carried before") +
                                    (take ? ": the later, the earlier release's, is taken (" : ": the later, the one in use, is kept (") +
                                    why + ")");
            }
            if (!take)
                continue;
            const std::wstring wideKey = CUtils::StringUTF8ToWstring(key);
            changes.emplace_back(wideKey, CUtils::StringUTF8ToWstring(source));
            at[wideKey] = theirNs;
        }
        taken = changes.size();
        return changes;
    };
    const int error = RewriteSettings(CUtils::StringUTF8ToWstring(shown), file, DefaultSectionName, decide,
                                      std::max(lockWaitMs, 1), FileSystem::NewFile::UsersData);
    if (error != 0)
        taken = 0;
    return error == FileBoundReached ? EFBIG : error;
}

int ConfigImpl::MergeSettings(int folder, const std::string& name, const std::string& shown,
                              const CarriedSettings& theirs, int64_t theirModifiedNs, const CarriedSettings* base,
                              int lockWaitMs, size_t& taken, std::vector<std::string>& decisions)
{
    EarlierSettings earlier;
    earlier.settings = theirs;
    earlier.modifiedNs = theirModifiedNs;
    earlier.base = base;
    return MergeSettings(folder, name, shown, earlier, lockWaitMs, taken, decisions);
}

int ConfigImpl::MergeSettings(int folder, const std::string& name, const std::string& shown, const std::string& text)
{
    size_t taken = 0;
    std::vector<std::string> decisions;
    return MergeSettings(folder, name, shown, SettingsOf(text), INT64_MIN, nullptr, DefaultLockWaitMs, taken,
                         decisions);
}

// ---- Config ------------------------------------------------------------------------

Config::Config()
{
    ConfigImpl* (*expected)() = nullptr;
    g_factory.compare_exchange_strong(expected, &Config_Dummy::CreateConfigDummy);
    m_impl = g_factory.load()();
}

Config::~Config()
{
    delete m_impl;
}

ConfigImpl& Config::operator()()
{
    if (!m_impl || !m_impl->IsInitialized())
        throw std::runtime_error(NotInitializedText);
    return *m_impl;
}

std::wstring Config::GetUserDataDir()
{
    const std::string& path = UserDataFolder::Get().Path();
    return CUtils::StringUTF8ToWstring(path) + (path == "/" ? L"" : CUtils::GetPathSeparatorW());
}

std::string Config::WhyNotUserDataDir()
{
    return UserDataFolder::Get().WhyNotNow();
}

bool Config::MakeUserDataDir()
{
    const std::string why = WhyNotUserDataDir();
    static std::atomic<bool> told{false};
    if (!why.empty() && !told.exchange(true))
        KX_LOG_ERROR("The user's data folder {0} cannot be used: {1}", GetUserDataDir(), why);
    return why.empty();
}

bool Config::IsInUserDataDir(const std::wstring& path)
{
    // A path in the folder is built from the choice: before it, none is.
    return UserDataFolder::Chosen() && UserDataFolder::Get().Holds(CUtils::ToNativePath(path));
}

void Config::AdoptUserDataDir(const std::wstring& folder)
{
    UserDataFolder::Adopt(CUtils::ToNativePath(folder));
}

std::vector<std::string> Config::GetUserDataDirNotices()
{
    return UserDataFolder::Get().Notices();
}

std::wstring Config::GetProgramDataKorvexPath()
{
    return CUtils::GetProgramDataKorvexPath();
}

std::wstring Config::GetDLLPath()
{
    return CUtils::GetModuleDirPath();
}

std::wstring Config::GetLocalizationDirPath()
{
    return CUtils::GetModuleDirPath();
}

std::wstring Config::GetCEFBinaryPath()
{
    return ModuleDirFile(L"Korvex Tools.exe");
}

void Config::SetCEFBinarySubfolder(const std::wstring&) {}

int Config::GetMinidumpType()
{
    return MinidumpType;
}

// ---- Config_Default and Config_Dummy ------------------------------------------------

void Config_Default::Initialize(const std::wstring& path)
{
    std::wstring settingsPath;
    {
        std::lock_guard<std::mutex> lock(g_pathsMutex);
        if (!g_firstInitializeDone)
        {
            g_firstInitializeDone = true;
            g_firstInitializePath = path;
        }
        settingsPath = g_firstInitializePath;
    }
    if (settingsPath.empty())
    {
        settingsPath = Config::GetUserDataDir() + L"config.ini";
        if (!CUtils::FileExists(settingsPath))
        {
            // Without the user's folder the copy fails and the file beside the library serves.
            // The copy is the user's alone, as everything in the user's data folder; one the
            // user's other process made meanwhile is kept.
            // The installation's settings count only where nobody may change them who may not
            // change the library (ModuleFiles, judged before anything else asks of them).
            std::wstring source = ModuleDirFile(L"zentrak_config.ini");
            int missing = 0;
            bool taken = !ModuleFiles::Judged(CUtils::ToNativePath(source), &missing).empty();
            if (!taken && missing == ENOENT)
            {
                source = ModuleDirFile(L"config.ini");
                taken = !ModuleFiles::Judged(CUtils::ToNativePath(source)).empty();
            }
            std::string bytes;
            const std::string native = CUtils::ToNativePath(settingsPath);
            int error = Config::WhyNotUserDataDir().empty() ? 0 : EPERM;
            if (error == 0)
                error = taken ? FileSystem::ReadWholeRegularFile(CUtils::ToNativePath(source), bytes) : ENOENT;
            if (error == 0)
                error = FileSystem::WriteNewFile(native, bytes);
            if (error != 0 && error != EEXIST && taken)
                settingsPath = source;
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_pathsMutex);
        g_defaultConfigPath = settingsPath;
    }
    RegisterFactory(&CreateConfigDefault);
}

ConfigImpl* Config_Default::CreateConfigDefault()
{
    std::wstring path;
    {
        std::lock_guard<std::mutex> lock(g_pathsMutex);
        path = g_defaultConfigPath;
    }
    auto* config = new Config_Default(path);
    try
    {
        config->Reset();
    }
    catch (...)
    {
        delete config;
        throw;
    }
    return config;
}

void Config_Dummy::Initialize()
{
    RegisterFactory(&CreateConfigDummy);
}

ConfigImpl* Config_Dummy::CreateConfigDummy()
{
    auto* config = new Config_Dummy();
    config->Reset();
    return config;
}
