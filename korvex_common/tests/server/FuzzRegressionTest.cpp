// Replays the inputs the item-version, plug-in-name, library-needs and launch-line fuzz
// targets (fuzz/item_versions.cpp, fuzz/plugin_names.cpp, fuzz/library_imports.cpp,
// fuzz/launch_line.cpp) found through their own checks (fuzz/ItemVersionsInput.h,
// fuzz/PluginNamesInput.h, fuzz/LibraryImportsInput.h, fuzz/LaunchLineInput.h):
// data/fuzz/<target>/, one file a case, each in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../../fuzz/ItemVersionsInput.h"
#include "../../../fuzz/LibraryImportsInput.h"
#include "../../../fuzz/LaunchLineInput.h"
#include "../../../fuzz/PluginNamesInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::AwaitingFix;
using KorvexTest::FuzzReplayTarget;
using KorvexTest::TempDir;

namespace
{
std::string ReplayItemVersions(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckItemVersionsInput(bytes);
}

std::string ReplayLibraryImports(const std::string& bytes, const TempDir& scratch)
{
    return KorvexFuzz::CheckLibraryImportsInput(bytes, scratch.Path());
}

std::string ReplayPluginNames(const std::string& bytes, const TempDir& scratch)
{
    return KorvexFuzz::CheckPluginNamesInput(bytes, scratch.Path());
}

std::string ReplayLaunchLine(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckLaunchLineInput(bytes);
}

const std::vector<FuzzReplayTarget> Targets = {{"item_versions", ReplayItemVersions},
                                               {"plugin_names", ReplayPluginNames},
                                               {"library_imports", ReplayLibraryImports},
                                               {"launch_line", ReplayLaunchLine}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(ServerFuzzRegression, Targets, OpenFindings);
