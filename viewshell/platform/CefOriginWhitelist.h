#pragma once
// Cross-origin allowlist entries: pages may read answers of the listed targets whatever
// their cross-origin headers say. The engine keeps one allowlist per view, of target
// patterns only ("scheme://host/*", "scheme://*.host/*" for sub-domains), and its patterns
// carry no port: an entry covers every port of its host and holds for every page of
// every view, whatever the source origin. Entries apply to open views and to views made
// later; they last for the process. On TID_UI.

#include "platform/CefBase.h"

#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

// False for an empty protocol or domain.
bool CefAddCrossOriginWhitelistEntry(const CefString& sourceOrigin, const CefString& targetProtocol,
                                     const CefString& targetDomain, bool allowTargetSubdomains);

namespace CefEngineDetail
{
// The engine's patterns of the entries so far, in the order they were added.
std::vector<std::string> GetCorsAllowlist();
// Gives the view the allowlist now and whenever it grows, for as long as the view lives.
void ApplyCorsAllowlist(WebKitWebView* view);
} // namespace CefEngineDetail
