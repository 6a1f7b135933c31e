// Replays the inputs the user-data fuzz target (fuzz/user_data.cpp) found through its own checks
// (fuzz/UserDataInput.h): data/fuzz/user_data/, one file a case, each in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../../fuzz/UserDataInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::AwaitingFix;
using KorvexTest::FuzzReplayTarget;
using KorvexTest::TempDir;

namespace
{
std::string ReplayUserData(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckUserDataInput(bytes);
}

const std::vector<FuzzReplayTarget> Targets = {{"user_data", ReplayUserData}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(UserDataFuzzRegression, Targets, OpenFindings);
