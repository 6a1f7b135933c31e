#pragma once
// Replaying the inputs the fuzz targets (fuzz/) found. Each file under
// data/fuzz/<target>/ is one case, named after what it shows; it runs in a forked child
// with private roots and a scratch working folder, so a crash fails only its own case.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace KorvexTest
{
// One target's replay: "" when the code gave its documented outcome (a result or the
// library's refusal), else what went wrong.
struct FuzzReplayTarget
{
    const char* name;
    std::string (*replay)(const std::string& bytes, const TempDir& scratch);
};

// A finding reported to the owners of the code and not yet mended: its case is skipped
// (with the reason) until the fix lands; then the entry goes.
struct AwaitingFix
{
    const char* target;
    const char* file;
    const char* reason;
};

struct FuzzFixture
{
    std::string target;
    std::string file;
};

// Test output names a fixture by its target and file.
void PrintTo(const FuzzFixture& fixture, std::ostream* out);

// Every fixture file of the given targets, in a stable order.
std::vector<FuzzFixture> FindFuzzFixtures(const std::vector<FuzzReplayTarget>& targets);

// The test case name of a fixture ("<target>_<file without extension>").
std::string FuzzCaseName(const testing::TestParamInfo<FuzzFixture>& info);

// Replays the fixture through its target and checks the outcome; skips a case listed
// in openFindings.
void ReplayFuzzFixture(const FuzzFixture& fixture, const std::vector<FuzzReplayTarget>& targets,
                       const std::vector<AwaitingFix>& openFindings);
} // namespace KorvexTest

// Defines the test suite that replays every fixture of the targets, one case a file.
#define KORVEX_FUZZ_REPLAY_SUITE(Suite, targets, openFindings)                                                 \
    class Suite : public testing::TestWithParam<KorvexTest::FuzzFixture>                                       \
    {                                                                                                          \
    };                                                                                                         \
    TEST_P(Suite, ReplayGivesTheDocumentedOutcome)                                                             \
    {                                                                                                          \
        KorvexTest::ReplayFuzzFixture(GetParam(), targets, openFindings);                                      \
    }                                                                                                          \
    INSTANTIATE_TEST_SUITE_P(Fixtures, Suite, testing::ValuesIn(KorvexTest::FindFuzzFixtures(targets)),        \
                             KorvexTest::FuzzCaseName);                                                        \
    GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Suite)
