#pragma once
// The routes through which the web user interface and the browser process hand files to
// the add-on: "download" fetches a URL into the library's temporary folder (the file named
// as the answer names it, else as the request's part "file-name" does, the name a page gave
// the file, else by the answer's kind or the address), "process" takes the request body,
// and "process-file" a file that already lies on the machine (the browser's finished
// downloads). Each file is then saved where the user chooses, or
// copied or unpacked into a fresh folder that the host add-on processes; the answer tells
// whether the host accepted it, and the host's message is shown to the user. One file
// operation runs at a time; a request meanwhile is turned away.
//
// Files and addresses come from a page or a local process, so every operation is
// bounded: a request the routes cannot take (another operation holds them, its body is
// announced past the bounds) is turned away from its head, none of its body read; a file
// named on the machine is taken only when it is a regular file; what an upload, an
// archive, a copy or a download writes, and the free space it leaves, are held to the
// handler's CopyLimits; each long copy asks between blocks whether the add-on is
// stopping, and a stop ends a download at once; the folder of a job goes once the host
// has processed it, or at once when the job fails; and error answers carry no path of the
// machine (the log has them).

#include "CopyLimits.h"
#include "KXExport.h"
#include "Network/ConnectLimits.h"
#include "Network/MHTTPRequestHandler.h"
#include "NonCopyable.h"

#include <atomic>
#include <mutex>
#include <string>

class AddonBase;
class HTTPConnector;
class HTTPHeaders;
class HTTPRequest;
class MKXProgressListener;
class ProgressOperation;

class KX_EXPORT FileHandler : public MHTTPRequestHandler, public NonCopyable
{
public:
    // What happens to one file: the host processes it, or the user saves it.
    struct FileOperation
    {
        enum Kind : int
        {
            Process = 0,
            Save = 1,
        };
        int operation = Process;
        std::wstring suggestedName;
    };

    // The header by which the page (on the request) or the server (on a download's
    // response) chooses the operation: "save" or "process", in any case.
    static constexpr const char* OperationHeader = "X-Korvex-Operation";
    // Every answer of the handler is this type, with its text as the body...
    static constexpr const char* AnswerContentType = "text/html; charset=utf-8";
    // ... except a failure's report, which may quote what a downloaded answer or a file
    // name held: text, never markup for the page.
    static constexpr const char* FailureContentType = "text/plain; charset=utf-8";
    // "process" takes one file: the request body as it stands, or the one file of a
    // multipart/form-data body (a page's FormData). A form without a file, or with more
    // than one, is refused with this status and text.
    static constexpr int FormWithoutOneFileStatus = 415;
    static constexpr const char* FormWithoutOneFileText =
        "This route takes one file: send it as the request body, or as the only file of a "
        "multipart/form-data body";
    // A multipart/form-data body that does not read as one (no usable boundary, no closing
    // boundary, a part's header block past its bound).
    static constexpr const char* MalformedFormText = "Malformed multipart/form-data body";
    // The folders the host processes: "ext_" and this many random characters.
    static constexpr const wchar_t* FolderPrefix = L"ext_";
    static constexpr int FolderRandomLength = 4;
    // The least time between two interim answers (102 Processing) that tell the waiting
    // client a job moves on: a word a second keeps any client's bound on its wait (the
    // bridge's is 300 s) while the job runs, and a fast job sends few.
    static constexpr int ClientProgressIntervalMs = 1000;
    // How often a download looks whether its client is still there, whatever its server
    // sends: one that has left ends the download at once.
    static constexpr int ClientCheckIntervalMs = 250;
    // How a download must keep coming: its reads may wait this long in all for bytes that
    // do not come, each byte giving back 1/DefaultDownloadMinBytesPerSecond s of it. A
    // server that drips its file (a byte every few seconds, or a hundred a second) ends the
    // download with its error; one that sends a KiB a second, however long, does not.
    static constexpr int DefaultDownloadWaitMs = 30000;
    static constexpr int DefaultDownloadMinBytesPerSecond = 1024;

    // Registers the routes "download", "process" and "process-file" on the add-on's server.
    explicit FileHandler(AddonBase& addon);
    ~FileHandler() override;

    void HandleRequest(HTTPRequest& request) override;

    // The bounds of every later file operation (CopyLimits' defaults until set).
    void SetLimits(const CopyLimits& limits);
    CopyLimits GetLimits() const;
    // The bounds on making a download's connection (ConnectLimits' defaults until set): a
    // server or proxy that never answers, or answers a byte now and then, fails the
    // download at the bound.
    void SetConnectLimits(const ConnectLimits& limits);
    ConnectLimits GetConnectLimits() const;
    // The pace a later download must keep (the defaults above until set).
    void SetDownloadProgress(int waitMs, int bytesPerSecond);
    // The add-on is stopping: a running download ends at once (its connection is closed,
    // whatever its server sends or withholds), a copy or extraction at its next block,
    // and later operations are refused.
    void Stop();
    // Whether a file operation holds the routes now (its progress may have ended before).
    bool IsBusy() const { return m_busy; }

    // Sets the operation from the header; an absent or empty header leaves it. Throws
    // KXException "Unsupported operation: " and the lower-cased value for any other value.
    static void ReadOperationHeader(FileOperation& operation, const HTTPHeaders& headers);

private:
    // Holds the handler busy for one file operation.
    class BusyScope;
    // Makes the download under way the one a stop, or its client's leaving, ends.
    class DownloadScope;
    // A job's progress in the progress window and to its waiting client.
    class ClientProgress;
    // The handler's own file (one it made, or a download of its browser handed over):
    // deleted when the operation ends unless it was moved or unpacked.
    class OwnedFile;

    void HandleDownload(HTTPRequest& request);
    void HandleProcess(HTTPRequest& request);
    void HandleProcessFile(HTTPRequest& request);
    // Answers 400 and returns true when another file operation holds the routes.
    bool RefuseWhenBusy(HTTPRequest& request, const BusyScope& busy);
    // Answers a request the routes do not take; a body it carries is never read (the
    // connection closes after the answer).
    static void TurnAway(HTTPRequest& request, int code, const std::string& text);
    // The body of "process" into its file, within the bounds of the operation (the
    // announced length before any of it is read, then block by block). False when it
    // was refused, and answered.
    bool ReceiveBody(HTTPRequest& request);
    // The one file of the received multipart/form-data body into a temporary file named as
    // its part names it (path and name). False when the body holds no one file or does not
    // read, or the file was refused by the bounds: answered, and nothing is left.
    bool TakeFormFile(HTTPRequest& request, const std::string& boundary, std::wstring& path,
                      std::wstring& name);
    // The part the three routes share. ownsFile: the handler made the file (a download,
    // a request body) or its browser handed it over, so it may move or delete it; the
    // caller's own file is only read.
    void ProcessDownloadedFile(HTTPRequest& request, std::wstring& path, FileOperation& operation,
                               HTTPConnector* connector, bool ownsFile);
    std::wstring DownloadToTempFolder(HTTPConnector& connector, ClientProgress& progress, FileOperation& operation);
    // True when the file was saved (or the dialog cancelled) or the host accepted the
    // folder made of it; message: the host's text for the user. The handler's own file is
    // moved where it goes (within one file system its bytes take no more room), another is
    // copied.
    bool DoProcessFile(const std::wstring& path, ClientProgress& progress, std::wstring& message,
                       const FileOperation& operation, OwnedFile& file);

    // A budget of the current limits and the stop, counting into the folder.
    CopyBudget MakeBudget(const std::wstring& folder) const;
    // Copies the file named by the caller into the folder within the budget.
    void CopyIntoFolder(const std::wstring& path, const std::wstring& folder, CopyBudget& budget) const;
    // Moves the handler's own file into the folder: renamed within its file system, else
    // copied within the budget and removed.
    void MoveIntoFolder(const std::wstring& path, const std::wstring& folder, CopyBudget& budget,
                        OwnedFile& file) const;

    AddonBase& m_addon;
    mutable std::mutex m_limitsLock;
    CopyLimits m_limits;
    ConnectLimits m_connectLimits;
    int m_downloadWaitMs = DefaultDownloadWaitMs;
    int m_downloadMinRate = DefaultDownloadMinBytesPerSecond;
    std::atomic<bool> m_stopping{false};
    // The download under way, which Stop terminates.
    std::mutex m_downloadLock;
    HTTPConnector* m_download = nullptr;
    // Held for the whole of a file operation; a request that finds it taken is turned
    // away, not queued.
    std::atomic<bool> m_busy{false};
};
