#include "DragStart.h"

#include "BrowserFiles.h"
#include "platform/NativeWindow.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "Network/ExchangeDeadline.h"
#include "Network/HTTPConnector.h"

namespace
{
void LogDragError(const std::string& text)
{
    CKXLogger::Log(true, TMessage(__FILE__), __LINE__, TMessage("DoDragStart"), TFormatPackage(text));
}

// The base name of a name from the page: no folders, never "." or "..", no control
// characters.
std::wstring SafeAssetName(const std::wstring& name)
{
    const size_t separator = name.find_last_of(L"/\\");
    const std::wstring base = separator == std::wstring::npos ? name : name.substr(separator + 1);
    return BrowserFiles::IsAssetName(base) ? base : std::wstring();
}

bool IsAddress(const std::wstring& item)
{
    return !CUtils::FileExists(item) && item.find(L"://") != std::wstring::npos;
}

void StartDrag(CefRefPtr<CefBrowser> browser, const std::wstring& path)
{
    if (path.empty() || !browser)
        return;
    NativeWindow::StartFileDrag(browser->GetHost()->GetWindowHandle(), CUtils::WstringToStringUTF8(path));
}
} // namespace

// ---- DragDownloads -----------------------------------------------------------------------

std::wstring DragDownloads::Download(const std::wstring& url, const std::wstring& folder)
{
    // The folder may not be there yet (the first asset makes it); the download then fails
    // to make its file.
    CUtils::CreateDirectories(folder, false);
    HTTPConnector connector{URI(url), nullptr};
    Network::ConnectorGroup::Member underWay(m_group, connector);
    Network::ExchangeDeadline deadline(connector, m_timeoutMs);
    return HTTPConnector::DownloadUrl(connector, folder, nullptr);
}

void DragDownloads::Start(CefRefPtr<CefBrowser> browser, const std::wstring& url, WorkerThreadPool& workers)
{
    if (m_group.IsStopped())
        return;
    const int id = ++m_lastId;
    m_waiting[id] = browser;
    // The tasks hold the downloads, never the window: the UI thread alone lets it go.
    std::shared_ptr<DragDownloads> self = shared_from_this();
    const bool posted = workers.PostTask(CefCreateClosureTask([self, id, url] {
        const std::wstring path = PrepareDragFile(url, self.get());
        CefPostTask(TID_UI, CefCreateClosureTask([self, id, path] { self->Finish(id, path); }));
    }));
    if (!posted)
        m_waiting.erase(id);
}

void DragDownloads::Finish(int id, const std::wstring& path)
{
    const auto waiting = m_waiting.find(id);
    if (waiting == m_waiting.end())
        return;
    const CefRefPtr<CefBrowser> browser = waiting->second;
    m_waiting.erase(waiting);
    StartDrag(browser, path);
}

void DragDownloads::Stop()
{
    m_group.Stop();
    m_waiting.clear();
}

// ---- Preparing and dragging --------------------------------------------------------------

std::wstring PrepareDragFile(const std::wstring& item, DragDownloads* downloads)
{
    if (CUtils::FileExists(item))
        return item;
    if (item.find(L"://") != std::wstring::npos)
    {
        try
        {
            DragDownloads own;
            const std::wstring folder = BrowserFiles::GetAssetsFolder();
            if (folder.empty())
            {
                LogDragError("No assets folder to download into");
                return std::wstring();
            }
            return (downloads != nullptr ? *downloads : own).Download(item, folder);
        }
        catch (const KXThrowable& e)
        {
            LogDragError("Failed to download URL: " + CUtils::WstringToStringUTF8(e.ToWstring(0, false)));
            return std::wstring();
        }
    }
    const size_t first = item.find(L':');
    const size_t second = first == std::wstring::npos ? std::wstring::npos : item.find(L':', first + 1);
    if (second == std::wstring::npos)
    {
        LogDragError("Invalid drag url data");
        return std::wstring();
    }
    const std::wstring name = SafeAssetName(item.substr(first + 1, second - first - 1));
    const std::wstring folder = BrowserFiles::GetAssetsFolder();
    const std::wstring path = folder + name;
    if (name.empty() || folder.empty())
    {
        LogDragError("Invalid drag url data");
        return std::wstring();
    }
    // Each UTF-16 unit of the content carries one byte; a text that is no byte string is
    // not written (its low bytes would be another text).
    std::string bytes;
    if (!BrowserFiles::AssetBytes(item.substr(second + 1), bytes))
    {
        LogDragError("The content of the asset " + CUtils::WstringToStringUTF8(name) +
                     " holds a character above U+00FF");
        return std::wstring();
    }
    if (!CUtils::CreateDirectories(path, true))
    {
        LogDragError("Failed to create assets directory " + CUtils::WstringToStringUTF8(path));
        return std::wstring();
    }
    // The file goes where the name's links lead, but never out of the assets folder: a link
    // that leads out is neither written through nor dragged.
    std::string target;
    if (BrowserFiles::ResolveInsideAssets(CUtils::ToNativePath(path), target) != 0)
    {
        LogDragError("Failed to write assets file " + CUtils::WstringToStringUTF8(path));
        return std::wstring();
    }
    const std::wstring written = CUtils::StringUTF8ToWstring(target);
    if (!CUtils::WriteBytesToFile(written, bytes, false) && !CUtils::FileExists(written))
    {
        LogDragError("Failed to write assets file " + CUtils::WstringToStringUTF8(path));
        return std::wstring();
    }
    return path;
}

void DoDragStart(CefRefPtr<CefBrowser> browser, const std::wstring& item, WorkerThreadPool& workers,
                 DragDownloads& downloads)
{
    if (IsAddress(item))
        downloads.Start(browser, item, workers);
    else
        StartDrag(browser, PrepareDragFile(item));
}
