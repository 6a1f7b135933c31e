// Which navigations and new windows the browser makes itself (the main frame's XML documents
// go to the host, its PDF documents to the desktop's opener), the proxy of each navigation,
// and the cookies the pages' servers set, handed to the host's HTTP client.
#include "BrowserHandler.h"
#include "NavigationStarter.h"

#include "NavigationGuard.h"
#include "WorkerThreadPool.h"
#include "platform/CefApp.h"
#include "platform/CefTask.h"

#include "CKXLogger.h"
#include "CUtils.h"

namespace
{
std::wstring W(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(text);
}

// What a navigation to the address leads to, by the extension of the file it names.
NavigationGuard::DocumentKind KindOf(const CefString& url)
{
    return NavigationGuard::KindOf(url);
}
} // namespace

void OpenWithShell(const std::wstring& url)
{
    // Web addresses only, as one argument to the desktop's opener: the page names them.
    CUtils::OpenWebPage(url);
}

bool BrowserHandler::OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                    CefRefPtr<CefRequest> request, bool, bool)
{
    const std::wstring url = W(request->GetURL());
    const NavigationGuard::DocumentKind kind = KindOf(request->GetURL());
    if (frame->IsMain() && kind == NavigationGuard::DocumentKind::Xml)
    {
        // The host fetches it for the document that started the navigation, judged as that
        // document's own request would be; one of a document not admitted stays where it is.
        const NavigationStarter::Judgement starter =
            NavigationStarter::JudgeFacts(request->GetNavigationFacts(), GetAdmittedOrigins());
        if (starter.verdict == NavigationStarter::Verdict::Refused)
        {
            KX_LOG_INFO("The XML document {0} is not fetched for the host: {1}", url, starter.reason);
            return true;
        }
        // The host performs the request; that blocks until the host answers, so on a worker.
        CefRefPtr<BrowserHandler> self(this);
        const std::wstring method = W(request->GetMethod());
        HandToHost([self, url, method] { self->DownloadURL(url, method, std::wstring(), std::string()); });
        return true;
    }
    if (frame->IsMain() && kind == NavigationGuard::DocumentKind::Pdf)
    {
        OpenWithShell(url);
        return true;
    }
    std::wstring proxy;
    proxy.reserve(1024);
    const bool useProxy = m_listener.GetProxyForUrl(url, proxy);
    CefRefPtr<CefDictionaryValue> settings = CefDictionaryValue::Create();
    if (useProxy)
    {
        settings->SetString("mode", "fixed_servers");
        settings->SetString("server", CUtils::WstringToStringUTF8(proxy));
    }
    else
        settings->SetString("mode", "direct");
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetDictionary(settings);
    CefString error;
    browser->GetHost()->GetRequestContext()->SetPreference("proxy", value, error);
    return false;
}

bool BrowserHandler::OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, const CefString& targetUrl,
                                   const CefString&, cef_window_open_disposition_t targetDisposition, bool,
                                   const CefPopupFeatures&, CefWindowInfo&, CefRefPtr<CefClient>&,
                                   CefBrowserSettings&, CefRefPtr<CefDictionaryValue>&, bool*)
{
    const std::wstring url = W(targetUrl);
    if (!frame->IsMain())
        return true;
    if (KindOf(targetUrl) == NavigationGuard::DocumentKind::Pdf || targetDisposition == WOD_NEW_FOREGROUND_TAB)
    {
        OpenWithShell(url);
        return true;
    }
    return false;
}

bool BrowserHandler::OnResourceResponse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request,
                                        CefRefPtr<CefResponse> response)
{
    std::string lines;
    for (const auto& header : response->GetHeaderMap())
    {
        if (header.first != "Set-Cookie")
            continue;
        if (!lines.empty())
            lines += '\n';
        lines += header.second;
    }
    if (!lines.empty())
        m_listener.OnCookiesReceived(W(request->GetURL()), lines);
    return false;
}
