// The client handler's downloads and save dialog. A download of the main browser goes to
// the host when client downloads are on (plug-in packages, addresses only the browser reads
// and answers to a form's POST excepted); otherwise it is interactive (the user picks the
// file) or stored in the host's download folder and handed to the host when complete.
#include "BrowserHandler.h"
#include "NavigationStarter.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "CopyLimits.h"
#include "Exceptions.h"
#include "Network/HTTPConnector.h"
#include "Network/HTTPHeaders.h"
#include "text/LocalizationManager.h"

#include <cstring>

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

// A download whose bytes only the browser's own request brings: the answer to a form's POST
// (an export the server makes of what the form sent). Asked again, the server would do the
// work twice or refuse a GET; the bytes the browser received are the file.
bool IsAnswerToItsRequestOnly(CefDownloadItem& item)
{
    const std::string method = CUtils::ToUpperCase(item.GetMethod());
    return method != "GET" && method != "HEAD";
}

// The host performs the download itself: the engine's own is dropped.
bool GoesToTheHost(CefDownloadItem& item, bool clientDownload, bool mainBrowser)
{
    const std::string url = item.GetURL();
    return clientDownload && mainBrowser && !IsPluginPackage(url) && !IsBrowsersOwnAddress(url) &&
           !IsAnswerToItsRequestOnly(item);
}

// What the user is told when a download has no folder to go to, as the host's routes say it.
constexpr const char* NoTempFileText = "Failed to create temp file";

int ToInt32(int64_t value)
{
    return static_cast<int>(static_cast<int32_t>(value));
}

// The name of a download that has none of its own.
constexpr const wchar_t* UnnamedDownload = L"download";
// What the name of the file the engine writes a download into ends with.
constexpr const wchar_t* PartialDownloadExtension = L".part";

// The extension a file of the media type takes; empty for one that tells no kind.
const char* ExtensionOfType(std::string type)
{
    type = CUtils::ToLowerCase(type.substr(0, type.find(';')));
    static const struct
    {
        const char* type;
        const char* extension;
    } known[] = {
        {"text/csv", ".csv"},          {"text/plain", ".txt"},        {"text/html", ".html"},
        {"text/xml", ".xml"},          {"application/xml", ".xml"},   {"application/json", ".json"},
        {"application/zip", ".zip"},   {"application/pdf", ".pdf"},   {"image/png", ".png"},
        {"image/jpeg", ".jpg"},        {"image/svg+xml", ".svg"},     {"image/gif", ".gif"},
        {"application/x-zip-compressed", ".zip"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
        {"application/x-step", ".ifc"},
    };
    for (const auto& entry : known)
    {
        if (type == entry.type)
            return entry.extension;
    }
    return "";
}

bool IsUsableName(const std::wstring& name)
{
    return !name.empty() && name != L"." && name != L"..";
}

std::string Reason(const std::exception& e)
{
    const std::string text = e.what();
    return text.empty() ? std::string("unknown failure") : text;
}
} // namespace

struct BrowserHandler::StoredDownload
{
    // The file the engine writes (a name of its own: the engine removes what is at the path
    // it writes while it writes), and the name it takes once whole, held from the start so
    // that no download made meanwhile takes it.
    std::wstring path;
    std::wstring finalPath;
    // Against the reserve of the disk of the download folder.
    std::unique_ptr<CopyBudget> budget;
    // The received bytes counted so far.
    int64_t counted = 0;
};

std::wstring BrowserHandler::DownloadFileName(CefDownloadItem& item, const std::string& suggestedName)
{
    // Without a name of the page's, the engine names a data: address by the end of its own
    // text (the media type's second half and the data): no name of a file.
    const std::string url = item.GetURL();
    const bool fromData = IsBrowsersOwnAddress(url) && CUtils::ToLowerCase(url.substr(0, 5)) == "data:" &&
                          suggestedName == url.substr(url.rfind('/') + 1);
    const std::wstring suggested = fromData ? std::wstring() : CUtils::GetFileNameFromPath(W(suggestedName));
    if (IsUsableName(suggested))
        return suggested;
    HTTPHeaders head;
    head.SetHeader("Content-Disposition", item.GetContentDisposition());
    const std::wstring answered = HTTPConnector::GetDesiredDownloadFile(head, std::string());
    if (IsUsableName(answered))
        return answered;
    return UnnamedDownload + W(ExtensionOfType(item.GetMimeType()));
}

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
    const bool toTheHost = GoesToTheHost(*item, m_listener.IsClientDownload(), mainBrowser);
    // What reaches the host (a download it performs, a file stored and handed over, a plug-in
    // package) from a navigation is judged by the document that started the navigation; a
    // link's own download was judged as it was followed, and the user chooses where an
    // interactive one goes.
    if (mainBrowser && !item->GetNavigationFacts().empty() && (toTheHost || !m_listener.IsInteractiveDownload()))
    {
        const NavigationStarter::Judgement starter =
            NavigationStarter::JudgeFacts(item->GetNavigationFacts(), GetAdmittedOrigins());
        if (starter.verdict == NavigationStarter::Verdict::Refused)
        {
            KX_LOG_INFO("The download {0} is not handed to the host: {1}", url, starter.reason);
            return; // not continued: the engine drops its download
        }
    }
    if (toTheHost)
    {
        // Addresses with "/download/" went to the host on their way out already.
        if (url.find("/download/") == std::string::npos)
        {
            CefRefPtr<BrowserHandler> self(this);
            const std::wstring address = W(url);
            // The name the page's link gave the file goes with it.
            const std::wstring name = CUtils::GetFileNameFromPath(W(item->GetPageFileName()));
            HandToHost([self, address, name] {
                self->DownloadURL(address, L"GET", std::wstring(), std::string(), name);
            });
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
    const std::wstring name = DownloadFileName(*item, suggestedName);
    const std::wstring error = LocalizationManager::GetW(LocalizedStringCode::STR_ERROR) + L": " + name;
    // The page's file keeps the reserve the host's own downloads keep: one of a known size
    // that would pass it is refused before a byte is written (one of unknown size is cut as
    // it comes, in OnDownloadUpdated).
    auto stored = std::make_shared<StoredDownload>();
    CopyLimits limits;
    if (m_listener.GetDownloadMinFreeBytes() >= 0)
        limits.minFreeBytes = m_listener.GetDownloadMinFreeBytes();
    stored->budget.reset(new CopyBudget(limits, W(folder), nullptr));
    try
    {
        stored->budget->Announce(item->GetTotalBytes());
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("The download {0} is refused: {1}", name, Reason(e));
        m_listener.ShowMessage(error + L"\n" + W(Reason(e)), true);
        return; // not continued: the engine drops its download
    }
    // A name of its own, taken at once: a download of the same name under way (of this
    // page or of another add-on's) is never overwritten, this one becoming "same (1).bin".
    // The engine writes beside it, under a name no other download takes.
    const std::wstring finalPath = CUtils::CreateNumberedFileKX(W(folder), name);
    const std::wstring path =
        finalPath.empty() ? finalPath
                          : CUtils::CreateNumberedFileKX(W(folder), L"." + CUtils::GetRandomASCIIWString(16, 62) +
                                                                        PartialDownloadExtension);
    if (path.empty())
    {
        KX_LOG_ERROR("No file could be made for the download {0} in {1}", name, folder);
        if (!finalPath.empty())
            CUtils::DeleteFileKX(finalPath);
        m_listener.ShowMessage(error, true);
        return; // not continued: the engine drops its download
    }
    stored->path = path;
    stored->finalPath = finalPath;
    m_storedDownloads[item->GetId()] = stored;
    callback->Continue(CUtils::WstringToStringUTF8(path), false);
}

bool BrowserHandler::CountStoredDownload(CefRefPtr<CefDownloadItem> item, CefRefPtr<CefDownloadItemCallback> callback)
{
    const auto found = m_storedDownloads.find(item->GetId());
    if (found == m_storedDownloads.end())
        return true;
    const std::shared_ptr<StoredDownload> stored = found->second;
    if (item->IsCanceled())
    {
        // Failed or cancelled: what was stored of it goes.
        m_storedDownloads.erase(found);
        CUtils::DeleteFileKX(stored->path);
        CUtils::DeleteFileKX(stored->finalPath);
        return false;
    }
    const int64_t received = item->GetReceivedBytes();
    if (received <= stored->counted)
        return true;
    try
    {
        // The bytes are on the disk already: what they took counts before the next come.
        const int64_t more = received - stored->counted;
        stored->budget->Claim(more);
        stored->budget->Written(more);
        stored->counted = received;
        return true;
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("The download {0} is cut: {1}", stored->finalPath, Reason(e));
        m_storedDownloads.erase(found);
        callback->Cancel();
        CUtils::DeleteFileKX(stored->path);
        CUtils::DeleteFileKX(stored->finalPath);
        m_listener.ShowMessage(LocalizationManager::GetW(LocalizedStringCode::STR_ERROR) + L": " +
                                   CUtils::GetFileNameFromPath(stored->finalPath) + L"\n" + W(Reason(e)),
                               true);
        return false;
    }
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
    if (GoesToTheHost(*item, m_listener.IsClientDownload(), mainBrowser))
    {
        if (item->IsInProgress())
            callback->Cancel();
        return;
    }
    if (item->IsInterrupted())
    {
        // Failed on its way (where the user chose to save it cannot be written, the
        // connection broke): the user hears of it, nothing is handed over.
        const std::wstring path = W(item->GetFullPath());
        const std::wstring name =
            CUtils::GetFileNameFromPath(path.empty() ? W(item->GetSuggestedFileName()) : path);
        KX_LOG_ERROR("The download {0} failed: {1}", name, std::string(item->GetInterruptText()));
        m_listener.ShowMessage(LocalizationManager::GetW(LocalizedStringCode::STR_ERROR) + L": " + name + L"\n" +
                                   W(item->GetInterruptText()),
                               true);
    }
    if (m_listener.IsInteractiveDownload())
        return;
    m_listener.OnDownloadProgress(ToInt32(item->GetReceivedBytes()), ToInt32(item->GetTotalBytes()));
    if (!CountStoredDownload(item, callback) || !item->IsComplete())
        return;
    std::wstring path = W(item->GetFullPath());
    const auto found = m_storedDownloads.find(item->GetId());
    if (found != m_storedDownloads.end())
    {
        // Whole: it takes the name held for it.
        const std::shared_ptr<StoredDownload> stored = found->second;
        m_storedDownloads.erase(found);
        if (!CUtils::RenameFileKX(stored->path, stored->finalPath, true))
        {
            KX_LOG_ERROR("The download {0} could not take its name", stored->finalPath);
            CUtils::DeleteFileKX(stored->path);
            CUtils::DeleteFileKX(stored->finalPath);
            m_listener.ShowMessage(LocalizationManager::GetW(LocalizedStringCode::STR_ERROR) + L": " +
                                       CUtils::GetFileNameFromPath(stored->finalPath),
                                   true);
            return;
        }
        path = stored->finalPath;
    }
    if (plugin)
    {
        m_listener.OnPluginDownloaded(path);
        return;
    }
    if (mainBrowser)
    {
        CefRefPtr<BrowserHandler> self(this);
        HandToHost([self, path] { self->HandOverFile(path); });
        return;
    }
    CallOnUIThread();
}

void BrowserHandler::HandOverFile(const std::wstring& path)
{
    CefRefPtr<BrowserHandler> self(this);
    // Every user may read the file, as the host's other programs must; only its owner may
    // change it.
    CUtils::MakeFileReadableByAll(path);
    Korvec::RequestResult result = {};
    m_listener.OnFileDownloaded(result, path);
    // With client downloads the host's success is not news (as for the downloads it
    // performs); its failure is shown either way.
    if (result.status == 200)
    {
        const std::wstring message = result.Message();
        if (!m_listener.IsClientDownload() || !message.empty())
            HandleCommand(self, CommandShowMessage, message.empty() ? L"OK" : message, nullptr, nullptr);
    }
    else
    {
        // The host did not take it: nobody will.
        CUtils::DeleteFileKX(path);
        HandleCommand(self, CommandShowError, result.Message(), nullptr, nullptr);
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
