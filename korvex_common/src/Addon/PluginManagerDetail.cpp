#include "Addon/PluginManagerDetail.h"

#include "Addon/LauncherProtocol.h"
#include "CUtils.h"
#include "platform/FolderTrust.h"
#include "platform/NamedMutex.h"
#include "json/JsonUtils.h"

#include <json/writer.h>

#include <chrono>
#include <stdexcept>
#include <sys/stat.h>

namespace PluginManagerDetail
{
// Waits at most timeoutMs for a named lock, in slices, so that a stop need not be waited
// out; true when taken.
bool LockInSlices(NamedMutex& mutex, int timeoutMs, const std::function<bool()>& stopped)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!stopped())
    {
        if (mutex.Lock(UpdateLockSliceMs))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    return false;
}

std::string NativePath(const std::wstring& path)
{
    return CUtils::ToNativePath(path);
}

bool ParseJson(const std::string& text, Json::Value& value)
{
    return JsonUtils::Parse(text, value);
}

std::string CompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

bool EndsWith(const std::wstring& text, const std::wstring& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A name from a request or a host becomes a library name or a path: it must not lead
// elsewhere.
void CheckPluginName(const std::wstring& name)
{
    if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"/\\") != std::wstring::npos ||
        name.find(L'\0') != std::wstring::npos)
        throw std::invalid_argument("Invalid plugin name");
}

// The file name of a plug-in's library.
std::wstring LibraryName(const std::wstring& name)
{
    return CUtils::StringUTF8ToWstring(LauncherProtocol::PluginPrefix) + name +
           CUtils::StringUTF8ToWstring(LauncherProtocol::LibrarySuffix);
}
bool IsSameJudgedFolder(const std::wstring& one, const std::wstring& other)
{
    if (one.empty() || other.empty())
        return false;
    const FolderTrust::Folder first = FolderTrust::OpenForReading(NativePath(one));
    if (!first.IsOpen())
        return false;
    const FolderTrust::Folder second = FolderTrust::OpenForReading(NativePath(other));
    struct stat a = {}, b = {};
    return second.IsOpen() && ::fstat(first.Descriptor(), &a) == 0 && ::fstat(second.Descriptor(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
} // namespace PluginManagerDetail
