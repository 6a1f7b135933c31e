#include "BrowserFiles.h"

#include "AdmittedOrigins.h"
#include "BrowserHandler.h"
#include "PageAnswer.h"

#include "AssetsFolder.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "DirEntry.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

namespace
{
// Milliseconds from 1601-01-01 to 1970-01-01 (the listing's times count from 1601).
constexpr int64_t MillisecondsFrom1601To1970 = 11644473600000LL;
// The separator of the relative names of a recursive listing, whatever the system's.
const char* const RelativeNameSeparator = "\\";

std::string U8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

std::string WithoutTrailingSeparators(std::string folder)
{
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    return folder;
}

// The folder with every link resolved; empty when it cannot be resolved.
std::string Canonical(const std::string& folder)
{
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(folder, error);
    return error ? std::string() : resolved.string();
}

// Links followed to where an asset path leads, as the system follows them in an open.
constexpr int MaxLinkHops = 40;

// Whether the resolved path lies under the resolved folder.
bool IsBelow(const std::string& real, const std::string& folder)
{
    return !folder.empty() && real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0 &&
           (folder == "/" || real[folder.size()] == '/');
}

std::string CanonicalAssetsFolder()
{
    return Canonical(WithoutTrailingSeparators(U8(BrowserFiles::GetAssetsFolder())));
}

// Seconds since 1970 of a listing's time.
double UnixSeconds(int64_t millisecondsFrom1601)
{
    return static_cast<double>(millisecondsFrom1601 - MillisecondsFrom1601To1970) / 1000.0;
}

// A folder's entry, its `dirAsync` listing the folder (named in the system's own bytes, so
// that a folder whose name is no UTF-8 is listed too).
PageAnswer::Reply FolderEntry(const std::string& name, double modified, const std::string& path)
{
    CefRefPtr<CefDictionaryValue> entry = CefDictionaryValue::Create();
    entry->SetString("name", name);
    entry->SetInt("size", 0);
    entry->SetString("type", "dir");
    entry->SetDouble("date:modified", modified);
    return PageAnswer::Reply(PageAnswer::Dictionary(entry), PageAnswer::DirAsync(path));
}

void SendIteration(CefRefPtr<CefFrame> frame, int callbackId, const PageAnswer::Reply& entry)
{
    PageAnswer::Send(frame, PageAnswer::Iteration, callbackId, entry);
}

// Whether a recursive listing goes into the folder (resolved): only below the folder the user
// chose (the first one entered), never out of it through a link, and never into a folder it
// is already inside.
bool Enters(const std::string& real, const std::set<std::string>& entered)
{
    if (real.empty() || entered.empty() || entered.count(real) != 0)
        return false;
    // The folders entered are the chosen one and folders below it: the chosen one sorts first.
    const std::string& chosen = *entered.begin();
    return real.compare(0, chosen.size(), chosen) == 0 && (chosen == "/" || real[chosen.size()] == '/');
}

// The listing of one folder, named in the system's own bytes. The page sees names with
// bytes that are no UTF-8 replaced by U+FFFD; the files are numbered and the folders entered
// under their real names; real is the folder with its links resolved (empty when it cannot be
// resolved). A folder that is one of its own parents (reached through a link
// back up the tree) is reported but not entered again: a recursive listing ends.
void ListFolder(BrowserHandler& handler, CefRefPtr<CefFrame> frame, const SchemeFactory::FileOwner& owner,
                const std::string& folder, const std::string& real, bool recursive, int callbackId,
                const std::string& prefix, std::set<std::string>& entered, const std::string& assets)
{
    const bool resolved = !real.empty() && entered.insert(real).second;
    std::vector<DirEntry> entries;
    CUtils::GetEntriesInNativeDirectory(entries, folder);
    const auto isFolder = [](const DirEntry& entry)
    { return (entry.attributes & DirEntry::AttributeDirectory) != 0; };
    for (const DirEntry& subfolder : entries)
    {
        if (!isFolder(subfolder))
            continue;
        const std::string path = folder + "/" + subfolder.nativeName;
        const std::string name = U8(subfolder.name);
        // Whole seconds, as the folder's own entry has always given them.
        SendIteration(frame, callbackId,
                      FolderEntry(name, std::floor(UnixSeconds(subfolder.modified)), path));
        if (!recursive)
            continue;
        const std::string realPath = Canonical(path);
        if (Enters(realPath, entered))
            ListFolder(handler, frame, owner, path, realPath, true, callbackId,
                       prefix + name + RelativeNameSeparator, entered, assets);
    }
    if (resolved)
        entered.erase(real);
    // In the assets folder, which every user of the machine shares, a file is served only
    // where it stays after its links are resolved: inside the folder.
    const bool inAssets = !real.empty() && (real == assets || IsBelow(real, assets));
    for (const DirEntry& file : entries)
    {
        if (isFolder(file))
            continue;
        std::string path = folder + "/" + file.nativeName;
        if (inAssets && (file.attributes & DirEntry::AttributeSymbolicLink) != 0 &&
            BrowserFiles::ResolveInsideAssets(path, path) != 0)
        {
            KX_LOG_ERROR("The asset {0} leads out of the assets folder and is not listed",
                         CUtils::ReplaceInvalidUTF8(file.nativeName));
            continue;
        }
        const uint32_t id = handler.RegisterLocalFile(path, owner);
        CefRefPtr<CefDictionaryValue> entry = CefDictionaryValue::Create();
        entry->SetString("name", prefix + U8(file.name));
        entry->SetValue("size", BrowserFiles::SizeValue(file.size));
        entry->SetString("type", "file");
        entry->SetDouble("date:modified", UnixSeconds(file.modified));
        entry->SetInt("data", static_cast<int>(id));
        SendIteration(frame, callbackId, PageAnswer::Dictionary(entry));
    }
}

// The file's bytes; errno when it cannot be opened or read.
int ReadWholeFile(const std::wstring& path, std::string& bytes)
{
    // Only a regular file is read: a FIFO would hold the thread until someone wrote to it, a
    // device might never end. Opened without blocking, then read in blocking reads.
    const int descriptor = ::open(U8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0)
        return errno;
    struct stat status = {};
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        ::close(descriptor);
        return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    }
    char buffer[65536];
    int failure = 0;
    for (;;)
    {
        const ssize_t read = ::read(descriptor, buffer, sizeof buffer);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            failure = errno; // a folder, or a device that fails
        if (read <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(read));
    }
    ::close(descriptor);
    return failure;
}

// 0 for a regular file (and, when missing counts, for none at all); the reason otherwise:
// a folder, a FIFO or a device is never read nor written as an asset (a FIFO would hold the
// thread until someone opened its other end).
int RegularFileStatus(const std::string& path, bool missingCounts)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        return errno == ENOENT && missingCounts ? 0 : errno;
    if (S_ISREG(status.st_mode))
        return 0;
    return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
}

// A file's number for the filedata address, from 1 to INT32_MAX: drawn from the system's
// random source, so that a page cannot guess the numbers of files handed to another.
uint32_t UnguessableNumber()
{
    for (;;)
    {
        uint32_t value = 0;
        if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("The system gives no random numbers");
        }
        value &= 0x7FFFFFFFu;
        if (value != 0)
            return value;
    }
}

} // namespace

// ---- Listings ----------------------------------------------------------------------------

void BrowserHandler::EnumerateDirectory(CefRefPtr<CefFrame> frame, const std::string& folder, bool recursive,
                                        int callbackId, const std::string& prefix)
{
    std::set<std::string> entered;
    // The files are served to the frame that asked for the listing.
    const std::string chosen = WithoutTrailingSeparators(folder);
    ListFolder(*this, frame, FileOwnerOf(frame), chosen, Canonical(chosen), recursive, callbackId, prefix, entered,
               CanonicalAssetsFolder());
}

uint32_t BrowserHandler::RegisterLocalFile(const std::wstring& path, CefRefPtr<CefFrame> frame)
{
    // A path that is no UTF-16 names no file: its number serves nothing.
    return RegisterLocalFile(CUtils::ToNativePath(path), frame);
}

uint32_t BrowserHandler::RegisterLocalFile(const std::string& nativePath, CefRefPtr<CefFrame> frame)
{
    return RegisterLocalFile(nativePath, FileOwnerOf(frame));
}

SchemeFactory::FileOwner BrowserHandler::FileOwnerOf(CefRefPtr<CefFrame> frame)
{
    SchemeFactory::FileOwner owner;
    if (frame)
    {
        owner.origin = AdmittedOrigins::OriginOf(frame->GetSecurityOrigin());
        CefRefPtr<CefBrowser> browser = frame->GetBrowser();
        owner.browserId = browser ? browser->GetIdentifier() : 0;
    }
    return owner;
}

uint32_t BrowserHandler::RegisterLocalFile(const std::string& nativePath, const SchemeFactory::FileOwner& owner)
{
    for (;;)
    {
        const uint32_t id = UnguessableNumber();
        if (m_schemeFactory->AddFileData(static_cast<int>(id), nativePath, owner, false))
            return id;
    }
}

void BrowserHandler::ClearLocalFiles(CefRefPtr<CefBrowser> browser)
{
    if (browser)
        m_schemeFactory->ClearFileData(browser->GetIdentifier());
}

EnumerateDirTask::EnumerateDirTask(CefRefPtr<BrowserHandler> handler, CefRefPtr<CefFrame> frame,
                                   std::string folder, bool recursive, int callbackId)
    : m_handler(handler), m_frame(frame), m_folder(std::move(folder)), m_recursive(recursive),
      m_callbackId(callbackId)
{
}

void EnumerateDirTask::Execute()
{
    if (m_folder.size() >= MinFolderPathLength)
        m_handler->EnumerateDirectory(m_frame, m_folder, m_recursive, m_callbackId, std::string());
    else
        KX_LOG_INFO("EnumerateDirTask: the folder \"{0}\" is not listed",
                    CUtils::ReplaceInvalidUTF8(m_folder));
    PageAnswer::Send(m_frame, PageAnswer::Last, m_callbackId, PageAnswer::Dictionary(CefDictionaryValue::Create()));
}

// ---- Whole files -------------------------------------------------------------------------

ReadFileDataTask::ReadFileDataTask(CefRefPtr<CefFrame> frame, std::wstring path, int callbackId)
    : m_frame(frame), m_path(std::move(path)), m_callbackId(callbackId)
{
}

void ReadFileDataTask::Execute()
{
    std::string bytes;
    const int failure = ReadWholeFile(m_path, bytes);
    CefRefPtr<CefDictionaryValue> answer = CefDictionaryValue::Create();
    answer->SetBool("error", failure != 0);
    if (failure == 0 && !bytes.empty())
        answer->SetBinary("data", CefBinaryValue::Create(bytes.data(), bytes.size()));
    PageAnswer::Send(m_frame, PageAnswer::Last, m_callbackId, PageAnswer::Dictionary(answer));
}

// ---- Assets ------------------------------------------------------------------------------

CefRefPtr<CefValue> BrowserFiles::SizeValue(int64_t size)
{
    CefRefPtr<CefValue> value = CefValue::Create();
    if (size <= std::numeric_limits<int32_t>::max())
        value->SetInt(static_cast<int>(size));
    else
        value->SetDouble(static_cast<double>(size));
    return value;
}

bool BrowserFiles::IsAssetName(const std::wstring& name)
{
    // A control character (a NUL above all, which ends the name for the system) would make
    // the file another than the one named.
    const bool control = std::any_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
    return !name.empty() && !control && name != L"." && name != L".." &&
           name.find_first_of(L"/\\") == std::wstring::npos;
}

bool BrowserFiles::AssetBytes(const std::wstring& text, std::string& bytes)
{
    bytes.clear();
    bytes.reserve(text.size());
    for (wchar_t unit : text)
    {
        if (static_cast<uint32_t>(unit) > MaxAssetCharacter)
            return false;
        bytes += static_cast<char>(unit);
    }
    return true;
}

std::wstring BrowserFiles::GetAssetsFolder()
{
    std::string whyNot;
    const std::string folder = AssetsFolder::Find(true, whyNot);
    if (folder.empty())
    {
        KX_LOG_ERROR("No assets folder: {0}", whyNot);
        return std::wstring();
    }
    return CUtils::StringUTF8ToWstring(folder) + CUtils::GetPathSeparatorW();
}

int BrowserFiles::ResolveInsideAssets(const std::string& path, std::string& resolved)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path target(path);
    int hops = 0;
    for (; hops <= MaxLinkHops && fs::is_symlink(fs::symlink_status(target, error)); ++hops)
    {
        const fs::path link = fs::read_symlink(target, error);
        if (error)
            return error.value();
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    if (hops > MaxLinkHops)
        return ELOOP;
    const std::string assets = CanonicalAssetsFolder();
    if (assets.empty())
        return ENOENT;
    // The folders that are there resolved, the rest (where a link leads nowhere yet) as named.
    const fs::path name = target.filename();
    const fs::path folder = fs::weakly_canonical(target.parent_path(), error);
    if (error)
        return error.value();
    const std::string real = (folder / name).string();
    if (name.empty() || name == "." || name == ".." || !IsBelow(real, assets))
        return EACCES;
    resolved = real;
    return 0;
}

PageAnswer::Reply BrowserFiles::Asset(BrowserHandler& handler, CefRefPtr<CefFrame> frame,
                                     CefRefPtr<CefListValue> arguments)
{
    const std::wstring folder = GetAssetsFolder();
    CefRefPtr<CefDictionaryValue> description = CefDictionaryValue::Create();
    if (arguments->GetType(0) != VTYPE_STRING)
    {
        DirEntry info;
        CUtils::FileInfo(folder, info);
        description->SetString("name", "Assets");
        description->SetInt("size", 0);
        description->SetString("type", "dir");
        description->SetDouble("date:modified", static_cast<double>(info.modified));
        return PageAnswer::Reply(PageAnswer::Dictionary(description), PageAnswer::DirAsync(U8(folder)));
    }

    const std::string name = arguments->GetString(0);
    std::wstring wideName;
    const bool named =
        !folder.empty() && CUtils::TryStringUTF8ToWstring(name, wideName) && IsAssetName(wideName);
    const std::wstring path = folder + wideName;
    const bool writes = arguments->GetType(1) == VTYPE_STRING;
    std::string bytes;
    const bool bytesOnly = !writes || AssetBytes(CUtils::StringUTF8ToWstring(arguments->GetString(1)), bytes);
    if (!bytesOnly)
        KX_LOG_ERROR("The text of the asset {0} holds a character above U+00FF: nothing is written", name);
    // What the page writes or reads goes where the name's links lead, but never out of the
    // folder.
    std::string target;
    int resolution = named && bytesOnly && (!writes || CUtils::CreateDirectories(path, true))
                         ? ResolveInsideAssets(CUtils::ToNativePath(path), target)
                         : EINVAL;
    if (resolution == 0)
        resolution = RegularFileStatus(target, writes);
    if (resolution == EACCES)
        KX_LOG_ERROR("The asset {0} leads out of the assets folder", name);
    if (!named || !bytesOnly ||
        (writes && (resolution != 0 || !CUtils::WriteBytesToFile(CUtils::StringUTF8ToWstring(target), bytes, false))))
    {
        KX_LOG_ERROR("Failed to write asset data to file: {0}", name);
        return PageAnswer::String("Failed to write asset data to file: " + name);
    }

    DirEntry info;
    const int status = resolution != 0 ? resolution : CUtils::FileInfo(CUtils::StringUTF8ToWstring(target), info);
    description->SetString("name", U8(path));
    if (status != 0)
    {
        description->SetString("type", "missing");
        description->SetDouble("date:modified", 0.0);
        description->SetInt("size", status);
        return PageAnswer::Dictionary(description);
    }
    description->SetValue("size", SizeValue(info.size));
    description->SetString("type", "file");
    description->SetDouble("date:modified", static_cast<double>(info.modified));
    description->SetInt("data", static_cast<int>(handler.RegisterLocalFile(target, frame)));
    return PageAnswer::Dictionary(description);
}
