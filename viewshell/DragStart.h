#pragma once
// Dragging a file out of the browser window: the page names an existing file, an address
// to download, or an inline asset ("kind:name:content") written to the assets folder; the
// file is then dragged from the window (a file list and its text/uri-list).

#include "platform/CefBrowser.h"
#include "platform/CefTask.h"

#include <string>

// Prepares the file and starts the drag from the browser's window; failures are logged and
// nothing is dragged. On TID_UI.
void DoDragStart(CefRefPtr<CefBrowser> browser, const std::wstring& item);

// The file the item names: the item itself when it exists, a download, or the inline asset
// written to the assets folder; empty (with the error logged) when there is none.
std::wstring PrepareDragFile(const std::wstring& item);

// The task that runs a page's drag on the UI thread.
class DragStartTask : public CefTask
{
public:
    DragStartTask(CefRefPtr<CefBrowser> browser, std::wstring item) : m_browser(browser), m_item(std::move(item)) {}
    void Execute() override { DoDragStart(m_browser, m_item); }

private:
    CefRefPtr<CefBrowser> m_browser;
    std::wstring m_item;
};
