// Replays the inputs the VFK fuzz target (fuzz/vfk.cpp) found through its own checks
// (fuzz/VfkInput.h): data/fuzz/vfk/, one file a case, each in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../../fuzz/VfkInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::AwaitingFix;
using KorvexTest::FuzzReplayTarget;
using KorvexTest::TempDir;

namespace
{
std::string ReplayVfk(const std::string& bytes, const TempDir& scratch)
{
    return KorvexFuzz::CheckVfkInput(bytes, scratch.File("drawing.svg"));
}

const std::vector<FuzzReplayTarget> Targets = {{"vfk", ReplayVfk}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(CadastreFuzzRegression, Targets, OpenFindings);
