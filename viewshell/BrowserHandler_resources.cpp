// The client handler's resource routing and the host's requests: who answers each request
// of the pages (ResourceRouting.h), mail links, downloads the host performs, and the hosts
// of the CORS relay.
#include "BrowserHandler.h"

#include "CorsProxyHandler.h"
#include "NavigationStarter.h"
#include "ResourceRouting.h"
#include "platform/CefApp.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "text/LocalizationManager.h"

#include <json/value.h>

namespace
{
std::wstring W(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(text);
}

#define VIEWSHELL_SCOPE(name) LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage(name))

// The status of a host request that the host takes over (no answer to show now).
constexpr int32_t StatusAccepted = 202;
} // namespace

// Hands a mail address to the user's mail program.
void OpenMailClient(const std::string& url)
{
    const std::string address = url.compare(0, 7, "mailto:") == 0 ? url : "mailto:" + url;
    CUtils::OpenMailAddress(W(address));
}

CefRefPtr<CefResourceHandler> BrowserHandler::GetResourceHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                                  CefRefPtr<CefRequest> request)
{
    if (!request)
        return nullptr;
    ResourceRouting::Request routed;
    routed.url = request->GetURL();
    routed.isMainFrame = frame && frame->IsMain();
    routed.type = static_cast<cef_resource_type_t>(request->GetResourceType());
    routed.accessToken = request->GetHeaderByName("X-Korvex-Access-Token");
    // The engine writes it for the frame that asks; no page can.
    routed.origin = request->GetHeaderByName("Origin");
    ResourceRouting::Settings settings;
    settings.clientDownload = m_listener.IsClientDownload();
    settings.corsHosts = GetCorsHosts();
    settings.admittedOrigins = GetAdmittedOrigins();
    const ResourceRouting::Route route = ResourceRouting::Decide(routed, settings);
    std::string why = "its document's origin \"" + routed.origin + "\" is not admitted";
    if (route == ResourceRouting::Route::HostDownload)
    {
        // A navigation is judged by the document that started it.
        const NavigationStarter::Judgement starter =
            NavigationStarter::JudgeFacts(request->GetNavigationFacts(), settings.admittedOrigins);
        routed.starterAdmitted = starter.verdict != NavigationStarter::Verdict::Refused;
        if (!routed.starterAdmitted)
            why = starter.reason;
    }
    if (!ResourceRouting::Admits(route, routed, settings))
    {
        // A document that is not admitted learns nothing: the route fails as one that has
        // nothing for it, and nothing is done.
        KX_LOG_INFO("Request for {0} refused: {1}", ResourceRouting::Name(route), why);
        return new StatusResourceHandler(route == ResourceRouting::Route::FileData ? ERR_FILE_NOT_FOUND
                                                                                  : ERR_BLOCKED_BY_CLIENT);
    }
    switch (route)
    {
    case ResourceRouting::Route::Client:
    {
        VIEWSHELL_SCOPE("BrowserHandler::GetResourceHandler client");
        return m_schemeFactory->Create("client", request);
    }
    case ResourceRouting::Route::Mailto:
    {
        VIEWSHELL_SCOPE("BrowserHandler::GetResourceHandler mailto");
        OpenMailClient(routed.url);
        return new StatusResourceHandler(ERR_ABORTED);
    }
    case ResourceRouting::Route::Signing:
    {
        VIEWSHELL_SCOPE("BrowserHandler::GetResourceHandler signing");
        return m_signingHandler->Create("signing", request);
    }
    case ResourceRouting::Route::FileData:
    {
        VIEWSHELL_SCOPE("BrowserHandler::GetResourceHandler data");
        return m_schemeFactory->Create("filedata", request, browser ? browser->GetIdentifier() : 0);
    }
    case ResourceRouting::Route::HostDownload:
    {
        VIEWSHELL_SCOPE("BrowserHandler::GetResourceHandler IsClientDownload");
        const std::string contentType = request->GetHeaderByName("Content-Type");
        std::string body;
        if (request->GetMethod() == "POST")
        {
            if (request->GetPostData())
                body = request->GetPostData()->GetBytes();
            else
                KX_LOG_INFO("WARNING Could not process post data - is NULL - POST has NO data");
        }
        // The host's request blocks until it answers: it runs on a worker, and the page stays.
        CefRefPtr<BrowserHandler> self(this);
        const std::wstring url = W(routed.url);
        const std::wstring method = W(request->GetMethod());
        HandToHost([self, url, method, contentType, body] { self->DownloadURL(url, method, W(contentType), body); });
        return new StatusResourceHandler(ERR_ABORTED);
    }
    case ResourceRouting::Route::CorsProxy: return new CorsProxyHandler(this, frame, routed.origin);
    case ResourceRouting::Route::Network: break;
    }
    return nullptr;
}

void BrowserHandler::DownloadURL(const std::wstring& url, const std::wstring& method, const std::wstring& contentType,
                                 const std::string& body, const std::wstring& fileName)
{
    KX_LOG_INFO("Sending download URL: {0}", url);
    CefRefPtr<BrowserHandler> self(this);
    HandleCommand(self, CommandDisableWindow, std::wstring(), nullptr, nullptr);
    Korvec::RequestResult result = {};
    if (fileName.empty())
        m_listener.SendRequest(result, url, method, contentType, body);
    else
        m_listener.SendDownloadRequest(result, url, method, contentType, body, fileName);
    HandleCommand(self, CommandEnableWindow, std::wstring(), nullptr, nullptr);
    if (result.status != StatusAccepted)
        CallOnUIThread();
    if (result.status >= 200 && result.status <= 299)
    {
        if (!m_listener.IsClientDownload())
            HandleCommand(self, CommandShowMessage, result.Message(), nullptr, nullptr);
    }
    else
        HandleCommand(self, CommandShowError,
                      LocalizationManager::GetW(LocalizedStringCode::STR_ERROR) + L": " +
                          std::to_wstring(result.status) + L"\n" + result.Message(),
                      nullptr, nullptr);
}

void BrowserHandler::MirrorClientDownload()
{
    CefEngine::SetRenderState("clientDownload", m_listener.IsClientDownload());
}
