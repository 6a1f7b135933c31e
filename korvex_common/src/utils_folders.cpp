// Well-known folders, path text and module identity of CUtils.

#include "CUtils.h"
#include "platform/DefaultFolders.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformReports.h"
#include "platform/SystemInfo.h"
#include "platform/UserFolders.h"
#include "text/EncodingFailures.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Longest value of an uninstall record that is read, in bytes.
constexpr size_t MaxRegistryValueBytes = 1024;
// Largest uninstall record file that is read at all.
constexpr std::uintmax_t MaxRegistryRecordBytes = 64 * 1024;

// The mutex guards the three strings. The counter is atomic so that GetModuleFilePathChanges can
// read it without taking the lock. An empty string in any of the three means "not set", so an
// empty path can never be a setting of its own.
struct FolderSettings
{
    std::mutex mutex;
    std::wstring moduleOverride;
    std::atomic<uint64_t> moduleOverrideChanges{0};
    std::wstring programDataRoot;
    std::wstring programDataDefault; // empty: DefaultSystemProgramDataPath
};

// Any code that touches the strings must lock the mutex of the returned object itself; this
// function only hands out the one instance.
FolderSettings& Settings()
{
    // Allocated and never deleted, so destructors of other static objects can still ask for paths
    // while the process ends.
    static FolderSettings* settings = new FolderSettings(); // lives to the end of the process
    return *settings;
}

// What an unset root stands for, under the settings' lock.
std::wstring UnsetRoot(const FolderSettings& settings)
{
    // The mutex is not recursive, so this takes the already locked settings instead of locking
    // them again.
    return settings.programDataDefault.empty() ? CUtils::DefaultSystemProgramDataPath : settings.programDataDefault;
}

// Malformed UTF-8 gives an empty string and a line in the failure log, not an exception. Callers
// that need to notice it test for empty, as GetOsUserId does.
std::wstring Widen(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(text);
}
std::string Narrow(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

// Both slashes count, so in a mixed path such as "C:\a/b" the result is 4, the later of the two.
size_t LastSeparator(const std::wstring& path)
{
    return path.find_last_of(L"\\/");
}

// The dot that starts the extension: the last one of the file name, never one of a folder
// ("/d/proj.v2/report" has none) nor a name's leading dot (".notes" is a name, not an
// extension); npos when the name has none.
template <typename Char> size_t ExtensionDot(const std::basic_string<Char>& path)
{
    // The closing zero is needed because find_last_of reads the array as a C string.
    const Char separators[] = {Char('\\'), Char('/'), Char('\0')};
    const size_t separator = path.find_last_of(separators);
    const size_t nameStart = separator == std::basic_string<Char>::npos ? 0 : separator + 1;
    const size_t dot = path.rfind(Char('.'));
    // A dot in a folder lies before nameStart and a leading dot lies exactly on it, so the strict
    // comparison rules out both. "/a/b.txt" has nameStart 3 and dot 4, which gives 4; "/a/.txt"
    // has both at 3, which gives npos.
    return dot != std::basic_string<Char>::npos && dot > nameStart ? dot : std::basic_string<Char>::npos;
}

// The key must be lower case, because GetModuleId looks for it in a lower-cased folder. The id is
// both the returned text and, by its length, the measure of where the version starts, so changing
// an id's length moves that start.
struct HostKey
{
    const wchar_t* key;
    const wchar_t* id;
};

// Searched in this order; the first key found anywhere in the folder path wins.
const HostKey HostKeys[] = {
    {L"archicad", L"ArchiCAD"}, {L"allplan", L"Allplan"},    {L"sketchup", L"SketchUp"},
    {L"acad", L"AutoCAD"},      {L"zwcad", L"ZWCAD"},        {L"gstarcad", L"gscad"},
    {L"bric", L"bricscad"},     {L"tools.bundle", L"Revit"}, {L"revit", L"Revit"},
};

// Reads "Key=Value" lines of one uninstall record.
bool ReadRecordValue(const std::string& content, const std::string& key, std::string& value)
{
    size_t start = 0;
    while (start < content.size())
    {
        size_t end = content.find('\n', start);
        // The last line may lack its line feed; it then runs to the end of the content.
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        // Records with CR LF line ends are read the same way as those with plain LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The size test keeps the index of the '=' in range, and requiring '=' right after the key
        // stops "DisplayName" from matching a line such as "DisplayNameShort=x".
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
        {
            value = line.substr(key.size() + 1);
            // The first line with the key decides, even when its value is too long: 1024 bytes are
            // accepted, 1025 give false, and no later line is tried. An empty value counts as
            // found.
            return value.size() <= MaxRegistryValueBytes;
        }
        start = end + 1;
    }
    return false;
}
} // namespace

// ---- Module identity -------------------------------------------------------------------

std::wstring CUtils::GetModuleFilePath()
{
    {
        FolderSettings& settings = Settings();
        // The inner block releases the lock before the library is looked up below; the override is
        // copied out while the lock is still held.
        std::lock_guard<std::mutex> lock(settings.mutex);
        if (!settings.moduleOverride.empty())
            return settings.moduleOverride;
    }
    // The library stays where it was loaded from (asked on every guarded call).
    static const std::wstring loaded = []
    {
        std::string path = SystemInfo::LibraryFilePath();
        // Without a library path the executable's path stands in, and because the result is kept
        // in a static, that choice holds for the rest of the process.
        if (path.empty())
        {
            std::fprintf(stderr, "GetModuleHandle returned %d\n", 0);
            path = SystemInfo::ExecutablePath();
        }
        return Widen(path);
    }();
    return loaded;
}

// Setting an empty path drops the override, and GetModuleFilePath goes back to the path found at
// load.
void CUtils::SetModuleFilePath(const std::wstring& path)
{
    FolderSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.moduleOverride = path;
    // Counted after the new path is stored and under the same lock. A caller that sees the new
    // count and then asks for the path gets this override or a later one. Setting the same path
    // again counts too.
    settings.moduleOverrideChanges.fetch_add(1, std::memory_order_release);
}

uint64_t CUtils::GetModuleFilePathChanges()
{
    return Settings().moduleOverrideChanges.load(std::memory_order_acquire);
}

std::wstring CUtils::GetModuleDirPath()
{
    const std::wstring path = GetModuleFilePath();
    const size_t separator = LastSeparator(path);
    // The separator is dropped, so "/opt/x/lib.so" gives "/opt/x". A path without any separator
    // comes back whole, unlike in GetBasePath, which then gives an empty string.
    return separator == std::wstring::npos ? path : path.substr(0, separator);
}

// The argument is the address of a void* that receives the handle. It is left untouched when no
// handle is found, so the caller should set it beforehand.
void CUtils::GetKXModuleHandle(void* moduleHandle)
{
    void* handle = SystemInfo::LibraryHandle();
    if (moduleHandle != nullptr && handle != nullptr)
        *static_cast<void**>(moduleHandle) = handle;
}

std::wstring CUtils::GetModuleId(bool withVersion)
{
    std::wstring id = L"KorvexTools";
    const std::wstring folder = ToLowerCase(GetModuleDirPath());
    for (const HostKey& host : HostKeys)
    {
        const size_t position = folder.find(host.key);
        if (position == std::wstring::npos)
            continue;
        id = host.id;
        // The version runs from the end of the id (not of the key) to the next separator.
        const size_t begin = position + id.size();
        // For "/opt/archicad 27/bin" the key is at 5 and the id has 8 characters, so begin is 13;
        // the text up to the next separator is " 27", and the id becomes "ArchiCAD27" once spaces
        // are removed. A folder that ends where the id would end gets no version.
        if (withVersion && begin < folder.size())
        {
            const size_t end = folder.find_first_of(L"\\/", begin);
            id += folder.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
        }
        break;
    }
    id.erase(std::remove(id.begin(), id.end(), L' '), id.end());
    return id;
}

std::string CUtils::GetKXPlatform()
{
    return "linux";
}

int CUtils::GetCurrentProcessID()
{
    return SystemInfo::ProcessId();
}

uint64_t CUtils::GetCurrentThreadId()
{
    return SystemInfo::ThreadId();
}

uint64_t CUtils::GetMainThreadId()
{
    return SystemInfo::LoadingThreadId();
}

// ---- User and machine -------------------------------------------------------------------

std::wstring CUtils::GetOsUserId()
{
    const std::string name = SystemInfo::UserName();
    if (name.empty())
        return L"dummy_user";
    const std::wstring wide = Widen(name);
    return wide.empty() ? L"dummy_user" : RemoveStringDiacritics(wide);
}

std::string CUtils::GetComputerDnsName()
{
    return SystemInfo::DnsName();
}

std::wstring CUtils::GetUninstallRegistryPath()
{
    const std::wstring root = GetSystemProgramDataPath();
    // GetSystemProgramDataPath strips trailing separators except from a lone "/", so the test here
    // keeps "/" from becoming "//Uninstall".
    return root + (root.empty() || IsPathSeparator(root.back()) ? L"" : L"/") + L"Uninstall";
}

bool CUtils::FindInstalledProgram(const std::wstring& displayName, std::wstring* installLocation)
{
    // The records are an installer's, which only the administrator may write: a records folder
    // or a record another user could have put there (or changed) is passed over, as a key that
    // does not open is, and said once.
    const std::string path = Narrow(GetUninstallRegistryPath());
    const FolderTrust::Folder folder = FolderTrust::OpenForReading(path);
    if (!folder.IsOpen())
    {
        // A missing folder is the ordinary case of nothing installed and stays silent; any other
        // reason is reported.
        if (folder.Error() != ENOENT)
            PlatformReports::Refuse("No installed program is read from " + path + ": " + folder.WhyNot());
        return false;
    }
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<std::string> records;
    // An error while listing ends the loop without throwing, and the names gathered so far are
    // still searched.
    for (fs::directory_iterator it(fs::path(folder.Path()), error), end; !error && it != end; it.increment(error))
    {
        std::error_code kind;
        // When the kind cannot be told, is_directory gives false and the entry stays in the list,
        // leaving the decision to the opening below.
        if (!it->is_directory(kind))
            records.push_back(it->path().filename().string());
    }
    std::sort(records.begin(), records.end()); // a stable order, as an index enumeration has
    const std::string wanted = Narrow(displayName);
    for (const std::string& name : records)
    {
        const FolderTrust::File record = FolderTrust::OpenFile(folder.Path() + "/" + name);
        if (!record.IsOpen())
        {
            if (record.Error() != ENOENT)
                PlatformReports::Refuse("The installed-program record " + folder.Path() + "/" + name +
                                        " is passed over: " + record.WhyNot());
            continue;
        }
        struct stat st = {};
        // The size is asked of the open descriptor, so it belongs to the very file that is read,
        // even if the name is replaced meanwhile.
        if (::fstat(record.Descriptor(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > MaxRegistryRecordBytes)
            continue;
        std::string content;
        char block[4096];
        ssize_t got = 0;
        // The file can grow after its size was taken, so the loop has its own bound: it stops once
        // the content passes 64 KiB, at most one block beyond it.
        while (content.size() <= MaxRegistryRecordBytes && (got = ::read(record.Descriptor(), block, sizeof block)) > 0)
            content.append(block, static_cast<size_t>(got));
        // A record that was cut short or is too large is skipped whole, never parsed in part.
        if (got < 0 || content.size() > MaxRegistryRecordBytes)
            continue;
        std::string shown;
        // The name must match byte for byte, including case. The first match in sorted order ends
        // the search.
        if (!ReadRecordValue(content, "DisplayName", shown) || shown != wanted)
            continue;
        // A record without a usable location still counts as found and gives an empty string. When
        // no program is found, the caller's string is not changed.
        if (installLocation != nullptr)
        {
            std::string location;
            *installLocation = ReadRecordValue(content, "InstallLocation", location) ? Widen(location) : L"";
        }
        return true;
    }
    return false;
}

// ---- Well-known folders -------------------------------------------------------------------

std::wstring CUtils::GetSystemProgramDataPath()
{
    FolderSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    std::wstring root = settings.programDataRoot.empty() ? UnsetRoot(settings) : settings.programDataRoot;
    // "/data//" becomes "/data", while the size test keeps "/" itself from becoming empty.
    while (root.size() > 1 && IsPathSeparator(root.back()))
        root.pop_back();
    return root;
}

// An empty path removes the setting, and the default applies again.
void CUtils::SetSystemProgramDataPath(const std::wstring& path)
{
    FolderSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.programDataRoot = path;
}

// Changes only the defaults: a root given through SetSystemProgramDataPath still wins. An empty
// programDataRoot brings back DefaultSystemProgramDataPath.
void DefaultFolders::Move(const std::string& programDataRoot, const std::string& userData)
{
    {
        FolderSettings& settings = Settings();
        std::lock_guard<std::mutex> lock(settings.mutex);
        settings.programDataDefault = Widen(programDataRoot);
    }
    // Called after the lock is released, so the settings' mutex is never held while the user
    // folders are being changed.
    UserFolders::SetDefaultData(userData);
}

// Gives the default even when another root is set, and does not strip trailing separators as
// GetSystemProgramDataPath does.
std::wstring DefaultFolders::ProgramDataRoot()
{
    FolderSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    return UnsetRoot(settings);
}

std::wstring CUtils::GetProgramDataKorvexPath()
{
    std::wstring path = GetSystemProgramDataPath();
    if (!path.empty() && !IsPathSeparator(path.back()))
        path += GetPathSeparatorW();
    return path + L"Korvex";
}

// Ends with a separator, unlike GetProgramDataKorvexPath, so a file name can be appended directly.
std::wstring CUtils::GetKxSystemDirPath()
{
    return GetSystemProgramDataPath() + L"/Korvex/";
}

std::wstring CUtils::GetCurrentDirPath()
{
    std::string path;
    // Failure is thrown here rather than returned as an empty string, so callers must be ready for
    // the exception.
    if (!SystemInfo::CurrentDirectory(path))
        throw std::runtime_error("Failed to get current dir");
    return Widen(path);
}

// ---- Path text -------------------------------------------------------------------------------

std::string CUtils::GetPathSeparator()
{
    return "/";
}

std::wstring CUtils::GetPathSeparatorW()
{
    return L"/";
}

std::wstring CUtils::GetPathSeparatorsW()
{
    return L"\\/";
}

// Takes an int so that both char and wchar_t text can be tested with it.
bool CUtils::IsPathSeparator(int character)
{
    return character == '/' || character == '\\';
}

std::wstring CUtils::ToSystemPath(const std::wstring& path)
{
    return path;
}

std::string CUtils::ToNativePath(const std::wstring& path)
{
    std::string native;
    // A failed conversion is reported, not thrown; callers such as OpenFile and CreateTempFileKX
    // treat an empty result as a failure.
    if (!TryWstringToStringUTF8(ToSystemPath(path), native))
        EncodingFailures::Report("ToNativePath", "Invalid UTF-16");
    return native;
}

std::string CUtils::GetCorrectPlatformPath(std::string path)
{
    // Every backslash is replaced, including one that is part of a file name, which Linux allows.
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::wstring CUtils::GetCorrectPlatformPath(std::wstring path)
{
    std::replace(path.begin(), path.end(), L'\\', L'/');
    return path;
}

// Keeps the last separator, so GetBasePath followed by GetFileNameFromPath spells the path again,
// also when it has no separator.
std::wstring CUtils::GetBasePath(const std::wstring& path)
{
    const size_t separator = LastSeparator(path);
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

std::wstring CUtils::GetFileNameFromPath(const std::wstring& path)
{
    const size_t separator = LastSeparator(path);
    // A path that ends with a separator has an empty file name.
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

std::wstring CUtils::GetFileExtensionWithDot(const std::wstring& path)
{
    const size_t dot = ExtensionDot(path);
    // Only the last part counts: "a.tar.gz" gives ".gz", and RemoveFileExtension leaves "a.tar".
    return dot == std::wstring::npos ? std::wstring() : path.substr(dot);
}

std::string CUtils::RemoveFileExtension(const std::string& path)
{
    const size_t dot = ExtensionDot(path);
    return dot == std::string::npos ? path : path.substr(0, dot);
}

std::wstring CUtils::RemoveFileExtension(const std::wstring& path)
{
    const size_t dot = ExtensionDot(path);
    return dot == std::wstring::npos ? path : path.substr(0, dot);
}

void CUtils::SetExtenstion(std::wstring& path, const std::wstring& extension)
{
    // Leading dots are dropped, so "txt" and ".txt" have the same effect: "a/b.doc" becomes
    // "a/b.txt". An empty extension leaves a name that ends in a dot.
    const size_t firstKept = extension.find_first_not_of(L'.');
    const std::wstring bare = firstKept == std::wstring::npos ? std::wstring() : extension.substr(firstKept);
    const size_t dot = ExtensionDot(path);
    if (dot != std::wstring::npos)
        path.erase(dot);
    path += L"." + bare;
}

std::wstring CUtils::RemoveDirectoryNotSupportedChars(const std::wstring& name)
{
    std::wstring result = name;
    for (wchar_t& character : result)
    {
        // The set includes both separators, so this is for a single name and not for a path:
        // "a/b:c" becomes "a_b_c". The length stays the same, and different names can end up
        // equal.
        if (std::wstring(L"*/:<>?\\|").find(character) != std::wstring::npos)
            character = L'_';
    }
    return result;
}

bool CUtils::IsValidFilename(const std::wstring& name)
{
    // The leading-dot test refuses "." and ".." along with hidden names.
    if (name.empty() || name[0] == L'.')
        return false;
    // The string is a set of characters, not a pattern: the repeated colon adds nothing, and a
    // percent sign is refused as well.
    if (name.find_first_of(L"/\\?*:%:|\"<>") != std::wstring::npos)
        return false;
    // Blanks, tabs and line ends are refused only at the ends of the name; "my file" is accepted.
    return Trim(name, L" \r\n\t") == name;
}

// The path is both input and output, and it keeps its old value when false is returned.
// Backslashes are turned into slashes before the path is resolved.
bool CUtils::RealPath(std::wstring& path)
{
    std::string absolute;
    if (!SystemInfo::AbsolutePath(Narrow(GetCorrectPlatformPath(path)), absolute))
        return false;
    path = Widen(absolute);
    return true;
}
