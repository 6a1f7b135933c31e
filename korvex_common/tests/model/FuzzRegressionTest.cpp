// Replays the inputs the user-data fuzz targets (fuzz/user_data.cpp, user_data_json.cpp and
// properties_json.cpp) found through their own checks (fuzz/UserDataInput.h,
// UserDataJsonInput.h, PropertiesJsonInput.h): data/fuzz/<target>/, one file a case, each
// in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../../fuzz/PropertiesJsonInput.h"
#include "../../../fuzz/UserDataInput.h"
#include "../../../fuzz/UserDataJsonInput.h"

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

std::string ReplayUserDataJson(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckUserDataJsonInput(bytes);
}

std::string ReplayPropertiesJson(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckPropertiesJsonInput(bytes);
}

// user_data_json/property_key_not_utf8_without_a_document.bin is a finding that came as the
// JSON alone, kept with the empty document field the target's layout puts before it.
const std::vector<FuzzReplayTarget> Targets = {{"user_data", ReplayUserData},
                                               {"user_data_json", ReplayUserDataJson},
                                               {"properties_json", ReplayPropertiesJson}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(UserDataFuzzRegression, Targets, OpenFindings);
