#pragma once
// Dragging a file out of the browser window: the page names an existing file, an address
// to download, or an inline asset ("kind:name:content") written to the assets folder; the
// file is then dragged from the window (a file list and its text/uri-list) while a mouse
// button is held. An address is downloaded on a worker thread, within a bound on the whole
// download and ended when the windows close, so that the window stays responsive meanwhile;
// its drag follows on the UI thread once the file is there.

#include "WorkerThreadPool.h"
#include "platform/CefBrowser.h"
#include "platform/CefTask.h"

#include "Network/ConnectorGroup.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>

// The downloads of dragged addresses under way, and the windows their drags will start from.
class DragDownloads : public std::enable_shared_from_this<DragDownloads>
{
public:
    // A download not done by then is given up: a drag that waits longer is no drag.
    static constexpr int DefaultTimeoutMs = 30000;

    void SetTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }
    int GetTimeoutMs() const { return m_timeoutMs; }
    // Downloads the address into the folder within the bound, or until Stop; the file's
    // path. Throws the library's exceptions (a download that failed, or was ended).
    std::wstring Download(const std::wstring& url, const std::wstring& folder);
    // On TID_UI: downloads the address on a worker of the pool, then drags the file from
    // the browser's window.
    void Start(CefRefPtr<CefBrowser> browser, const std::wstring& url, WorkerThreadPool& workers);
    // On TID_UI: ends every download under way and every later one; no drag follows them.
    void Stop();
    // On TID_UI: the downloads whose drags are still to come.
    size_t Waiting() const { return m_waiting.size(); }

private:
    // On TID_UI: the download of that number is done (path empty: it failed).
    void Finish(int id, const std::wstring& path);

    Network::ConnectorGroup m_group;
    std::atomic<int> m_timeoutMs{DefaultTimeoutMs};
    // The windows the drags of the downloads under way start from (TID_UI only).
    std::map<int, CefRefPtr<CefBrowser>> m_waiting;
    int m_lastId = 0;
};

// Prepares the file and starts the drag from the browser's window (an address's once it is
// downloaded); failures are logged and nothing is dragged. On TID_UI.
void DoDragStart(CefRefPtr<CefBrowser> browser, const std::wstring& item, WorkerThreadPool& workers,
                 DragDownloads& downloads);

// The file the item names: the item itself when it exists, a download (through the
// downloads given, else within their default bound), or the inline asset written to the
// assets folder; empty (with the error logged) when there is none.
std::wstring PrepareDragFile(const std::wstring& item, DragDownloads* downloads = nullptr);

// The task that runs a page's drag on the UI thread.
class DragStartTask : public CefTask
{
public:
    DragStartTask(CefRefPtr<CefBrowser> browser, std::wstring item, CefRefPtr<WorkerThreadPool> workers,
                  std::shared_ptr<DragDownloads> downloads)
        : m_browser(browser), m_item(std::move(item)), m_workers(workers), m_downloads(std::move(downloads))
    {
    }
    void Execute() override { DoDragStart(m_browser, m_item, *m_workers, *m_downloads); }

private:
    CefRefPtr<CefBrowser> m_browser;
    std::wstring m_item;
    CefRefPtr<WorkerThreadPool> m_workers;
    std::shared_ptr<DragDownloads> m_downloads;
};
