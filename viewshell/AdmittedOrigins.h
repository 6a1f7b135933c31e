#pragma once
// Which pages get the "korvex" object: every client:// page, and pages whose origin the
// browser admits (the local server's, the start address's and those of the setting
// "browser_admitted_origins"). Other pages, and frames of other origins inside admitted
// pages, never see the API.

#include <string>
#include <vector>

namespace AdmittedOrigins
{
// The key of the list in the web processes' render state.
constexpr const char* RenderStateKey = "admittedOrigins";
// The setting with further origins, comma-separated.
constexpr const char* SettingKey = "browser_admitted_origins";

// "scheme://host[:port]" of an address, scheme and host in lower case, without the
// scheme's default port; empty when the address has no host.
std::string OriginOf(const std::string& url);
// The origins of the server address, the start address and the setting's entries (empty
// and duplicate ones left out).
std::vector<std::string> Collect(const std::string& serverUrl, const std::string& startUrl,
                                 const std::string& setting);
bool IsAdmitted(const std::string& url, const std::vector<std::string>& origins);
// The one rule for everything a page can reach that acts for the user: whether a document of
// that security origin (as the engine serializes it: a frame's document origin, a request's
// Origin header) is admitted. An opaque origin ("null"), an empty one and anything that is no
// origin are never admitted; a client:// origin always is.
bool IsAdmittedOrigin(const std::string& origin, const std::vector<std::string>& origins);
} // namespace AdmittedOrigins
