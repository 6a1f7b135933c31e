#include "ModuleFiles.h"

#include "CUtils.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformReports.h"

#include <cerrno>
#include <cstring>

namespace ModuleFiles
{
namespace
{
std::string Why(int error, const std::string& whyNot)
{
    return whyNot.empty() ? std::string(std::strerror(error)) : whyNot;
}

// The folder at path judged for reading; empty (said once unless missing) when refused.
std::string JudgedFolder(const std::string& path, int* error = nullptr)
{
    const FolderTrust::Folder folder = FolderTrust::OpenForReading(path);
    if (error != nullptr)
        *error = folder.Error();
    if (folder.IsOpen())
        return folder.Path();
    if (folder.Error() != ENOENT)
        PlatformReports::Report(true, "Nothing is taken from " + path + ": " + Why(folder.Error(), folder.WhyNot()));
    return std::string();
}
} // namespace

std::string Judged(const std::string& path, int* error)
{
    int ignored = 0;
    int& failure = error != nullptr ? *error : ignored;
    failure = EINVAL;
    const size_t separator = path.find_last_of('/');
    if (path.empty() || path[0] != '/' || separator == std::string::npos || separator + 1 == path.size())
        return std::string();
    if (JudgedFolder(separator == 0 ? std::string("/") : path.substr(0, separator), &failure).empty())
        return std::string();
    const FolderTrust::File file = FolderTrust::OpenFile(path);
    failure = file.Error();
    if (file.IsOpen())
        return file.Path();
    if (file.Error() != ENOENT)
        PlatformReports::Report(true, "The file " + path + " is not taken: " + Why(file.Error(), file.WhyNot()));
    return std::string();
}

std::string Item(const std::string& name, int* error)
{
    const std::string folder = CUtils::ToNativePath(CUtils::GetModuleDirPath());
    return Judged((folder == "/" ? std::string() : folder) + "/" + name, error);
}
} // namespace ModuleFiles
