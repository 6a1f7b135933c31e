#include "platform/CefOriginWhitelist.h"

#include <webkit/webkit.h>

#include <algorithm>

namespace
{
struct Allowlist
{
    std::vector<std::string> patterns;
    std::vector<WebKitWebView*> views; // weakly held
};

Allowlist& TheAllowlist()
{
    static Allowlist allowlist;
    return allowlist;
}

void SetOnView(WebKitWebView* view, const std::vector<std::string>& patterns)
{
    std::vector<const gchar*> list;
    for (const std::string& pattern : patterns)
        list.push_back(pattern.c_str());
    list.push_back(nullptr);
    webkit_web_view_set_cors_allowlist(view, patterns.empty() ? nullptr : list.data());
}

void OnViewGone(gpointer, GObject* view)
{
    std::vector<WebKitWebView*>& views = TheAllowlist().views;
    views.erase(std::remove(views.begin(), views.end(), reinterpret_cast<WebKitWebView*>(view)), views.end());
}

// The host without a port: the engine's patterns have none.
std::string WithoutPort(const std::string& host)
{
    if (!host.empty() && host[0] == '[')
    {
        const size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}
} // namespace

bool CefAddCrossOriginWhitelistEntry(const CefString&, const CefString& targetProtocol, const CefString& targetDomain,
                                     bool allowTargetSubdomains)
{
    const std::string host = WithoutPort(targetDomain);
    if (targetProtocol.empty() || host.empty())
        return false;
    Allowlist& allowlist = TheAllowlist();
    std::vector<std::string> added = {targetProtocol + "://" + host + "/*"};
    if (allowTargetSubdomains)
        added.push_back(targetProtocol + "://*." + host + "/*");
    bool grown = false;
    for (const std::string& pattern : added)
    {
        if (std::find(allowlist.patterns.begin(), allowlist.patterns.end(), pattern) != allowlist.patterns.end())
            continue;
        allowlist.patterns.push_back(pattern);
        grown = true;
    }
    if (grown)
    {
        for (WebKitWebView* view : allowlist.views)
            SetOnView(view, allowlist.patterns);
    }
    return true;
}

std::vector<std::string> CefEngineDetail::GetCorsAllowlist()
{
    return TheAllowlist().patterns;
}

void CefEngineDetail::ApplyCorsAllowlist(WebKitWebView* view)
{
    Allowlist& allowlist = TheAllowlist();
    if (view == nullptr || std::find(allowlist.views.begin(), allowlist.views.end(), view) != allowlist.views.end())
        return;
    allowlist.views.push_back(view);
    g_object_weak_ref(G_OBJECT(view), &OnViewGone, nullptr);
    if (!allowlist.patterns.empty())
        SetOnView(view, allowlist.patterns);
}
