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
// kept for the process: this chooses them, once, in the process's own default folders
// (MoveDefaultFoldersForTheRun), which live as long as the process,
// so that no test's run depends on what an earlier test of the process chose in folders that
// went with it. The settings are as they were after it.
void ChooseProcessWideFolders();

// For a run of the test program (not a listing of its tests), one step before its first test:
// the machine-wide root and the user's own data folder that a test takes when it sets neither,
// or sets one back to empty, move into a folder of the process's own. No test then reaches the
// machine's /var/lib/Korvex or the user's ~/.local/share/Korvex, nor the lock and temporary
// folders in /tmp that an ordinary user falls back to where the machine's root is not the
// user's. Every test program's main calls it after gtest's initialisation.
void MoveDefaultFoldersForTheRun();
} // namespace KorvexTest
