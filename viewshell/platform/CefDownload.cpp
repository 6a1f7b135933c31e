// Downloads of the engine's network sessions, handed to the client of the view that
// started them: where each goes, and every change of it until it ends.
#include "platform/CefEngineInternal.h"
#include "platform/CefProcessMessage.h"
#include "platform/CefTask.h"

#include "CUtils.h"

#include <atomic>

namespace
{
// What a download of a link the layer started carries: that it is one (its address as the
// link gave it), the link's name, and the copy of its bytes it reads until it has its answer.
constexpr const char* LinkKey = "viewshell-link";
constexpr const char* LinkNameKey = "viewshell-link-name";
constexpr const char* LinkCopyKey = "viewshell-link-copy";

struct LinkCopy
{
    GWeakRef view;
    std::string address;
};

void LetCopyGo(gpointer data)
{
    auto* copy = static_cast<LinkCopy*>(data);
    if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&copy->view)))
    {
        CefEngineDetail::LetDownloadCopyGo(view, copy->address);
        g_object_unref(view);
    }
    g_weak_ref_clear(&copy->view);
    delete copy;
}

// The download has its answer, or failed: the copy of the link's bytes is no longer needed.
void ReleaseLinkCopy(WebKitDownload* download)
{
    g_object_set_data(G_OBJECT(download), LinkCopyKey, nullptr);
}

class DownloadImpl : public CefDownloadItem
{
public:
    DownloadImpl(WebKitDownload* download, CefRefPtr<CefBrowser> browser)
        : m_download(WEBKIT_DOWNLOAD(g_object_ref(download))), m_browser(browser)
    {
        if (WebKitURIRequest* request = webkit_download_get_request(download))
        {
            m_url = webkit_uri_request_get_uri(request);
            const char* method = webkit_uri_request_get_http_method(request);
            m_method = method != nullptr && *method != '\0' ? method : "GET";
        }
    }
    ~DownloadImpl() override { g_object_unref(m_download); }

    bool IsValid() override { return true; }
    uint32_t GetId() override { return m_id; }
    bool IsInProgress() override { return !m_complete && !m_canceled; }
    bool IsComplete() override { return m_complete; }
    bool IsCanceled() override { return m_canceled; }
    int64_t GetReceivedBytes() override { return static_cast<int64_t>(webkit_download_get_received_data_length(m_download)); }
    int64_t GetTotalBytes() override
    {
        WebKitURIResponse* response = webkit_download_get_response(m_download);
        const guint64 length = response != nullptr ? webkit_uri_response_get_content_length(response) : 0;
        return length > 0 ? static_cast<int64_t>(length) : -1;
    }
    CefString GetFullPath() override
    {
        const char* destination = webkit_download_get_destination(m_download);
        return destination != nullptr ? destination : "";
    }
    CefString GetURL() override { return m_url; }
    CefString GetSuggestedFileName() override { return m_suggested; }
    CefString GetMimeType() override
    {
        WebKitURIResponse* response = webkit_download_get_response(m_download);
        const char* type = response != nullptr ? webkit_uri_response_get_mime_type(response) : nullptr;
        return type != nullptr ? type : "";
    }
    CefString GetContentDisposition() override
    {
        WebKitURIResponse* response = webkit_download_get_response(m_download);
        SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
        const char* field = headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
        return field != nullptr ? field : "";
    }

    CefString GetMethod() override { return m_method; }
    CefString GetPageFileName() override { return m_pageName; }
    bool IsInterrupted() override { return !m_interruptText.empty(); }
    CefString GetInterruptText() override { return m_interruptText; }
    std::string GetNavigationFacts() override { return m_navigationFacts; }
    void SetNavigationFacts(const std::string& facts) { m_navigationFacts = facts; }

    WebKitDownload* Download() const { return m_download; }
    CefRefPtr<CefBrowser> Browser() const { return m_browser; }
    CefDownloadHandler* Handler() const { return m_browser->GetHost()->GetClient()->GetDownloadHandler(); }
    void SetSuggested(const std::string& name) { m_suggested = name; }
    void SetPageFileName(const std::string& name) { m_pageName = name; }
    void SetComplete() { m_complete = true; }
    void SetCanceled() { m_canceled = true; }
    // A failure the engine reports; a cancel (ours, the user's) is none.
    void SetFailed(const GError* error)
    {
        if (m_canceled || error == nullptr ||
            g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
            return;
        m_interruptText = error->message != nullptr && *error->message != '\0' ? error->message : "failed";
    }

    void Cancel()
    {
        if (IsInProgress())
        {
            m_canceled = true;
            webkit_download_cancel(m_download);
        }
    }

    // The engine writes only where an absolute path leads: any other ends the download as
    // failed, with the reason.
    void SetDestination(const std::string& path)
    {
        if (!g_path_is_absolute(path.c_str()))
        {
            Interrupt("Not an absolute path: " + path);
            return;
        }
        webkit_download_set_allow_overwrite(m_download, TRUE);
        webkit_download_set_destination(m_download, path.c_str());
    }

    void Interrupt(const std::string& reason)
    {
        if (!IsInProgress())
            return;
        m_interruptText = reason;
        m_canceled = true;
        webkit_download_cancel(m_download);
    }

private:
    static uint32_t NextId()
    {
        static std::atomic<uint32_t> last{0};
        return ++last;
    }

    const uint32_t m_id = NextId();
    WebKitDownload* m_download;
    CefRefPtr<CefBrowser> m_browser;
    std::string m_url;
    std::string m_method = "GET";
    std::string m_suggested;
    std::string m_pageName;
    bool m_complete = false;
    bool m_canceled = false;
    std::string m_interruptText;
    std::string m_navigationFacts;
};

class ItemCallback : public CefDownloadItemCallback
{
public:
    explicit ItemCallback(CefRefPtr<DownloadImpl> item) : m_item(item) {}
    void Cancel() override
    {
        CefRefPtr<DownloadImpl> item = m_item;
        if (CefCurrentlyOn(TID_UI))
            item->Cancel();
        else
            CefPostTask(TID_UI, CefCreateClosureTask([item] { item->Cancel(); }));
    }

private:
    CefRefPtr<DownloadImpl> m_item;
};

// The answer of the save dialog: the chosen path, or the download cancelled.
class SaveDialogCallback : public CefFileDialogCallback
{
public:
    explicit SaveDialogCallback(CefRefPtr<DownloadImpl> item) : m_item(item) {}
    ~SaveDialogCallback() override
    {
        if (!m_answered)
            m_item->Cancel();
    }
    void Continue(int, const std::vector<CefString>& paths) override
    {
        m_answered = true;
        if (paths.empty() || paths.front().empty())
            m_item->Cancel();
        else
            m_item->SetDestination(paths.front());
    }
    void Cancel() override
    {
        m_answered = true;
        m_item->Cancel();
    }

private:
    CefRefPtr<DownloadImpl> m_item;
    bool m_answered = false;
};

// Where the download goes; released without an answer, it drops the download.
class BeforeDownloadCallback : public CefBeforeDownloadCallback
{
public:
    explicit BeforeDownloadCallback(CefRefPtr<DownloadImpl> item) : m_item(item) {}
    ~BeforeDownloadCallback() override
    {
        if (!m_answered)
            m_item->Cancel();
    }

    void Continue(const CefString& downloadPath, bool showDialog) override
    {
        m_answered = true;
        CefRefPtr<DownloadImpl> item = m_item;
        const std::string path = downloadPath.empty() ? item->GetSuggestedFileName() : downloadPath;
        auto decide = [item, path, showDialog] {
            if (!showDialog)
            {
                item->SetDestination(path);
                return;
            }
            CefRefPtr<SaveDialogCallback> answer(new SaveDialogCallback(item));
            CefDialogHandler* dialogs = item->Browser()->GetHost()->GetClient()->GetDialogHandler();
            if (dialogs != nullptr &&
                dialogs->OnFileDialog(item->Browser(), FILE_DIALOG_SAVE, CefString(), path, {}, 0, answer))
                return;
            // The engine has no save dialog: the library's stands in for it.
            const std::wstring chosen = CUtils::ShowSaveFileDialog(CUtils::StringUTF8ToWstring(path));
            if (chosen.empty())
                answer->Cancel();
            else
                answer->Continue(0, {CUtils::WstringToStringUTF8(chosen)});
        };
        if (CefCurrentlyOn(TID_UI))
            decide();
        else
            CefPostTask(TID_UI, CefCreateClosureTask(decide));
    }

private:
    CefRefPtr<DownloadImpl> m_item;
    bool m_answered = false;
};

void Updated(DownloadImpl& item)
{
    if (CefDownloadHandler* handler = item.Handler())
        handler->OnDownloadUpdated(item.Browser(), &item, new ItemCallback(&item));
}

gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data)
{
    CefRefPtr<DownloadImpl> item(static_cast<DownloadImpl*>(data));
    ReleaseLinkCopy(download);
    const char* link = static_cast<const char*>(g_object_get_data(G_OBJECT(download), LinkKey));
    const char* named = static_cast<const char*>(g_object_get_data(G_OBJECT(download), LinkNameKey));
    WebKitWebView* view = webkit_download_get_web_view(download);
    const std::string type = item->GetMimeType();
    if (link && named == nullptr && view != nullptr && !type.empty() &&
        webkit_web_view_can_show_mime_type(view, type.c_str()))
    {
        // A link to the page's own bytes without a name to save them by, of a kind the view
        // shows: the link leads there (a data: address of the page's is not shown, as the
        // engine shows none at the top).
        const std::string url = link;
        item->Cancel();
        if (g_ascii_strncasecmp(url.c_str(), "blob:", 5) == 0)
            CefEngineDetail::ShowLinkTarget(view, url);
        return TRUE;
    }
    item->SetSuggested(named != nullptr ? named : suggested != nullptr ? suggested : "");
    if (named != nullptr)
        item->SetPageFileName(named);
    // A navigation that turned into a download is judged by who could have started it; a
    // link's was judged as it was followed.
    if (link == nullptr && view != nullptr)
        item->SetNavigationFacts(CefEngineDetail::DownloadNavigationFacts(view, webkit_download_get_request(download)));
    CefDownloadHandler* handler = item->Handler();
    if (handler == nullptr)
        return FALSE;
    // Answered now or later; the download waits for its destination.
    handler->OnBeforeDownload(item->Browser(), item, item->GetSuggestedFileName(), new BeforeDownloadCallback(item));
    return TRUE;
}

void OnReceivedData(WebKitDownload*, guint64, gpointer data)
{
    DownloadImpl& item = *static_cast<DownloadImpl*>(data);
    if (item.IsInProgress())
        Updated(item);
}

gboolean OnFailed(WebKitDownload* download, GError* error, gpointer data)
{
    ReleaseLinkCopy(download);
    DownloadImpl& item = *static_cast<DownloadImpl*>(data);
    const bool wasRunning = item.IsInProgress();
    item.SetFailed(error);
    item.SetCanceled();
    // One interrupted here (a path the engine cannot take) is told of once, as it fails.
    if (wasRunning || item.IsInterrupted())
        Updated(item);
    return FALSE;
}

// The last signal of every download, also after a failure.
void OnFinished(WebKitDownload* download, gpointer data)
{
    CefRefPtr<DownloadImpl> item(static_cast<DownloadImpl*>(data));
    g_signal_handlers_disconnect_by_data(download, data);
    item->Release(); // the signals' reference
    if (!item->IsInProgress())
        return; // failed or cancelled: already told
    item->SetComplete();
    Updated(*item);
}

void OnDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer)
{
    CefRefPtr<CefBrowser> browser = CefEngineDetail::FindBrowser(webkit_download_get_web_view(download));
    if (!browser || browser->GetHost()->GetClient()->GetDownloadHandler() == nullptr)
        return;
    // The download's signals hold the item until it has finished.
    auto* item = new DownloadImpl(download, browser);
    item->AddRef();
    g_signal_connect(download, "decide-destination", G_CALLBACK(&OnDecideDestination), item);
    g_signal_connect(download, "received-data", G_CALLBACK(&OnReceivedData), item);
    g_signal_connect(download, "failed", G_CALLBACK(&OnFailed), item);
    g_signal_connect(download, "finished", G_CALLBACK(&OnFinished), item);
}
} // namespace

void CefEngineDetail::StartLinkDownload(WebKitWebView* view, const std::string& url, const std::string* name,
                                        const std::string& copy)
{
    WebKitDownload* download = webkit_web_view_download_uri(view, (copy.empty() ? url : copy).c_str());
    if (download == nullptr)
    {
        LetDownloadCopyGo(view, copy);
        return;
    }
    g_object_set_data_full(G_OBJECT(download), LinkKey, g_strdup(url.c_str()), g_free);
    if (!copy.empty())
    {
        auto* held = new LinkCopy;
        g_weak_ref_init(&held->view, view);
        held->address = copy;
        g_object_set_data_full(G_OBJECT(download), LinkCopyKey, held, &LetCopyGo);
    }
    if (name != nullptr)
        g_object_set_data_full(G_OBJECT(download), LinkNameKey, g_strdup(name->c_str()), g_free);
    g_object_unref(download);
}

void CefEngineDetail::LetDownloadCopyGo(WebKitWebView* view, const std::string& copy)
{
    if (copy.empty())
        return;
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(CefDownloadLinkDoneMessage, g_variant_new("(s)", copy.c_str())), nullptr,
        nullptr, nullptr);
}

void CefEngineDetail::WatchDownloads(WebKitNetworkSession* session)
{
    g_signal_connect(session, "download-started", G_CALLBACK(&OnDownloadStarted), nullptr);
}
