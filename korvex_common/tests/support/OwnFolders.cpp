#include "OwnFolders.h"

#include "CUtils.h"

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
} // namespace KorvexTest
