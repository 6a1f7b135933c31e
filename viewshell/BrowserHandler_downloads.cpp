// The client handler's downloads and save dialog. A download of the main browser goes to
// the host when client downloads are on (plug-in packages and addresses only the browser
// reads excepted); otherwise it is interactive (the user picks the file) or stored in the
// host's download folder and handed to the host when complete.
#include "BrowserHandler.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "LocalizationManager.h"

namespace
{
std::wstring W(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(text);
}

bool IsPluginPackage(const std::string& url)
{
    return url.find("?plugin=") != std::string::npos;
}

// An address only the browser can read: a page's own bytes (an export it made, a blob: or
// data: address), which the host cannot fetch. Such a download is stored by the browser and
// the file handed to the host, as with client downloads off.
bool IsBrowsersOwnAddress(const std::string& url)
{
    const std::string scheme = CUtils::ToLowerCase(url.substr(0, url.find(':') + 1));
    return scheme == "blob:" || scheme == "data:";
}

// The host performs the download itself: the engine's own is dropped.
bool GoesToTheHost(const std::string& url, bool clientDownload, bool mainBrowser)
{
    return clientDownload && mainBrowser && !IsPluginPackage(url) && !IsBrowsersOwnAddress(url);
}

// What the user is told when a download has no folder to go to, as the host's routes say it.
constexpr const char* NoTempFileText = "Failed to create temp file";

int ToInt32(int64_t value)
{
    return static_cast<int>(static_cast<int32_t>(value));
}
} // namespace

bool BrowserHandler::IsMainBrowser(CefRefPtr<CefBrowser> browser)
{
    return !m_browsers.empty() && m_browsers.front()->IsSame(browser);
}

void BrowserHandler::OnBeforeDownload(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                                      const CefString& suggestedName, CefRefPtr<CefBeforeDownloadCallback> callback)
{
    LogScope scope(__FILE__, __LINE__, "BrowserHandler::OnBeforeDownload", TFormatPackage("OnBeforeDownload"));
    const std::string url = item->GetURL();
    const bool mainBrowser = IsMainBrowser(browser);
    if (GoesToTheHost(url, m_listener.IsClientDownload(), mainBrowser))
    {
        // Addresses with "/download/" went to the host on their way out already.
        if (url.find("/download/") == std::string::npos)
        {
            CefRefPtr<BrowserHandler> self(this);
            const std::wstring address = W(url);
            m_workerPool->PostTask(CefCreateClosureTask(
                [self, address] { self->DownloadURL(address, L"GET", std::wstring(), std::string()); }));
        }
        return; // not continued: the engine drops its download
    }
    if (m_listener.IsInteractiveDownload())
    {
        callback->Continue(suggestedName, true);
        return;
    }
    m_listener.OnDownloadProgress(0, ToInt32(item->GetTotalBytes()));
    const std::string folder = m_listener.GetDownloadDirectory() != nullptr ? m_listener.GetDownloadDirectory() : "";
    if (!mainBrowser)
    {
        // The user chooses where it goes, starting there.
        callback->Continue(folder + suggestedName, true);
        return;
    }
    // Without its folder (the library's temporary folder could not be made) the download
    // has nowhere to go: refused and the user told, never stored relative to wherever the
    // browser runs.
    if (folder.empty())
    {
        KX_LOG_ERROR("No folder for the download {0}: {1}", std::string(suggestedName), NoTempFileText);
        m_listener.ShowMessage(W(NoTempFileText), true);
        return; // not continued: the engine drops its download
    }
    // A name of its own, taken at once: a download of the same name under way (of this
    // page or of another add-on's) is never overwritten, this one becoming "same (1).bin".
    const std::wstring name = CUtils::GetFileNameFromPath(W(suggestedName));
    const std::wstring path = CUtils::CreateNumberedFileKX(W(folder), name);
    if (path.empty())
    {
        KX_LOG_ERROR("No file could be made for the download {0} in {1}", name, folder);
        m_listener.ShowMessage(LocalizationManager::GetW(LocalizedStringCode::STR_ERROR) + L": " + name, true);
        return; // not continued: the engine drops its download
    }
    callback->Continue(CUtils::WstringToStringUTF8(path), false);
}

void BrowserHandler::OnDownloadUpdated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                                       CefRefPtr<CefDownloadItemCallback> callback)
{
    LogScope scope(__FILE__, __LINE__, "BrowserHandler::OnDownloadUpdated", TFormatPackage("OnDownloadUpdated"));
    if (!item->IsValid())
    {
        KX_LOG_INFO("OnDownloadUpdated - download item is not valid");
        return;
    }
    const std::string url = item->GetURL();
    const bool plugin = IsPluginPackage(url);
    const bool mainBrowser = IsMainBrowser(browser);
    if (GoesToTheHost(url, m_listener.IsClientDownload(), mainBrowser))
    {
        if (item->IsInProgress())
            callback->Cancel();
        return;
    }
    if (m_listener.IsInteractiveDownload())
        return;
    m_listener.OnDownloadProgress(ToInt32(item->GetReceivedBytes()), ToInt32(item->GetTotalBytes()));
    if (!item->IsComplete())
        return;
    const std::wstring path = W(item->GetFullPath());
    if (plugin)
    {
        m_listener.OnPluginDownloaded(path);
        return;
    }
    if (mainBrowser)
    {
        // Every user may read the file, as the host's other programs must; only its owner
        // may change it.
        CUtils::MakeFileReadableByAll(path);
        Korvec::RequestResult result = {};
        m_listener.OnFileDownloaded(result, path);
        // With client downloads the host's success is not news (as for the downloads it
        // performs); its failure is shown either way.
        if (result.status == 200)
        {
            const std::wstring message = result.Message();
            if (!m_listener.IsClientDownload() || !message.empty())
                m_listener.ShowMessage(message.empty() ? L"OK" : message, false);
        }
        else
            m_listener.ShowMessage(result.Message(), true);
    }
    CallOnUIThread();
}

bool BrowserHandler::OnFileDialog(CefRefPtr<CefBrowser>, cef_file_dialog_mode_t mode, const CefString&,
                                  const CefString& defaultFilePath, const std::vector<CefString>&, int,
                                  CefRefPtr<CefFileDialogCallback> callback)
{
    if (!m_listener.IsInteractiveDownload() || mode != FILE_DIALOG_SAVE)
        return false;
    const std::wstring chosen = CUtils::ShowSaveFileDialog(W(defaultFilePath));
    if (chosen.empty())
        callback->Cancel();
    else
        callback->Continue(0, {CUtils::WstringToStringUTF8(chosen)});
    return true;
}
