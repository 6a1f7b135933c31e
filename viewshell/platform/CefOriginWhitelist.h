#pragma once
// Cross-origin allowlist entries: a source origin may read answers of the listed targets
// whatever their cross-origin headers say. The engine's own allowlist is one list per
// view, of target patterns only, that holds for every frame of the view whatever its
// origin: given to a view, one admitted page's entry would open its targets to every page
// and frame the view ever shows. So the entries are kept here, by source, and the CORS
// relay enforces them for the frame that asks (ResourceRouting.h); no view gets them.
// Patterns carry no port ("scheme://host/*", "scheme://*.host/*" for sub-domains), as
// the engine writes them. They last for the process. On TID_UI.

#include "platform/CefBase.h"

#include <string>
#include <vector>

// False for an empty protocol or domain.
bool CefAddCrossOriginWhitelistEntry(const CefString& sourceOrigin, const CefString& targetProtocol,
                                     const CefString& targetDomain, bool allowTargetSubdomains);

namespace CefEngineDetail
{
// The patterns of the entries so far, in the order they were added.
std::vector<std::string> GetCorsAllowlist();
// The patterns of the entries of one source origin.
std::vector<std::string> GetCorsAllowlist(const std::string& sourceOrigin);
} // namespace CefEngineDetail
