#pragma once
// The library's machine-wide root and the user's own data folder in a temporary folder of the
// holder's own, set while it lives: a test (or a fixture member declared before what uses
// the folders, so that their ends still find them) keeps the user's real folders out of its
// run. The defaults come back when it goes.

#include "TestSupport.h"

#include <string>

namespace KorvexTest
{
class OwnFolders
{
public:
    OwnFolders();
    ~OwnFolders();
    OwnFolders(const OwnFolders&) = delete;
    OwnFolders& operator=(const OwnFolders&) = delete;

    std::string Root() const { return m_dir.File("root"); }
    std::string UserData() const { return m_dir.File("user"); }

private:
    TempDir m_dir;
};

// The user's data folder and the cookie jar of the process are chosen at their first use and
// kept for the process: this chooses them, once, in folders that live as long as the process,
// so that no test's run depends on what an earlier test of the process chose in folders that
// went with it. The settings are as they were after it.
void ChooseProcessWideFolders();
} // namespace KorvexTest
