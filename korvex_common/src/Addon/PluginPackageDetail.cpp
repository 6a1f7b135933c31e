#include "Addon/PluginPackageDetail.h"

#include "Addon/LauncherProtocol.h"
#include "Addon/PluginPackage.h"
#include "CUtils.h"
#include "crypto/Sha.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace
{
// Bytes read from a file at a time while its digest is taken.
constexpr size_t DigestChunkBytes = 64 * 1024;
} // namespace

namespace PluginPackageDetail
{
std::string Native(const std::wstring& path)
{
    return CUtils::ToNativePath(path);
}

std::string Utf8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

std::string SystemText(int error)
{
    return std::strerror(error);
}

std::wstring Prefix()
{
    return CUtils::StringUTF8ToWstring(LauncherProtocol::PluginPrefix);
}

std::wstring LibraryFileName(const std::wstring& plugin)
{
    return Prefix() + plugin + CUtils::StringUTF8ToWstring(LauncherProtocol::LibrarySuffix);
}

bool EndsWith(const std::wstring& text, const std::wstring& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A name holding a control character: a line break would split it in the file list into
// names of files the plug-in never installed, and the system cuts a name at a NUL.
bool HasControlCharacter(const std::wstring& name)
{
    return std::any_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
}

// A name that lies directly in a folder and means one file there: what the lists, digests
// and journals may name.
bool IsPlainName(const std::wstring& name)
{
    return !name.empty() && name[0] != L'.' && name.find_first_of(L"/\\") == std::wstring::npos &&
           !HasControlCharacter(name) && Utf8(name).size() <= PluginPackage::MaxNameBytes;
}

// The bytes of a regular file at the path (no link, no FIFO), at most maxBytes: 0, ENOENT
// when there is nothing, EFBIG past the bound, or the error.
int ReadBounded(const std::wstring& path, size_t maxBytes, std::string& bytes)
{
    bytes.clear();
    int error = 0;
    FileSystem::Status status;
    const int fd = FileSystem::OpenRegularFile(Native(path), error, &status, O_NOFOLLOW);
    if (fd < 0)
        return error;
    bytes.assign(std::min<uint64_t>(static_cast<uint64_t>(status.size), maxBytes) + 1, '\0');
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t got = ::read(fd, &bytes[done], bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            error = got < 0 ? errno : 0;
            break;
        }
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    if (error == 0 && done > maxBytes)
        error = EFBIG;
    bytes.resize(error == 0 ? done : 0);
    return error;
}

// A file list: one name a line (UTF-8), at most maxNames of them. False when it cannot be
// read whole: past its bound, no text, no file (a link, a folder); no list is none. A line
// holding a control character (a NUL, at which the system would cut the name) names no
// file any package installs and is passed over: a name cut short would be another file's.
bool ReadFileList(const std::wstring& path, size_t maxNames, std::vector<std::wstring>& names)
{
    names.clear();
    std::string bytes;
    const int error = ReadBounded(path, maxNames * (PluginPackage::MaxNameBytes + 1), bytes);
    if (error != 0)
        return error == ENOENT;
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line);)
    {
        std::wstring name;
        if (line.empty())
            continue;
        if (names.size() == maxNames || !CUtils::TryStringUTF8ToWstring(line, name))
            return false;
        if (!HasControlCharacter(name))
            names.push_back(name);
    }
    return true;
}

// The SHA-256 digest (lower-case hex) of a regular file (opened without following a link or
// waiting on a FIFO); false when it is none or cannot be read.
bool DigestOfFile(const std::wstring& path, std::string& digest)
{
    int error = 0;
    const int fd = FileSystem::OpenRegularFile(Native(path), error, nullptr, O_NOFOLLOW);
    if (fd < 0)
        return false;
    Sha256 hash;
    std::vector<unsigned char> chunk(DigestChunkBytes);
    for (;;)
    {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            error = got < 0 ? errno : 0;
            break;
        }
        hash.Update(chunk.data(), static_cast<unsigned int>(got));
    }
    ::close(fd);
    if (error != 0)
        return false;
    std::string bytes(static_cast<size_t>(hash.GetDigestSize()), '\0');
    hash.Finish(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<unsigned int>(bytes.size()));
    digest = CUtils::StringToHex(bytes);
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return true;
}

// Removes a folder this code made and everything in it; a link in its place is removed as
// a link, what it leads to is none of ours. True when it is gone.
bool RemoveFolder(const std::wstring& folder)
{
    const int error = FileSystem::RemoveTree(Native(folder));
    return error == 0 || error == ENOENT;
}
} // namespace PluginPackageDetail
