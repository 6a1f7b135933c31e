// Replays the inputs the launcher-block fuzz target (fuzz/launcher_blocks.cpp) found through
// its own checks (fuzz/LauncherBlocksInput.h): data/fuzz/launcher_blocks/, one file a case,
// each in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../fuzz/LauncherBlocksInput.h"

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

const std::vector<FuzzReplayTarget> Targets = {{"launcher_blocks", ReplayLauncherBlocks}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(LauncherFuzzRegression, Targets, OpenFindings);
