/*
 * Looks for the user's assets folder in the shared product folder first and in the user data
 * folder second. A shared folder that is refused is reported and the search moves on, while one
 * that is merely absent ends a search that may not create anything. The caller gets either a path
 * or an empty string with the reason in whyNot.
 */
#include "AssetsFolder.h"

#include "CUtils.h"
#include "UserDataFolder.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformReports.h"

#include <cerrno>
#include <cstring>

namespace AssetsFolder
{
namespace
{
constexpr const char* FolderName = "Assets";

std::string Why(const FolderTrust::Folder& folder)
{
    // The system's error text stands in when the folder gives no reason of its own.
    return folder.WhyNot().empty() ? std::string(std::strerror(folder.Error())) : folder.WhyNot();
}
} // namespace

std::string Find(bool make, std::string& whyNot)
{
    whyNot.clear();
    const std::string root = CUtils::ToNativePath(CUtils::GetSystemProgramDataPath());
    const std::string shared = CUtils::ToNativePath(CUtils::GetProgramDataKorvexPath()) + "/" + FolderName;
    // Without an absolute root the shared folder is passed over, with no report.
    if (!root.empty() && root[0] == '/')
    {
        // The product folder itself is shared by every user (01777); its "Assets" is the user's.
        const FolderTrust::Folder folder = make
                                               ? FolderTrust::OpenOrMake(shared, FolderTrust::Making{root, 1})
                                               : FolderTrust::Open(shared, FolderTrust::End::Own);
        if (folder.IsOpen())
            return folder.Path();
        // With make set, the same error does not return here but goes on to the user data folder.
        if (!make && folder.Error() == ENOENT)
        {
            whyNot = Why(folder);
            return std::string();
        }
        PlatformReports::Refuse("The assets folder " + shared + " is not the user's (" + Why(folder) +
                                "): the user's assets are kept in the user's data folder");
    }
    const UserDataFolder& data = UserDataFolder::Get();
    if (make)
        return data.MakeFolder(FolderName, whyNot);
    // The data folder's own state is asked first, so its reason is given rather than that of a
    // failed open below it.
    whyNot = data.WhyNotNow();
    if (!whyNot.empty())
        return std::string();
    const FolderTrust::Folder own = FolderTrust::Open(data.Path() + "/" + FolderName, FolderTrust::End::Own);
    if (!own.IsOpen())
        whyNot = Why(own);
    return own.IsOpen() ? own.Path() : std::string();
}
} // namespace AssetsFolder
