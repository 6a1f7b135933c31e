// Replays the inputs the terrain fuzz target (fuzz/geomesh.cpp) found through its own checks
// (fuzz/GeoMeshInput.h): data/fuzz/geomesh/, one file a case, each in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../../fuzz/GeoMeshInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::AwaitingFix;
using KorvexTest::FuzzReplayTarget;
using KorvexTest::TempDir;

namespace
{
std::string ReplayTerrain(const std::string& bytes, const TempDir& scratch)
{
    return KorvexFuzz::CheckGeoMeshInput(bytes, scratch.Path());
}

const std::vector<FuzzReplayTarget> Targets = {{"geomesh", ReplayTerrain}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(TerrainFuzzRegression, Targets, OpenFindings);
