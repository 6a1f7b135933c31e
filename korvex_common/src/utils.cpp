// File and folder helpers of CUtils: existence, creation, copies, renames, removal,
// listings, whole-file reads and writes, text search and ordering by extension. The
// system calls themselves are in platform/FileSystem.

#include "CKXLogger.h"
#include "CUtils.h"
#include "DirEntry.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string_view>

#include <utf8.h>
#include <utf8proc.h>

namespace
{
// Message-box kind with the warning icon.
constexpr int WarningBoxKind = 8;
// Seconds from 1601-01-01 to 1970-01-01, for listing times in the file-time epoch.
constexpr int64_t FileTimeEpochOffsetSeconds = 11644473600LL;
// UTF-16 byte-order mark as it stands in a big-endian file.
constexpr unsigned char Utf16BigEndianMark[] = {0xFE, 0xFF};

// Paths as the system takes them: UTF-8 of the system form.
std::string Native(const std::wstring& path)
{
    return CUtils::ToNativePath(path);
}

std::wstring Separator()
{
    return CUtils::GetPathSeparatorW();
}

bool EndsWithSeparator(const std::wstring& path)
{
    return !path.empty() && CUtils::IsPathSeparator(path.back());
}

std::wstring SystemErrorText(int error)
{
    char buffer[256] = {};
    // The GNU form returns the text, which may or may not lie in buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return CUtils::StringUTF8ToWstring(text != nullptr ? text : "");
}

// The path as a refusal names it: shown, or when that is null the text of the path's bytes,
// made only then (a listing by the system's bytes goes on without it).
std::wstring ShownPath(const std::string& native, const std::wstring* shown)
{
    return shown != nullptr ? *shown : CUtils::StringUTF8ToWstring(native);
}

// The root and the folders directly under it (however the path spells them) are refused
// with a warning box ("Alert"): they are never folders of ours. A removal judges a link in
// the last place as itself, a listing what it leads to.
bool IsNativeFolderAccepted(const std::string& native, const std::wstring* shown, const wchar_t* boxText,
                            bool followLastLink)
{
    if (!FileSystem::IsRootOrTopLevel(native, followLastLink))
        return true;
    CUtils::ShowMessageBox(nullptr, L"Alert", boxText + ShownPath(native, shown) + L".\n Aborted.", WarningBoxKind);
    return false;
}

bool IsFolderPathAccepted(const std::wstring& path, const wchar_t* boxText, bool followLastLink)
{
    return IsNativeFolderAccepted(Native(path), &path, boxText, followLastLink);
}

const wchar_t* const RefusedListingText =
    L"ERROR: GetSubdirectoriesInDirectory tried to obtain the directory ";
const wchar_t* const RefusedRemovalText = L"ERROR: RemoveDirectoryKX tried to delete the directory ";

int64_t FileTimeMilliseconds(const FileSystem::Status& status)
{
    return (status.modifiedSeconds + FileTimeEpochOffsetSeconds) * 1000 +
           status.modifiedNanoseconds / 1000000;
}

uint32_t AttributesOf(const FileSystem::Entry& entry)
{
    uint32_t attributes = 0;
    if (entry.status.isDirectory)
        attributes |= DirEntry::AttributeDirectory;
    if (!entry.status.isWritable)
        attributes |= DirEntry::AttributeReadOnly;
    if (!entry.name.empty() && entry.name[0] == '.')
        attributes |= DirEntry::AttributeHidden;
    if (entry.isLink)
        attributes |= DirEntry::AttributeSymbolicLink;
    return attributes != 0 ? attributes : DirEntry::AttributeNormal;
}

bool ListFolder(const std::wstring& folder, std::vector<FileSystem::Entry>& entries)
{
    const std::string native = Native(folder);
    return !native.empty() && FileSystem::ListDirectory(native, entries);
}

bool StartsWithDot(const std::string& name)
{
    return !name.empty() && name[0] == '.';
}

// The entries of GetEntriesInDirectory; shown names the folder in what is logged and shown
// (ShownPath).
void ListEntries(std::vector<DirEntry>& entries, const std::string& folder, const std::wstring* shown)
{
    if (!IsNativeFolderAccepted(folder, shown, RefusedListingText, true))
    {
        KX_LOG_ERROR("CUtils::GetEntriesInDirectory refused the directory \"{0}\"", ShownPath(folder, shown));
        return;
    }
    std::vector<FileSystem::Entry> listed;
    if (folder.empty() || !FileSystem::ListDirectory(folder, listed))
        return;
    for (auto& item : listed)
    {
        // Neither folders hidden by their dot nor the library's own temporary files (a write
        // under way, or what a killed one left) are entries.
        if ((item.status.isDirectory && StartsWithDot(item.name)) ||
            (!item.status.isDirectory && FileSystem::IsTemporaryName(item.name)))
            continue;
        DirEntry entry;
        entry.name = CUtils::StringUTF8ToWstring(item.name);
        entry.size = item.status.isDirectory ? 0 : item.status.size;
        entry.modified = FileTimeMilliseconds(item.status);
        entry.attributes = AttributesOf(item);
        entry.nativeName = std::move(item.name);
        entries.push_back(std::move(entry));
    }
}

// Decodes UTF-8 line by line: a line that is not UTF-8 reads as an empty line (its line
// end stays, so later lines keep their numbers) and the file's bad lines are logged once.
std::wstring DecodeUtf8Lines(const std::string& bytes, const std::wstring& path)
{
    std::wstring text;
    text.reserve(bytes.size());
    if (utf8::find_invalid(bytes.begin(), bytes.end()) == bytes.end())
    {
        utf8::unchecked::utf8to16(bytes.begin(), bytes.end(), std::back_inserter(text));
        return text;
    }
    size_t badLines = 0;
    size_t firstBadLine = 0;
    size_t number = 1;
    for (size_t start = 0; start < bytes.size(); ++number)
    {
        size_t end = bytes.find('\n', start);
        end = end == std::string::npos ? bytes.size() : end + 1;
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(start);
        const auto stop = bytes.begin() + static_cast<std::ptrdiff_t>(end);
        if (utf8::find_invalid(begin, stop) == stop)
            utf8::unchecked::utf8to16(begin, stop, std::back_inserter(text));
        else
        {
            if (badLines++ == 0)
                firstBadLine = number;
            if (bytes[end - 1] == '\n')
                text += L'\n';
        }
        start = end;
    }
    KX_LOG_ERROR("CUtils::LoadFileToWString: {0} line(s) of \"{1}\" are not UTF-8 and were skipped, the first "
                 "is line {2}",
                 static_cast<unsigned long>(badLines), path, static_cast<unsigned long>(firstBadLine));
    return text;
}

// Where a file holds UTF-16 text: a byte-order mark, or zero bytes that all stand at even
// (big-endian) or all at odd (little-endian) offsets and fill at least half of them in the
// first bytes, as the high bytes of Latin text do. UTF-8 text holds no zero byte.
bool LooksLikeUtf16(const std::string& bytes, bool& bigEndian)
{
    constexpr size_t SampleBytes = 4096;
    if (bytes.size() >= 2)
    {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE))
        {
            bigEndian = b0 == 0xFE;
            return true;
        }
    }
    const size_t sample = std::min(bytes.size(), SampleBytes) & ~size_t(1);
    size_t zerosEven = 0, zerosOdd = 0;
    for (size_t i = 0; i < sample; ++i)
        if (bytes[i] == '\0')
            ++(i % 2 == 0 ? zerosEven : zerosOdd);
    const size_t pairs = sample / 2;
    if (pairs == 0 || (zerosEven != 0 && zerosOdd != 0))
        return false;
    bigEndian = zerosEven != 0;
    return std::max(zerosEven, zerosOdd) * 2 >= pairs;
}

// Text-mode reading: a carriage return before a line feed is dropped.
std::string WithoutCarriageReturnsBeforeLineFeeds(const std::string& bytes)
{
    std::string result;
    result.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;
        result += bytes[i];
    }
    return result;
}

// UTF-16 bytes to code units: a leading mark picks the byte order and is dropped, and
// without one the order given is taken. Decoding stops at a broken surrogate pair or an
// odd last byte; when brokenLines is given, a broken pair costs only its own line (the
// lines lost are counted there).
std::wstring DecodeUtf16(const std::string& bytes, bool bigEndian = true, size_t* brokenLines = nullptr)
{
    const bool lineWise = brokenLines != nullptr;
    size_t pos = 0;
    if (bytes.size() >= 2)
    {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0xFE && b1 == 0xFF)
            pos = 2;
        else if (b0 == 0xFF && b1 == 0xFE)
        {
            pos = 2;
            bigEndian = false;
        }
    }
    auto unitAt = [&](size_t at)
    {
        const auto hi = static_cast<unsigned char>(bytes[bigEndian ? at : at + 1]);
        const auto lo = static_cast<unsigned char>(bytes[bigEndian ? at + 1 : at]);
        return static_cast<wchar_t>((hi << 8) | lo);
    };
    std::wstring text;
    text.reserve((bytes.size() - pos) / 2);
    bool skippingLine = false;
    while (pos + 1 < bytes.size())
    {
        const wchar_t unit = unitAt(pos);
        if (skippingLine)
        {
            skippingLine = unit != L'\n';
            if (!skippingLine)
                text += unit;
            pos += 2;
            continue;
        }
        bool broken = unit >= 0xDC00 && unit <= 0xDFFF; // a low surrogate without its high half
        if (!broken && unit >= 0xD800 && unit <= 0xDBFF)
        {
            const wchar_t low = pos + 3 < bytes.size() ? unitAt(pos + 2) : 0;
            broken = low < 0xDC00 || low > 0xDFFF;
            if (!broken)
            {
                text += unit;
                text += low;
                pos += 4;
                continue;
            }
        }
        if (broken)
        {
            if (!lineWise)
                break;
            ++*brokenLines;
            // The line's start is dropped with it.
            const size_t lineStart = text.rfind(L'\n');
            text.erase(lineStart == std::wstring::npos ? 0 : lineStart + 1);
            skippingLine = true;
            pos += 2;
            continue;
        }
        text += unit;
        pos += 2;
    }
    return text;
}

std::string EncodeUtf16BigEndianWithMark(const std::wstring& text)
{
    std::string bytes(reinterpret_cast<const char*>(Utf16BigEndianMark), sizeof Utf16BigEndianMark);
    bytes.reserve(2 + text.size() * 2);
    for (wchar_t c : text)
    {
        const auto unit = static_cast<uint32_t>(c) & 0xFFFF;
        bytes += static_cast<char>(unit >> 8);
        bytes += static_cast<char>(unit & 0xFF);
    }
    return bytes;
}

// A line ends at LF, CR, or CR LF; the text never matches across a line end.
bool AnyLineContains(const std::string& bytes, const std::string& needle)
{
    size_t start = 0;
    while (start <= bytes.size())
    {
        size_t end = bytes.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = bytes.size();
        const size_t length = end - start;
        if (length >= needle.size() &&
            std::string_view(bytes).substr(start, length).find(needle) != std::string_view::npos)
            return true;
        if (end >= bytes.size())
            break;
        start = end + 1;
        if (bytes[end] == '\r' && start < bytes.size() && bytes[start] == '\n')
            ++start;
    }
    return false;
}

bool AppendBytes(const std::string& nativePath, const std::string& text)
{
    return !nativePath.empty() && FileSystem::WriteFile(nativePath, text, true) == 0;
}

// Removes what lies in a folder without following links: real subfolders are entered,
// links and files are unlinked. Names beginning with a dot stay.
void RemoveFolderContents(const std::wstring& path, bool recursive)
{
    std::vector<FileSystem::Entry> entries;
    if (!ListFolder(path, entries))
        return;
    const std::wstring prefix = path + (EndsWithSeparator(path) ? L"" : Separator());
    for (const auto& entry : entries)
    {
        if (StartsWithDot(entry.name))
            continue;
        const std::wstring child = prefix + CUtils::StringUTF8ToWstring(entry.name);
        if (entry.isRealDirectory)
        {
            if (recursive)
                CUtils::RemoveDirectoryKX(child, true, true, false);
        }
        else
            CUtils::DeleteFileKX(child);
    }
}
} // namespace

// ---- Existence and information -----------------------------------------------------

bool CUtils::FileExists(const std::wstring& path)
{
    FileSystem::Status status;
    const std::string native = Native(path);
    return !native.empty() && FileSystem::GetStatus(native, status, true) == 0;
}

bool CUtils::IsExistingDirectory(std::wstring path)
{
    const std::string native = Native(path);
    return !native.empty() && FileSystem::IsDirectory(native);
}

int CUtils::FileInfo(std::wstring path, DirEntry& entry)
{
    FileSystem::Status status;
    const std::string native = Native(path);
    if (native.empty())
        return ENOENT;
    if (const int error = FileSystem::GetStatus(native, status, true))
        return error;
    entry.name = GetFileNameFromPath(path);
    entry.size = status.isDirectory ? 0 : status.size;
    entry.modified = status.modifiedSeconds;
    entry.attributes = status.isDirectory ? DirEntry::AttributeDirectory : 0;
    return 0;
}

// ---- Files -------------------------------------------------------------------------

bool CUtils::CreateFileKX(std::wstring path)
{
    const std::string native = Native(path);
    if (native.empty())
        return false;
    FileSystem::CreateEmptyFile(native);
    return FileExists(path);
}

std::wstring CUtils::NumberedFileName(const std::wstring& name, int number)
{
    if (number == 0)
        return name;
    const size_t dot = name.rfind(L'.');
    const size_t stemEnd = dot == std::wstring::npos || dot == 0 ? name.size() : dot;
    return name.substr(0, stemEnd) + L" (" + std::to_wstring(number) + L")" + name.substr(stemEnd);
}

namespace
{
// The bytes of the UTF-8 form of the code point that starts at the unit (a lone surrogate
// counts as the three bytes of the character that stands in for it); units: its UTF-16 units.
size_t Utf8Bytes(const std::wstring& text, size_t at, size_t& units)
{
    const uint32_t unit = static_cast<uint32_t>(text[at]) & 0xFFFF;
    units = 1;
    if (unit < 0x80)
        return 1;
    if (unit < 0x800)
        return 2;
    if (unit >= 0xD800 && unit < 0xDC00 && at + 1 < text.size())
    {
        const uint32_t next = static_cast<uint32_t>(text[at + 1]) & 0xFFFF;
        if (next >= 0xDC00 && next < 0xE000)
        {
            units = 2;
            return 4;
        }
    }
    return 3;
}

size_t Utf8Length(const std::wstring& text)
{
    size_t bytes = 0;
    for (size_t at = 0, units = 0; at < text.size(); at += units)
        bytes += Utf8Bytes(text, at, units);
    return bytes;
}

// The code point that starts at the unit (a lone surrogate stands for U+FFFD, as in its
// UTF-8 form); units: its UTF-16 units.
utf8proc_int32_t CodePointAt(const std::wstring& text, size_t at, size_t units)
{
    const uint32_t unit = static_cast<uint32_t>(text[at]) & 0xFFFF;
    if (units == 2)
        return static_cast<utf8proc_int32_t>(0x10000 + ((unit - 0xD800) << 10) +
                                             ((static_cast<uint32_t>(text[at + 1]) & 0xFFFF) - 0xDC00));
    return unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : static_cast<utf8proc_int32_t>(unit);
}

// The longest start of the text whose UTF-8 form takes at most maxBytes, in whole grapheme
// clusters (a letter with its marks, a flag, an emoji sequence); when not even the first
// cluster fits, as many of its characters as fit.
std::wstring Utf8Prefix(const std::wstring& text, size_t maxBytes)
{
    size_t bytes = 0;
    size_t clustersEnd = 0;
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = 0;
    for (size_t at = 0, units = 0; at < text.size(); at += units)
    {
        const size_t more = Utf8Bytes(text, at, units);
        const utf8proc_int32_t point = CodePointAt(text, at, units);
        if (at > 0 && utf8proc_grapheme_break_stateful(previous, point, &state))
            clustersEnd = at;
        if (bytes + more > maxBytes)
            return text.substr(0, clustersEnd > 0 ? clustersEnd : at);
        bytes += more;
        previous = point;
    }
    return text;
}

// The bytes a number adds to a name: " (12)".
size_t NumberBytes(int number)
{
    return number == 0 ? 0 : std::to_string(number).size() + 3;
}
} // namespace

std::wstring CUtils::FitFileName(const std::wstring& name, size_t maxBytes)
{
    const size_t bytes = Utf8Length(name);
    if (bytes <= maxBytes)
        return name;
    // The extension as NumberedFileName takes it: a leading dot starts none.
    const size_t dot = name.rfind(L'.');
    const std::wstring extension = dot == std::wstring::npos || dot == 0 ? std::wstring() : name.substr(dot);
    const size_t extensionBytes = Utf8Length(extension);
    // Room for at least one character of the stem, whatever it is.
    if (extension.empty() || extensionBytes + 4 > maxBytes)
        return Utf8Prefix(name, maxBytes);
    return Utf8Prefix(name.substr(0, dot), maxBytes - extensionBytes) + extension;
}

std::wstring CUtils::CreateNumberedFileKX(const std::wstring& folder, const std::wstring& name)
{
    // A name, never a path: nothing leaves the folder.
    if (name.empty() || name == L"." || name == L".." || name.find_first_of(GetPathSeparatorsW()) != std::wstring::npos)
        return std::wstring();
    for (int number = 0; number < NumberedNameAttempts; ++number)
    {
        // The number always shows: what gives way is the end of the stem.
        const std::wstring fitted = FitFileName(name, MaxFileNameBytes - NumberBytes(number));
        const std::wstring path = folder + NumberedFileName(fitted, number);
        const std::string native = Native(path);
        // Testing and making are one step: two makers at once never get one name.
        const int error = native.empty() ? EINVAL : FileSystem::CreateNewPrivateFile(native);
        if (error == 0)
            return path;
        if (error != EEXIST)
            break;
    }
    return std::wstring();
}

bool CUtils::DeleteFileKX(std::wstring path)
{
    const std::string native = Native(path);
    return !native.empty() && FileSystem::RemoveFile(native) == 0;
}

bool CUtils::CopyFileKX(std::wstring from, std::wstring to, bool failIfExists)
{
    if (failIfExists && FileExists(to))
        return false;
    const std::string source = Native(from);
    const std::string target = Native(to);
    if (source.empty() || target.empty())
        return false;
    // A copy onto the file itself (another spelling, a link, a hard link) has nothing to do.
    FileSystem::FileIdentity sourceId, targetId;
    if (FileSystem::GetIdentity(source, sourceId) == 0 && FileSystem::GetIdentity(target, targetId) == 0 &&
        sourceId == targetId)
        return true;
    return FileSystem::CopyFile(source, target, failIfExists) == 0 && FileExists(to);
}

bool CUtils::CopyFileToPath(std::wstring file, std::wstring folder)
{
    CreateDirectories(folder, false);
    const bool hasSeparator = folder.size() > 1 && EndsWithSeparator(folder);
    const std::wstring target = folder + (hasSeparator ? L"" : Separator()) + GetFileNameFromPath(file);
    if (target == file)
        return true;
    // The copy replaces the target whole or leaves it as it was: nothing is deleted first.
    return CopyFileKX(file, target, false) && FileExists(target);
}

bool CUtils::CopyFilesToPath(std::vector<std::wstring>& files, std::wstring folder, bool overwrite)
{
    bool result = true;
    for (const auto& file : files)
    {
        if (!overwrite && FileExists(folder + Separator() + GetFileNameFromPath(file)))
        {
            result = false;
            continue;
        }
        if (!CopyFileToPath(file, folder))
            result = false;
    }
    return result;
}

bool CUtils::CopyDirectoryNonRecursive(std::wstring from, std::wstring to, bool overwrite)
{
    std::vector<std::wstring> files;
    GetFilesInDirectory(files, from);
    return CopyFilesToPath(files, to, overwrite);
}

namespace
{
// Puts the source in the place of an existing target that a rename cannot replace at once
// (a folder, or a file where a folder goes): the target is moved aside, the source takes
// its name, and only then is what was put aside removed; a failed rename puts it back.
bool ReplaceThroughAside(const std::wstring& from, const std::wstring& to, const std::string& source,
                         const std::string& target)
{
    std::string aside;
    if (FileSystem::MoveAside(target, aside) != 0)
    {
        KX_LOG_ERROR("Failed to delete rename target directory \"{0}\"", to);
        return false;
    }
    const int error = FileSystem::Rename(source, target);
    if (error != 0)
    {
        FileSystem::Rename(aside, target);
        KX_LOG_ERROR("Rename from \"{0}\" to \"{1}\" failed, err: {2}", from, to, -1);
        return false;
    }
    if (FileSystem::RemoveTree(aside) != 0)
        KX_LOG_ERROR("Failed to delete rename target directory \"{0}\"", to);
    return true;
}
} // namespace

bool CUtils::RenameFileKX(const std::wstring& from, const std::wstring& to, bool replace)
{
    if (!FileExists(from) && !IsExistingDirectory(from))
    {
        KX_LOG_ERROR("Rename from \"{0}\" to \"{1}\", from doesn't exists", from, to);
        return false;
    }
    const std::string source = Native(from);
    const std::string target = Native(to);
    if (source.empty() || target.empty())
    {
        KX_LOG_ERROR("Rename from \"{0}\" to \"{1}\" failed, err: {2}", from, to, -1);
        return false;
    }
    // Files are judged by identity, never by the text of their paths.
    FileSystem::FileIdentity sourceId, targetId;
    FileSystem::Status sourceOwn, targetOwn;
    FileSystem::GetIdentity(source, sourceId);
    FileSystem::GetStatus(source, sourceOwn, false);
    const bool targetThere = FileSystem::Exists(target);
    if (targetThere && FileSystem::GetIdentity(target, targetId) == 0 && targetId == sourceId)
        return true; // the same file under another name: nothing to move
    if (sourceOwn.isDirectory && FileSystem::IsInside(target, sourceId))
    {
        KX_LOG_ERROR("Rename from \"{0}\" to \"{1}\" refused: the folder would move into itself", from, to);
        return false;
    }
    if (!targetThere)
    {
        if (FileSystem::RenameNoReplace(source, target) == 0)
            return true;
        KX_LOG_ERROR("Rename from \"{0}\" to \"{1}\" failed, err: {2}", from, to, -1);
        return false;
    }
    FileSystem::GetStatus(target, targetOwn, false);
    if (IsExistingDirectory(to))
    {
        KX_LOG_INFO("Rename from \"{0}\" to \"{1}\", target is already existing dir", from, to);
        if (!replace)
            return false;
        if (FileSystem::IsInside(source, targetId))
        {
            KX_LOG_ERROR("Rename from \"{0}\" to \"{1}\" refused: the target holds the source", from, to);
            return false;
        }
        if (targetOwn.isDirectory && !IsFolderPathAccepted(to, RefusedRemovalText, false))
        {
            KX_LOG_ERROR("Failed to delete rename target directory \"{0}\"", to);
            return false;
        }
    }
    else
    {
        KX_LOG_INFO("Rename from \"{0}\" to \"{1}\", target is already existing file", from, to);
        if (!replace)
            return false;
        if (!targetOwn.isSymbolicLink && FileSystem::CheckReplaceable(target) != 0)
        {
            KX_LOG_ERROR("Failed to delete rename target file \"{0}\"", to);
            return false;
        }
    }
    // A file over a file (or a link) is replaced at once by the rename itself.
    if (!sourceOwn.isDirectory && !targetOwn.isDirectory)
    {
        if (FileSystem::Rename(source, target) == 0)
            return true;
        KX_LOG_ERROR("Rename from \"{0}\" to \"{1}\" failed, err: {2}", from, to, -1);
        return false;
    }
    return ReplaceThroughAside(from, to, source, target);
}

// ---- Folders -----------------------------------------------------------------------

bool CUtils::CreateDirectories(std::wstring path, bool pathEndsWithFileName)
{
    if (path.empty())
    {
        KX_LOG_ERROR("CUtils::CreateDirectories invalid empty path");
        return false;
    }
    // Only "/" separates folders here; a backslash is an ordinary character of a name.
    if (pathEndsWithFileName)
    {
        const size_t last = path.find_last_of(L'/');
        if (last != std::wstring::npos)
            path.erase(last);
    }
    if (IsExistingDirectory(path))
        return true;
    if (path.empty() || path.back() != L'/')
        path += L'/';
    for (size_t i = 1; i < path.size(); ++i)
    {
        if (path[i] != L'/')
            continue;
        const std::wstring prefix = path.substr(0, i);
        if (IsExistingDirectory(prefix))
            continue;
        const std::string native = Native(prefix);
        const int error = native.empty() ? EINVAL : FileSystem::MakeDirectory(native);
        if (error == 0 || (error == EEXIST && IsExistingDirectory(prefix)))
            continue; // made by us, or meanwhile by someone else
        ShowMessageBox(nullptr, L"Directory creation problem: " + SystemErrorText(error),
                       L"Error while creating directory", WarningBoxKind);
        KX_LOG_ERROR("CUtils::CreateDirectories failed to create directory: {0}, error: {1}", prefix, error);
        return false;
    }
    return true;
}

bool CUtils::RemoveDirectoryKX(std::wstring path, bool contents, bool recursive, bool keepFolder)
{
    if (!IsFolderPathAccepted(path, RefusedRemovalText, false))
    {
        KX_LOG_INFO("CUtils::RemoveDirectoryKX invalid directory: \"{0}\"", path);
        return false;
    }
    std::string native = Native(path);
    // "link/" would name the link's target: the folder itself is examined without it.
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();
    FileSystem::Status own;
    if (native.empty() || FileSystem::GetStatus(native, own, false) != 0)
        return true; // nothing there: failed deletions are not reported
    if (own.isSymbolicLink)
    {
        // A link to a folder is removed as a link; its target is never touched.
        if (!keepFolder)
            FileSystem::RemoveFile(native);
        return true;
    }
    if (contents)
        RemoveFolderContents(path, recursive);
    if (!keepFolder)
        FileSystem::RemoveEmptyDirectory(native);
    return true;
}

// ---- Listings ----------------------------------------------------------------------

void CUtils::GetEntriesInDirectory(std::vector<DirEntry>& entries, const std::wstring& folder)
{
    ListEntries(entries, Native(folder), &folder);
}

void CUtils::GetEntriesInNativeDirectory(std::vector<DirEntry>& entries, const std::string& folder)
{
    ListEntries(entries, folder, nullptr);
}

void CUtils::GetFilesInDirectory(std::vector<std::wstring>& files, const std::wstring& folder)
{
    std::vector<FileSystem::Entry> listed;
    ListFolder(folder, listed);
    for (const auto& item : listed)
    {
        if (!item.status.isDirectory && !StartsWithDot(item.name))
            files.push_back(folder + Separator() + StringUTF8ToWstring(item.name));
    }
    std::sort(files.begin(), files.end());
}

void CUtils::GetSubdirectoriesInDirectory(std::vector<std::wstring>& folders, const std::wstring& folder)
{
    if (!IsFolderPathAccepted(folder, RefusedListingText, true))
    {
        KX_LOG_ERROR("CUtils::GetSubdirectoriesInDirectory refused the directory \"{0}\"", folder);
        return;
    }
    std::vector<FileSystem::Entry> listed;
    ListFolder(folder, listed);
    for (const auto& item : listed)
    {
        if (item.status.isDirectory && !StartsWithDot(item.name))
            folders.push_back(folder + Separator() + StringUTF8ToWstring(item.name));
    }
}

void CUtils::GetFilesInDirContainingString(const std::wstring& folder, const std::wstring& text,
                                           std::vector<std::wstring>& files)
{
    std::vector<std::wstring> candidates;
    GetFilesInDirectory(candidates, folder);
    for (const auto& file : candidates)
    {
        if (FileContainsString(file, text))
            files.push_back(file);
    }
}

// ---- Whole files -------------------------------------------------------------------

std::wstring CUtils::LoadFileToWString(const std::wstring& path)
{
    std::string bytes;
    const std::string native = Native(path);
    if (native.empty() || FileSystem::ReadWholeFile(native, bytes) != 0)
        return std::wstring();
    return DecodeUtf8Lines(WithoutCarriageReturnsBeforeLineFeeds(bytes), path);
}

std::wstringstream CUtils::LoadFileToWStream(const std::wstring& path)
{
    std::wstringstream stream;
    stream << LoadFileToWString(path);
    return stream;
}

std::wstring CUtils::LoadUTF16FileToWString(std::wstring path)
{
    std::string bytes;
    const std::string native = Native(path);
    if (native.empty() || FileSystem::ReadWholeFile(native, bytes) != 0)
        return std::wstring();
    return DecodeUtf16(bytes);
}

std::wstring CUtils::LoadFileToWString(const std::wstring& path, std::locale& locale, bool& wasUtf16)
{
    wasUtf16 = false;
    std::string probe;
    const std::string native = Native(path);
    if (native.empty() || FileSystem::ReadWholeFile(native, probe) != 0)
        return std::wstring();
    // The stream that tested the file would carry the global locale.
    locale = std::locale();
    // UTF-16 by its mark or its zero bytes only: a UTF-8 text that does not decode is still
    // UTF-8, and loses only its bad lines.
    bool bigEndian = true;
    if (!LooksLikeUtf16(probe, bigEndian))
        return DecodeUtf8Lines(WithoutCarriageReturnsBeforeLineFeeds(probe), path);
    wasUtf16 = true;
    size_t brokenLines = 0;
    std::wstring text = DecodeUtf16(probe, bigEndian, &brokenLines);
    if (brokenLines != 0)
        KX_LOG_ERROR("CUtils::LoadFileToWString: {0} line(s) of \"{1}\" are not UTF-16 and were skipped",
                     static_cast<unsigned long>(brokenLines), path);
    return text;
}

void CUtils::WriteStringToFile(const std::wstring& path, const std::wstring& text,
                               const std::locale& /*locale*/, bool utf16)
{
    std::string bytes;
    if (utf16)
        bytes = EncodeUtf16BigEndianWithMark(text);
    else if (!TryWstringToStringUTF8(text, bytes))
    {
        // Written as nothing, it would wipe the file: the old one stays.
        KX_LOG_ERROR("CUtils::WriteStringToFile did not write {0}: the text is not valid UTF-16", path);
        return;
    }
    if (const int error = FileSystem::ReplaceFile(Native(path), bytes, FileSystem::NewFile::Document))
        KX_LOG_ERROR("CUtils::WriteStringToFile failed to write {0}, error: {1}", path, error);
}

bool CUtils::WriteBytesToFile(const std::wstring& path, const std::string& bytes, bool append)
{
    if (append)
        return AppendBytes(Native(path), bytes);
    return FileSystem::ReplaceFile(Native(path), bytes, FileSystem::NewFile::Document) == 0;
}

void CUtils::AppendStringToFile(const std::string& path, const std::string& text)
{
    AppendBytes(path, text);
}

bool CUtils::AppendStringToFile(const std::wstring& path, const std::string& text)
{
    return AppendBytes(Native(path), text);
}

// ---- Search and order --------------------------------------------------------------

bool CUtils::FileContainsString(std::wstring path, const std::wstring& text)
{
    std::string bytes;
    const std::string native = Native(path);
    if (!native.empty() && FileSystem::ReadWholeFile(native, bytes) == 0 &&
        AnyLineContains(bytes, WstringToStringUTF8(text)))
        return true;
    return LoadUTF16FileToWString(path).find(text) != std::wstring::npos;
}

void CUtils::SortFileNamesByExtensions(std::vector<std::wstring>& names)
{
    std::map<std::wstring, std::vector<std::wstring>> byExtension;
    std::vector<std::wstring> withoutExtension;
    for (auto& name : names)
    {
        const size_t dot = name.rfind(L'.');
        if (dot == std::wstring::npos || dot + 1 == name.size())
            withoutExtension.push_back(std::move(name));
        else
            byExtension[name.substr(dot + 1)].push_back(std::move(name));
    }
    std::vector<std::wstring> result;
    result.reserve(names.size());
    for (auto& group : byExtension)
    {
        std::sort(group.second.begin(), group.second.end());
        std::move(group.second.begin(), group.second.end(), std::back_inserter(result));
    }
    std::sort(withoutExtension.begin(), withoutExtension.end());
    std::move(withoutExtension.begin(), withoutExtension.end(), std::back_inserter(result));
    names.swap(result);
}
