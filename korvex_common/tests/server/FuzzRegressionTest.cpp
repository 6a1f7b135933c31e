// Replays the inputs the item-version fuzz target (fuzz/item_versions.cpp) found through its own checks
// (fuzz/ItemVersionsInput.h): data/fuzz/item_versions/, one file a case, each in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../../fuzz/ItemVersionsInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::AwaitingFix;
using KorvexTest::FuzzFixture;
using KorvexTest::FuzzReplayTarget;
using KorvexTest::TempDir;

namespace
{
std::string ReplayItemVersions(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckItemVersionsInput(bytes);
}

const std::vector<FuzzReplayTarget> Targets = {{"item_versions", ReplayItemVersions}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};

class ItemVersionsFuzzRegression : public testing::TestWithParam<FuzzFixture>
{
};
} // namespace

TEST_P(ItemVersionsFuzzRegression, ReplayGivesTheDocumentedOutcome)
{
    KorvexTest::ReplayFuzzFixture(GetParam(), Targets, OpenFindings);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ItemVersionsFuzzRegression,
                         testing::ValuesIn(KorvexTest::FindFuzzFixtures(Targets)), KorvexTest::FuzzCaseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ItemVersionsFuzzRegression);
