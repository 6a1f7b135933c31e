// Replays the inputs the browser's fuzz targets (fuzz/internal_address.cpp,
// fuzz/page_input.cpp, fuzz/browser_routing.cpp, fuzz/signing_headers.cpp) found through
// their own checks (fuzz/InternalAddressInput.h, fuzz/PageInput.h,
// fuzz/BrowserRoutingInput.h, fuzz/SigningHeadersInput.h): data/fuzz/<target>/ of the common
// library's tests, one file a case, each in a forked child.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../../fuzz/InternalAddressInput.h"
#include "../../../fuzz/BrowserRoutingInput.h"
#include "../../../fuzz/PageInput.h"
#include "../../../fuzz/SigningHeadersInput.h"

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

std::string ReplayBrowserRouting(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckBrowserRoutingInput(bytes);
}

std::string ReplaySigningHeaders(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckSigningHeadersInput(bytes);
}

const std::vector<FuzzReplayTarget> Targets = {{"internal_address", ReplayInternalAddress},
                                               {"page_input", ReplayPageInput},
                                               {"browser_routing", ReplayBrowserRouting},
                                               {"signing_headers", ReplaySigningHeaders}};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(BrowserFuzzRegression, Targets, OpenFindings);
