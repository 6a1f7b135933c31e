// Replays the inputs the browser's fuzz targets (fuzz/internal_address.cpp,
// fuzz/page_input.cpp) found through their own checks (fuzz/InternalAddressInput.h,
// fuzz/PageInput.h): data/fuzz/<target>/ of the common
// library's tests, one file a case, each in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../../fuzz/InternalAddressInput.h"
#include "../../../fuzz/PageInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::AwaitingFix;
using KorvexTest::FuzzReplayTarget;
using KorvexTest::TempDir;

namespace
{
std::string ReplayInternalAddress(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckInternalAddressInput(bytes);
}

std::string ReplayPageInput(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckPageInput(bytes);
}

const std::vector<FuzzReplayTarget> Targets = {{"internal_address", ReplayInternalAddress},
                                               {"page_input", ReplayPageInput}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(BrowserFuzzRegression, Targets, OpenFindings);
