#pragma once
// Downloads and file dialogs as the client sees them. A download starts when a navigation
// or a link turns into one; the client's download handler decides where it goes (or drops
// it) and hears every change until it has finished or failed. The engine has no save
// dialog of its own: a download continued "with the dialog" asks the client's dialog
// handler in save mode, and, when that declines, the library's save dialog. Every call
// runs on TID_UI.

#include "platform/CefBase.h"

#include <cstdint>
#include <vector>

class CefBrowser;

enum cef_file_dialog_mode_t
{
    FILE_DIALOG_OPEN = 0,
    FILE_DIALOG_OPEN_MULTIPLE = 1,
    FILE_DIALOG_OPEN_FOLDER = 2,
    FILE_DIALOG_SAVE = 3,
};

class CefDownloadItem : public CefBaseRefCounted
{
public:
    virtual bool IsValid() = 0;
    // A number no other download of the process is ever given: what a client keeps of a
    // download is found by it, never by the item's address, which a later item may take.
    virtual uint32_t GetId() = 0;
    virtual bool IsInProgress() = 0;
    virtual bool IsComplete() = 0;
    virtual bool IsCanceled() = 0;
    virtual int64_t GetReceivedBytes() = 0;
    // -1 while unknown.
    virtual int64_t GetTotalBytes() = 0;
    virtual CefString GetFullPath() = 0;
    virtual CefString GetURL() = 0;
    virtual CefString GetSuggestedFileName() = 0;
    // Of the response: its media type (empty while unknown) and its Content-Disposition
    // field (empty when it has none).
    virtual CefString GetMimeType() = 0;
    virtual CefString GetContentDisposition() = 0;
    // The request's method: "GET" for a link's download; an answer to a form's POST that
    // the engine downloads keeps the form's.
    virtual CefString GetMethod() { return "GET"; }
    // The name the page's link gave its file (its download attribute); empty when it gave
    // none.
    virtual CefString GetPageFileName() { return CefString(); }
    // Ended by a failure (the network, a file that could not be written, a path the engine
    // cannot write to), not by a cancel of the client's or the user's; and the failure as
    // the user is told it.
    virtual bool IsInterrupted() { return false; }
    virtual CefString GetInterruptText() { return CefString(); }
    // Of a download a navigation turned into: who could have started that navigation
    // (CefRequest::GetNavigationFacts); empty for one a link started (the link's frame was
    // judged as it was followed).
    virtual std::string GetNavigationFacts() { return std::string(); }
};

class CefBeforeDownloadCallback : public CefBaseRefCounted
{
public:
    // Stores the download at the path (the suggested name when empty); with the dialog,
    // the user chooses the path, starting from that one. A callback released without a
    // call drops the download.
    virtual void Continue(const CefString& downloadPath, bool showDialog) = 0;
};

class CefDownloadItemCallback : public CefBaseRefCounted
{
public:
    virtual void Cancel() = 0;
};

class CefFileDialogCallback : public CefBaseRefCounted
{
public:
    virtual void Continue(int selectedAcceptFilter, const std::vector<CefString>& filePaths) = 0;
    virtual void Cancel() = 0;
};

class CefDownloadHandler
{
public:
    virtual ~CefDownloadHandler() = default;
    virtual void OnBeforeDownload(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString& /*suggestedName*/,
                                  CefRefPtr<CefBeforeDownloadCallback>)
    {
    }
    virtual void OnDownloadUpdated(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, CefRefPtr<CefDownloadItemCallback>)
    {
    }
};

class CefDialogHandler
{
public:
    virtual ~CefDialogHandler() = default;
    // True: the client shows its own dialog and answers the callback; false: the default.
    virtual bool OnFileDialog(CefRefPtr<CefBrowser>, cef_file_dialog_mode_t, const CefString& /*title*/,
                              const CefString& /*defaultFilePath*/, const std::vector<CefString>& /*acceptFilters*/,
                              int /*selectedAcceptFilter*/, CefRefPtr<CefFileDialogCallback>)
    {
        return false;
    }
};
