// Replays the inputs the launcher-block and launcher-options fuzz targets
// (fuzz/launcher_blocks.cpp, fuzz/launcher_options.cpp) found through their own checks
// (fuzz/LauncherBlocksInput.h, fuzz/LauncherOptionsInput.h): data/fuzz/<target>/, one file
// a case, each in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../fuzz/LauncherBlocksInput.h"
#include "../../fuzz/LauncherOptionsInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::AwaitingFix;
using KorvexTest::FuzzReplayTarget;
using KorvexTest::TempDir;

namespace
{
std::string ReplayLauncherBlocks(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckLauncherBlocksInput(bytes);
}

std::string ReplayLauncherOptions(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckLauncherOptionsInput(bytes);
}

const std::vector<FuzzReplayTarget> Targets = {{"launcher_blocks", ReplayLauncherBlocks},
                                               {"launcher_options", ReplayLauncherOptions}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(LauncherFuzzRegression, Targets, OpenFindings);
