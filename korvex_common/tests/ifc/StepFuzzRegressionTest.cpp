// Replays the inputs the STEP and IFC metadata fuzz targets (fuzz/step.cpp,
// fuzz/ifc_metadata.cpp) found through their own checks (fuzz/StepInput.h,
// fuzz/IfcMetadataInput.h): data/fuzz/<target>/, one file a case, each in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../../fuzz/IfcMetadataInput.h"
#include "../../../fuzz/StepInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::AwaitingFix;
using KorvexTest::FuzzReplayTarget;
using KorvexTest::TempDir;

namespace
{
std::string ReplayStep(const std::string& bytes, const TempDir& scratch)
{
    return KorvexFuzz::CheckStepInput(bytes, scratch.Path());
}

std::string ReplayIfcMetadata(const std::string& bytes, const TempDir& scratch)
{
    return KorvexFuzz::CheckIfcMetadataInput(bytes, scratch.Path());
}

const std::vector<FuzzReplayTarget> Targets = {{"step", ReplayStep}, {"ifc_metadata", ReplayIfcMetadata}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(StepFuzzRegression, Targets, OpenFindings);
