#include "ModuleFiles.h"

#include "CUtils.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformReports.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace ModuleFiles
{
namespace
{
// The rule an item beside the library is refused by, as the refusal says it.
constexpr const char* LibraryRule =
    "what lies beside the library is taken only where nobody may change it who may "
    "not change the library";

std::string Why(int error, const std::string& whyNot)
{
    return whyNot.empty() ? std::string(std::strerror(error)) : whyNot;
}

std::string WithoutTrailingSeparators(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string LibraryFolder()
{
    return WithoutTrailingSeparators(CUtils::ToNativePath(CUtils::GetModuleDirPath()));
}

bool InLibraryFolder(const std::string& path)
{
    const std::string folder = LibraryFolder();
    if (folder.empty() || folder[0] != '/')
        return false;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

// Who could change the library the host runs, by the file at the module's path.
FolderTrust::Exposure LibraryExposure()
{
    return FolderTrust::ExposureOf(CUtils::ToNativePath(CUtils::GetModuleFilePath()));
}

// An item of the library's folder (a file or folder), judged against the library: 0 with what
// it leads to, RefusedError with why, or the system's error. Where the library's own exposure
// cannot be told (no file at the module's path a host named, or it lies on another user's
// mount), the item is judged as a place of its own.
struct Verdict
{
    int error = 0;
    std::string why;
    FolderTrust::Exposure item;
    bool asOwnPlace = false;
};

Verdict JudgeBesideLibrary(const std::string& path)
{
    Verdict verdict;
    const FolderTrust::Exposure library = LibraryExposure();
    if (library.Error() != 0)
    {
        verdict.asOwnPlace = true;
        return verdict;
    }
    verdict.item = FolderTrust::ExposureOf(path);
    if (verdict.item.Error() != 0)
    {
        verdict.error = verdict.item.Error();
        verdict.why = Why(verdict.error, verdict.item.WhyNot());
        return verdict;
    }
    const std::string more = verdict.item.WhyMoreExposedThan(library);
    if (!more.empty())
    {
        verdict.error = FolderTrust::RefusedError;
        verdict.why = more + ", who may not change the library " + library.Path() + " (" + LibraryRule + ")";
    }
    return verdict;
}

void Refused(const std::string& what, const std::string& path, int error, const std::string& why)
{
    if (error != ENOENT)
        PlatformReports::Refuse(what + " " + path + " is not taken: " + why);
}

// A folder named elsewhere, judged as a place of its own (for reading).
std::string JudgedOwnFolder(const std::string& path, int& failure)
{
    const FolderTrust::Folder folder = FolderTrust::OpenForReading(path);
    failure = folder.Error();
    if (folder.IsOpen())
        return folder.Path();
    Refused("The folder", path, folder.Error(), Why(folder.Error(), folder.WhyNot()));
    return std::string();
}

// A file named elsewhere, judged as a place of its own: its folder for reading, the file as a
// file the product takes.
std::string JudgedOwnFile(const std::string& path, size_t separator, int& failure)
{
    if (JudgedOwnFolder(separator == 0 ? std::string("/") : path.substr(0, separator), failure).empty())
        return std::string();
    const FolderTrust::File file = FolderTrust::OpenFile(path);
    failure = file.Error();
    if (file.IsOpen())
        return file.Path();
    Refused("The file", path, file.Error(), Why(file.Error(), file.WhyNot()));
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
    if (!InLibraryFolder(path))
        return JudgedOwnFile(path, separator, failure);
    Verdict verdict = JudgeBesideLibrary(path);
    if (verdict.asOwnPlace)
        return JudgedOwnFile(path, separator, failure);
    failure = verdict.error;
    if (failure == 0)
    {
        const int fd = verdict.item.OpenRegularFile();
        if (fd >= 0)
        {
            ::close(fd);
            return verdict.item.Path();
        }
        failure = errno;
        verdict.why = failure == FolderTrust::RefusedError
                          ? "it is no regular file, or changed while it was judged"
                          : std::strerror(failure);
    }
    Refused("The file", path, failure, verdict.why);
    return std::string();
}

std::string JudgedFolder(const std::string& path, int* error)
{
    int ignored = 0;
    int& failure = error != nullptr ? *error : ignored;
    failure = EINVAL;
    const std::string folder = WithoutTrailingSeparators(path);
    if (folder.empty() || folder[0] != '/')
        return std::string();
    if (!InLibraryFolder(folder))
        return JudgedOwnFolder(folder, failure);
    const Verdict verdict = JudgeBesideLibrary(folder);
    if (verdict.asOwnPlace)
        return JudgedOwnFolder(folder, failure);
    failure = verdict.error;
    if (failure == 0 && !S_ISDIR(verdict.item.Status().st_mode))
        failure = ENOTDIR;
    if (failure == 0)
        return verdict.item.Path();
    Refused("The folder", folder, failure, failure == ENOTDIR ? std::strerror(ENOTDIR) : verdict.why);
    return std::string();
}

std::string Item(const std::string& name, int* error)
{
    const std::string folder = LibraryFolder();
    return Judged((folder == "/" ? std::string() : folder) + "/" + name, error);
}

std::string WhyNot(const std::string& path)
{
    const Verdict verdict = JudgeBesideLibrary(WithoutTrailingSeparators(path));
    return verdict.asOwnPlace ? std::string("the library's place cannot be told") : verdict.why;
}
} // namespace ModuleFiles
