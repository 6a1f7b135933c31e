// Replays the inputs the drawing and material fuzz targets (fuzz/drawing.cpp,
// fuzz/material.cpp) found through their own checks (fuzz/DrawingInput.h,
// fuzz/MaterialInput.h): data/fuzz/<target>/, one file a case, each in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../../fuzz/DrawingInput.h"
#include "../../../fuzz/MaterialInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::AwaitingFix;
using KorvexTest::FuzzReplayTarget;
using KorvexTest::TempDir;

namespace
{
std::string ReplayDrawing(const std::string& bytes, const TempDir& scratch)
{
    return KorvexFuzz::CheckDrawingInput(bytes, scratch.Path());
}

std::string ReplayMaterial(const std::string& bytes, const TempDir& scratch)
{
    return KorvexFuzz::CheckMaterialInput(bytes, scratch.Path());
}

const std::vector<FuzzReplayTarget> Targets = {{"drawing", ReplayDrawing}, {"material", ReplayMaterial}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(DrawingFuzzRegression, Targets, OpenFindings);
