#pragma once
// What this process takes for the machine-wide root (CUtils::GetSystemProgramDataPath) and the
// user's own data folder (UserFolders::Data, CUtils::GetUserKeyFolder) while neither is set:
// the machine's ("/var/lib", "<home>/.local/share/Korvex") unless moved. A test program moves
// both into a folder of its own before its first test, so that a test that sets neither, or
// sets one back to empty, reaches nothing of the machine's or the user's real folders; the
// product never moves them. Empty paths give the machine's back.

#include <string>

namespace DefaultFolders
{
void Move(const std::string& programDataRoot, const std::string& userData);
// What an unset root stands for now.
std::wstring ProgramDataRoot();
} // namespace DefaultFolders
