/*
 * Turns fuzz input files into parameterized test cases and runs them. FindFuzzFixtures lists the
 * files while the suite is being instantiated, FuzzCaseName names the cases, and ReplayFuzzFixture
 * looks a case's target up again by name and runs it in a child process. The child hands its
 * verdict back as text, which the parent compares with the text of a good run.
 */
#include "FuzzReplay.h"

#include "CUtils.h"

#include "../../../fuzz/FuzzSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>

namespace KorvexTest
{
namespace
{
std::string FixtureFolder(const std::string& target)
{
    return DataFile("fuzz/" + target);
}
} // namespace

std::vector<FuzzFixture> FindFuzzFixtures(const std::vector<FuzzReplayTarget>& targets)
{
    std::vector<FuzzFixture> fixtures;
    for (const FuzzReplayTarget& target : targets)
    {
        // With the error_code overload a folder that cannot be opened gives an empty range instead
        // of an exception, so a target without a folder adds no cases.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(FixtureFolder(target.name), error))
            if (entry.is_regular_file())
                fixtures.push_back({target.name, entry.path().filename().string()});
    }
    // Directory iteration has no defined order, so sorting keeps the case order the same between
    // runs.
    std::sort(fixtures.begin(), fixtures.end(),
              [](const FuzzFixture& a, const FuzzFixture& b)
              { return a.target + a.file < b.target + b.file; });
    return fixtures;
}

void PrintTo(const FuzzFixture& fixture, std::ostream* out)
{
    *out << fixture.target << "/" << fixture.file;
}

std::string FuzzCaseName(const testing::TestParamInfo<FuzzFixture>& info)
{
    // A file "deep-nest.bin" of target "xml" becomes "xml_deep_nest"; without a dot, rfind gives
    // npos and the whole name stays. gtest wants unique names, so two files of a target must
    // differ in more than extension or punctuation.
    std::string name = info.param.target + "_" + info.param.file.substr(0, info.param.file.rfind('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

void ReplayFuzzFixture(const FuzzFixture& fixture, const std::vector<FuzzReplayTarget>& targets,
                       const std::vector<AwaitingFix>& openFindings)
{
    for (const AwaitingFix& open : openFindings)
        if (fixture.target == open.target && fixture.file == open.file)
            GTEST_SKIP() << "reported, awaiting the owner's fix: " << open.reason;

    const auto target = std::find_if(targets.begin(), targets.end(),
                                     [&](const FuzzReplayTarget& t) { return fixture.target == t.name; });
    ASSERT_NE(target, targets.end()) << fixture.target;
    const std::string bytes = ReadFileBytes(FixtureFolder(fixture.target) + "/" + fixture.file);
    TempDir dir;
    const ChildResult child = RunInChildProcess(
        [&]
        {
            CUtils::SetSystemProgramDataPath(W(dir.File("root")));
            CUtils::SetUserKeyFolder(W(dir.File("keys")));
            if (chdir(dir.Path().c_str()) != 0)
                return std::string("cannot enter the scratch folder");
            try
            {
                // The prefix marks a replay that returned, so a child that ended early with no
                // text cannot pass for one with an empty verdict.
                return "replayed:" + target->replay(bytes, dir);
            }
            catch (const std::exception& error)
            {
                return std::string("undocumented exception: ") + error.what();
            }
        });
    // A target that keeps its files in a scratch folder of the system's (as a fuzz run
    // does) leaves it behind: the child ends without its exit handlers.
    KorvexFuzz::RemoveStaleScratchFolders();
    EXPECT_EQ(0, child.signal) << "the replay crashed";
    EXPECT_EQ("replayed:", child.text);
}
} // namespace KorvexTest
