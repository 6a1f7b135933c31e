#include "OwnFolders.h"

#include "CUtils.h"
#include "Config.h"
#include "Network/HTTPConnector.h"
#include "platform/UserFolders.h"

#include <mutex>

namespace KorvexTest
{
OwnFolders::OwnFolders()
{
    CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(Root()));
    CUtils::SetUserKeyFolder(CUtils::StringUTF8ToWstring(UserData()));
}

OwnFolders::~OwnFolders()
{
    CUtils::SetSystemProgramDataPath(std::wstring());
    CUtils::SetUserKeyFolder(std::wstring());
}

void ChooseProcessWideFolders()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       static TempDir processFolder; // goes at the process's end
                       const std::wstring root = CUtils::GetSystemProgramDataPath();
                       // As set (the key folder's getter would make the home's folder).
                       const std::string data = UserFolders::Data();
                       const std::wstring keys = data == UserFolders::HomeData() ? std::wstring()
                                                                                : CUtils::StringUTF8ToWstring(data);
                       CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(processFolder.File("root")));
                       CUtils::SetUserKeyFolder(CUtils::StringUTF8ToWstring(processFolder.File("user")));
                       Config::MakeUserDataDir();
                       HTTPConnector::GetGlobalCookiesManager();
                       CUtils::SetSystemProgramDataPath(root == CUtils::DefaultSystemProgramDataPath ? std::wstring()
                                                                                                     : root);
                       CUtils::SetUserKeyFolder(keys);
                   });
}
} // namespace KorvexTest
