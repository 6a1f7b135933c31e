// Replays the inputs the network fuzz targets (fuzz/) found through the fuzz targets' own
// checks (the harness is FuzzReplay.h). A replay passes when the code gives its
// documented outcome (a result or the library's refusal) and what it writes reads back
// the same.

#include "FuzzReplay.h"
#include "TestSupport.h"

#include "../../../fuzz/CookieInput.h"
#include "../../../fuzz/DhcpAnswerInput.h"
#include "../../../fuzz/FileNameInput.h"
#include "../../../fuzz/HttpInput.h"
#include "../../../fuzz/MultipartInput.h"
#include "../../../fuzz/PacInput.h"
#include "../../../fuzz/ProxyAuthInput.h"
#include "../../../fuzz/UriInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KorvexTest::AwaitingFix;
using KorvexTest::FuzzReplayTarget;
using KorvexTest::TempDir;

namespace
{
// Each replay returns "" when the code behaved, else what went wrong.
std::string ReplayUri(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckUriInput(bytes);
}

std::string ReplayHttp(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckHttpInput(bytes);
}

std::string ReplayMultipart(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckMultipartInput(bytes);
}

// Name lookups of the script never leave the machine: the forked child moves into a
// network namespace of its own when it may, else the lookup functions are renamed away.
std::string ReplayPac(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckPacInput(bytes);
}

std::string ReplayFileNames(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckFileNameInput(bytes);
}

std::string ReplayDhcpAnswer(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckDhcpAnswerInput(bytes);
}

std::string ReplayCookies(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckCookieInput(bytes);
}

std::string ReplayProxyAuth(const std::string& bytes, const TempDir&)
{
    return KorvexFuzz::CheckProxyAuthInput(bytes);
}

const std::vector<FuzzReplayTarget> Targets = {
    {"file_names", ReplayFileNames},
    {"dhcp_answer", ReplayDhcpAnswer},
    {"cookies", ReplayCookies},
    {"proxy_auth", ReplayProxyAuth},
    {"uri", ReplayUri},
    {"http", ReplayHttp},
    {"multipart", ReplayMultipart},
    {"pac", ReplayPac},
};

// Findings reported and not yet mended (see AwaitingFix).
const std::vector<AwaitingFix> OpenFindings = {};
} // namespace

KORVEX_FUZZ_REPLAY_SUITE(NetworkFuzzRegression, Targets, OpenFindings);
