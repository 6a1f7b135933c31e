#include "OwnFolders.h"

#include "CUtils.h"
#include "Config.h"
#include "Network/HTTPConnector.h"
#include "platform/DefaultFolders.h"
#include "platform/UserFolders.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace
{
class OwnDefaultFolders : public ::testing::Environment
{
public:
    ~OwnDefaultFolders() override
    {
        // A child a test forked that leaves through exit() leaves the folder to its parent.
        if (::getpid() != m_owner)
            static_cast<void>(m_dir.release());
    }

    void SetUp() override { DefaultFolders::Move(m_dir->File("root"), m_dir->File("user")); }
    // Kept moved to the process's end: a thread a test left behind still finds its folders.

private:
    const pid_t m_owner = ::getpid();
    std::unique_ptr<KorvexTest::TempDir> m_dir{new KorvexTest::TempDir};
};
} // namespace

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
                       const std::wstring root = CUtils::GetSystemProgramDataPath();
                       // As set (the key folder's getter would make the home's folder).
                       const std::string data = UserFolders::Data();
                       const std::wstring keys = data == UserFolders::DefaultData() ? std::wstring()
                                                                                   : CUtils::StringUTF8ToWstring(data);
                       CUtils::SetSystemProgramDataPath(std::wstring());
                       CUtils::SetUserKeyFolder(std::wstring());
                       Config::MakeUserDataDir();
                       HTTPConnector::GetGlobalCookiesManager();
                       CUtils::SetSystemProgramDataPath(root == DefaultFolders::ProgramDataRoot() ? std::wstring()
                                                                                                 : root);
                       CUtils::SetUserKeyFolder(keys);
                   });
}

void MoveDefaultFoldersForTheRun()
{
    if (!::testing::GTEST_FLAG(list_tests))
        ::testing::AddGlobalTestEnvironment(new OwnDefaultFolders); // gtest owns it
}
} // namespace KorvexTest
