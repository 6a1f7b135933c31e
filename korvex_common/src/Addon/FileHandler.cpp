#include "Addon/FileHandler.h"

#include "Addon/AddOnLogic.h"
#include "Addon/AddonBase.h"
#include "Addon/ProgressOperation.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "Network/HTTPConnector.h"
#include "Network/HTTPHeaders.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPRoute.h"
#include "Network/HandlerCalls.h"
#include "Network/MultipartBody.h"
#include "Network/MultipartFilePart.h"
#include "Network/NetworkExceptions.h"
#include "Network/URI.h"
#include "platform/FileSystem.h"
#include "streams/FileStreams.h"
#include "streams/StringStreams.h"
#include "text/LocalizationManager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace
{
// The one answer to every download that fails.
constexpr const char* DownloadFailedText = "Failed to download requested file";
// The bytes of a body that tell its kind (a ZIP archive's signature) when nothing names it.
constexpr size_t MagicSize = 4;

void Answer(HTTPRequest& request, int code, const std::string& text)
{
    request.RespondHttp(text, code, FileHandler::AnswerContentType, "");
}

// A failure's report: it may quote a server's header or a name from outside, so it goes
// as plain text that no browser takes for a page.
void AnswerFailure(HTTPRequest& request, int code, const std::string& report)
{
    request.AddResponseHeader("X-Content-Type-Options", "nosniff");
    request.RespondHttp(report, code, FileHandler::FailureContentType, "");
}

// The name browsers give the file part of a Blob a page appended to its form without one.
constexpr const wchar_t* NamelessFormFileName = L"blob";

// The name of a form's file as its part head gives it, a bare name as for a body that names
// its file in its own head. Browsers write a double quote of a name as "%22": it is one
// again. A Blob sent without a name of its own is named as a body without one is, by its
// type and first bytes.
std::wstring FormFileName(const HTTPHeaders& partHead, const std::string& firstBytes)
{
    std::string extended;
    if (partHead.GetHeaderPart("Content-Disposition", "filename*", extended))
        return HTTPConnector::GetDesiredDownloadFile(partHead, firstBytes);
    std::wstring name = HTTPConnector::GetDesiredDownloadFile(partHead, firstBytes);
    if (name == NamelessFormFileName)
    {
        HTTPHeaders typeOnly;
        const std::string type = partHead.GetHeader("Content-Type");
        if (!type.empty())
            typeOnly.SetHeader("Content-Type", type);
        return HTTPConnector::GetDesiredDownloadFile(typeOnly, firstBytes);
    }
    for (size_t at = name.find(L"%22"); at != std::wstring::npos; at = name.find(L"%22", at + 1))
        name.replace(at, 3, L"\"");
    return name;
}

std::string NativePath(const std::wstring& path)
{
    return CUtils::ToNativePath(path);
}

// Puts the file at the chosen path. The file is moved when it is ours and the system can
// rename it there; otherwise (another file system, the caller's own file) a whole copy is
// written beside the chosen path and takes its place, so that a file already there is
// replaced only by the complete new one, never lost.
void SaveFile(const std::wstring& from, const std::wstring& to, bool move)
{
    const std::string source = NativePath(from);
    const std::string target = NativePath(to);
    if (move && FileSystem::Rename(source, target) == 0)
        return;
    if (source.empty() || target.empty() || FileSystem::CopyFile(source, target, false) != 0)
    {
        KX_LOG_ERROR("Failed to save file: {0}", to);
        throw KXException(L"Failed to save file: " + CUtils::GetFileNameFromPath(to));
    }
    if (move)
        CUtils::DeleteFileKX(from);
}

// The library's temporary folder; none (it cannot be made private) fails the operation
// before anything is written.
std::wstring TempFolder()
{
    const std::wstring folder = CUtils::GetTempPathKX();
    if (folder.empty())
        throw KXException("Failed to create temp directory");
    return folder;
}

// A file named by the caller is taken only when it is a regular file: a FIFO would hold
// the worker in its open for ever, a device (/dev/zero) would be copied without end.
void RequireRegularFile(const std::wstring& path)
{
    FileSystem::Status status;
    const int error = FileSystem::ExamineRegularFile(NativePath(path), status);
    if (error == FileSystem::NotRegularFileError || error == EISDIR || error == ENXIO)
        throw KXException(CUtils::WstringToStringUTF8(L"Not a regular file: " + path));
    if (error != 0)
        throw KXException(error, CUtils::WstringToStringUTF8(L"Cannot open the file: " + path).c_str());
}

// A refusal by the bounds of a copy (the space it would take, its size, a stop): its text
// says why, in numbers, as it stands.
bool IsRefusedByBounds(const std::exception& e)
{
    const auto* io = dynamic_cast<const KXIOException*>(&e);
    const int code = io != nullptr ? io->GetErrorCode() : 0;
    return code == EFBIG || code == ENOSPC || code == ECANCELED;
}

// The text of an error answer without the machine's paths (the log keeps them): the
// handled file goes by its name, the library's temporary folder by nothing, so what is
// left names the job's folder ("ext_...") at most.
std::string WithoutPaths(const std::string& text, const std::wstring& file)
{
    std::vector<std::pair<std::string, std::string>> paths;
    if (!file.empty())
        paths.emplace_back(NativePath(file), CUtils::WstringToStringUTF8(CUtils::GetFileNameFromPath(file)));
    const std::wstring temp = CUtils::GetTempPathKX();
    if (!temp.empty())
    {
        std::string folder = NativePath(temp);
        paths.emplace_back(folder, "");
        // Also where the text names it without its last separator.
        while (!folder.empty() && CUtils::IsPathSeparator(folder.back()))
            folder.pop_back();
        paths.emplace_back(folder, "");
    }
    // The file may lie in the temporary folder: the longer path goes first.
    std::stable_sort(paths.begin(), paths.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::string result = text;
    for (const auto& [path, replacement] : paths)
    {
        if (path.empty())
            continue;
        for (size_t at = result.find(path); at != std::string::npos; at = result.find(path, at + replacement.size()))
            result.replace(at, path.size(), replacement);
    }
    return result;
}

// The name the server's answer gives its file; empty when it gives none that serves (a
// path or ".." names nothing).
std::wstring AnswersOwnName(const HTTPHeaders& answer)
{
    const std::string disposition = answer.GetHeader("Content-Disposition");
    if (disposition.empty())
        return std::wstring();
    // That field alone: without a type the answer's kind makes up no name.
    HTTPHeaders named;
    named.SetHeader("Content-Disposition", disposition);
    return HTTPConnector::GetDesiredDownloadFile(named, std::string());
}

// The page's name for a file as a bare name of the file system: what a path or ".." leaves
// of it is no name (empty), and one too long is shortened with its extension kept.
std::wstring PageFileName(const std::wstring& given)
{
    if (given.empty())
        return std::wstring();
    HTTPHeaders named;
    named.SetHeader("Content-Disposition", "attachment; filename*=UTF-8''" + URI::UrlEncode(given));
    const std::wstring name = HTTPConnector::GetDesiredDownloadFile(named, std::string());
    return name.empty() ? name : CUtils::FitFileName(name, CUtils::MaxFileNameBytes);
}

// A download the server names no file of takes the name the page gave it (beside a file of
// that name, its numbered name); the path it lies at. A name the page did not give, or one
// that is no file name, leaves the file where it is.
std::wstring TakePageName(const std::wstring& path, const std::wstring& folder, const std::wstring& given,
                          const HTTPHeaders& answer)
{
    const std::wstring name = PageFileName(given);
    if (name.empty() || !AnswersOwnName(answer).empty() || CUtils::GetFileNameFromPath(path) == name)
        return path;
    // Held first, so that no other file of the folder is replaced.
    const std::wstring within =
        !folder.empty() && CUtils::IsPathSeparator(folder.back()) ? folder : folder + CUtils::GetPathSeparatorW();
    const std::wstring named = CUtils::CreateNumberedFileKX(within, name);
    if (named.empty())
        return path;
    if (!CUtils::RenameFileKX(path, named, true))
    {
        CUtils::DeleteFileKX(named);
        throw KXException(L"Failed to name the downloaded file " + name);
    }
    return named;
}

// Random names tried for a job's folder before the job fails.
constexpr int JobFolderAttempts = 10;

// A new folder under the prefix and random characters: made where nothing was, so that
// nothing already there (whoever made it) is taken or removed.
std::wstring MakeJobFolder(const std::wstring& prefix, int randomLength)
{
    for (int attempt = 0; attempt < JobFolderAttempts; ++attempt)
    {
        const std::wstring path = prefix + CUtils::GetRandomASCIIWString(randomLength, 62);
        const int error = FileSystem::MakeNewPrivateDirectory(NativePath(path));
        if (error == 0)
            return path;
        if (error != EEXIST)
            throw KXException(error, "Failed to create the folder");
    }
    throw KXException(EEXIST, "Failed to create the folder");
}

// The folder of one job: removed with all it holds when the job ends, however it ends
// (the host has processed it by then, or the job failed).
class JobFolder
{
public:
    explicit JobFolder(std::wstring path) : m_path(std::move(path)) {}
    ~JobFolder() { CUtils::RemoveDirectoryKX(m_path, true, true, false); }
    JobFolder(const JobFolder&) = delete;
    JobFolder& operator=(const JobFolder&) = delete;

    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
};

} // namespace

// Deletes the handler's own file when the operation ends, however it ends; what was
// moved or unpacked is gone already.
class FileHandler::OwnedFile
{
public:
    OwnedFile(const std::wstring& path, bool owned) : m_path(path), m_owned(owned) {}
    ~OwnedFile()
    {
        if (m_owned && !m_path.empty())
            CUtils::DeleteFileKX(m_path);
    }
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;

    void Take(const std::wstring& path)
    {
        m_path = path;
        m_owned = true;
    }
    bool IsOwned() const { return m_owned; }
    // The file left its place (moved, or deleted): the name there may soon be another's.
    void Release() { m_owned = false; }

private:
    std::wstring m_path;
    bool m_owned;
};

class FileHandler::BusyScope
{
public:
    // Takes the routes when no other operation holds them: of requests that come at the
    // same moment one takes them and the others are turned away, none waits.
    explicit BusyScope(FileHandler& handler) : m_handler(handler), m_taken(!handler.m_busy.exchange(true)) {}
    ~BusyScope()
    {
        if (m_taken)
            m_handler.m_busy = false;
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

    bool IsTaken() const { return m_taken; }

private:
    FileHandler& m_handler;
    const bool m_taken;
};

// The download under way: a stop ends it (Stop closes its connection), and so does its
// client's leaving, which a thread of the scope looks for every ClientCheckIntervalMs
// whatever the server sends: a server that drips its bytes would otherwise hold the read,
// and with it the routes, until its next block came.
class FileHandler::DownloadScope
{
public:
    DownloadScope(FileHandler& handler, HTTPConnector& connector, HTTPRequest& request)
        : m_handler(handler), m_watch([this, &connector, &request] { WatchClient(connector, request); })
    {
        std::lock_guard<std::mutex> lock(m_handler.m_downloadLock);
        m_handler.m_download = &connector;
        // A stop that came first finds no download to end: this one ends before it starts.
        if (m_handler.m_stopping)
            connector.Terminate();
    }
    ~DownloadScope()
    {
        {
            std::lock_guard<std::mutex> lock(m_watchLock);
            m_ended = true;
        }
        m_wake.notify_all();
        m_watch.join();
        std::lock_guard<std::mutex> lock(m_handler.m_downloadLock);
        m_handler.m_download = nullptr;
    }
    DownloadScope(const DownloadScope&) = delete;
    DownloadScope& operator=(const DownloadScope&) = delete;

    bool ClientLeft() const { return m_clientLeft; }

private:
    void WatchClient(HTTPConnector& connector, HTTPRequest& request)
    {
        std::unique_lock<std::mutex> lock(m_watchLock);
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(ClientCheckIntervalMs), [this] { return m_ended; }))
        {
            if (request.IsClientWaiting())
                continue;
            m_clientLeft = true;
            connector.Terminate();
            return;
        }
    }

    FileHandler& m_handler;
    std::mutex m_watchLock;
    std::condition_variable m_wake;
    bool m_ended = false;
    std::atomic<bool> m_clientLeft{false};
    std::thread m_watch; // last: it uses the members above
};

// The progress window sees every step; the client hears that the job moves on, at most once
// a ClientProgressIntervalMs (a job done sooner sends no such word), so that its wait is
// bounded by the job's progress and not its length (a download of an hour that keeps coming
// is no failure). A client that has left ends the job at its next step: the answer would
// reach nobody, and the host must not go on with a file its user was told had failed.
class FileHandler::ClientProgress : public MKXPhasedProgressListener
{
public:
    ClientProgress(HTTPRequest& request, ProgressOperation& window) : m_request(request), m_window(window) {}
    ClientProgress(const ClientProgress&) = delete;
    ClientProgress& operator=(const ClientProgress&) = delete;

    bool SetProgressValue(double value, double max, double min) override
    {
        return m_window.SetProgressValue(value, max, min) && MovedOn();
    }
    double GetCurrentProgressPercentage() const override { return m_window.GetCurrentProgressPercentage(); }
    int NewProgressPhase(const std::wstring& text) override
    {
        const int result = m_window.NewProgressPhase(text);
        m_phase = text;
        if (!MovedOn())
            throw KXIOException(ECANCELED, "Stopped");
        return result;
    }
    void EndProgress() { m_window.EndProgress(); }
    HTTPRequest& Request() { return m_request; }

    // The job moved on; false when its client has left.
    bool MovedOn()
    {
        if (!m_request.IsClientWaiting())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastTold < std::chrono::milliseconds(ClientProgressIntervalMs))
            return true;
        try
        {
            // The count of words sent, of a total not known.
            m_request.Progress(++m_steps, 0, m_phase);
        }
        catch (const KXException& e)
        {
            e.Log("The waiting client cannot be told", false);
            return false;
        }
        m_lastTold = now;
        return true;
    }

private:
    HTTPRequest& m_request;
    ProgressOperation& m_window;
    std::wstring m_phase;
    int m_steps = 0;
    // A job done within the interval sends none: its answer is its only word.
    std::chrono::steady_clock::time_point m_lastTold = std::chrono::steady_clock::now();
};

FileHandler::FileHandler(AddonBase& addon) : m_addon(addon)
{
    // Each route takes the request's body itself, once it has taken the routes.
    for (const wchar_t* route : {L"download", L"process", L"process-file"})
        HandlerCalls::RegisterWhenWhole(m_addon, *this, route, HTTPRoute::FlagHandlerReadsBody);
}

FileHandler::~FileHandler()
{
    m_addon.UnregisterRequestHandler(this, L"");
}

void FileHandler::SetLimits(const CopyLimits& limits)
{
    std::lock_guard<std::mutex> lock(m_limitsLock);
    m_limits = limits;
}

CopyLimits FileHandler::GetLimits() const
{
    std::lock_guard<std::mutex> lock(m_limitsLock);
    return m_limits;
}

void FileHandler::SetConnectLimits(const ConnectLimits& limits)
{
    std::lock_guard<std::mutex> lock(m_limitsLock);
    m_connectLimits = limits;
}

ConnectLimits FileHandler::GetConnectLimits() const
{
    std::lock_guard<std::mutex> lock(m_limitsLock);
    return m_connectLimits;
}

void FileHandler::SetDownloadProgress(int waitMs, int bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(m_limitsLock);
    m_downloadWaitMs = waitMs;
    m_downloadMinRate = bytesPerSecond;
}

void FileHandler::Stop()
{
    m_stopping = true;
    // A server that drips its bytes (or sends none) would hold the read for as long as
    // it likes: closing the connection ends the read now.
    std::lock_guard<std::mutex> lock(m_downloadLock);
    if (m_download != nullptr)
        m_download->Terminate();
}

CopyBudget FileHandler::MakeBudget(const std::wstring& folder) const
{
    return CopyBudget(GetLimits(), folder, &m_stopping);
}

void FileHandler::HandleRequest(HTTPRequest& request)
{
    const std::wstring& route = request.GetURI().GetLocalPart();
    if (route == L"download")
        HandleDownload(request);
    else if (route == L"process")
        HandleProcess(request);
    else if (route == L"process-file")
        HandleProcessFile(request);
    else
        Answer(request, 404, "");
}

bool FileHandler::RefuseWhenBusy(HTTPRequest& request, const BusyScope& busy)
{
    if (busy.IsTaken())
        return false;
    TurnAway(request, 400, LocalizationManager::Get(LocalizedStringCode::STR_DOWNLOAD_ALREADY_IN_PROGRESS));
    return true;
}

void FileHandler::TurnAway(HTTPRequest& request, int code, const std::string& text)
{
    // Nothing of a body is read, let alone written, for a request the routes cannot take.
    if (request.IsBodyPending())
        request.AddResponseHeader("Connection", "close");
    Answer(request, code, text);
}

void FileHandler::ReadOperationHeader(FileOperation& operation, const HTTPHeaders& headers)
{
    const std::string value = CUtils::ToLowerCase(headers.GetHeader(OperationHeader));
    if (value == "save")
        operation.operation = FileOperation::Save;
    else if (value == "process")
        operation.operation = FileOperation::Process;
    else if (!value.empty())
        throw KXException("Unsupported operation: " + value);
}

void FileHandler::HandleDownload(HTTPRequest& request)
{
    LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("FileHandler::HandleDownload"));
    const std::string method = request.GetMethod();
    if (method == "POST" && !request.HasFormBody())
    {
        TurnAway(request, 400, "Failed to decode POST parameters");
        return;
    }
    if (method != "POST" && method != "GET")
    {
        TurnAway(request, 400, "Invalid request type");
        return;
    }
    BusyScope busy(*this);
    if (RefuseWhenBusy(request, busy))
        return;
    MultipartBody parameters;
    if (method == "POST")
        request.GetMultipartBody(parameters);
    else
        request.GetURI().GetParameters(parameters);

    KX_LOG_INFO("FileHandler::HandleDownload 1");
    const std::wstring url = parameters.GetPart(L"url");
    const std::wstring downloadMethod = parameters.GetPart(L"method");
    const std::wstring contentType = parameters.GetPart(L"content-type");
    const std::wstring post = parameters.GetPart(L"post");
    // The name the page gave the file (a link's download attribute), for an answer that
    // names none.
    const std::wstring fileName = parameters.GetPart(L"file-name");
    KX_LOG_INFO("FileHandler::HandleDownload 2");
    if (url.empty())
    {
        Answer(request, 400, "Missing url parameter");
        return;
    }
    if (url.find(L"exportrrffile") != std::wstring::npos)
    {
        Answer(request, 200, "OK");
        // The answer is given; what the export does is the host's to tell the user.
        try
        {
            m_addon.RavelcourtExportRRFFile();
        }
        catch (const std::exception& e)
        {
            KX_LOG_ERROR("FileHandler::HandleDownload export failed: {0}", std::string(e.what()));
        }
        return;
    }

    std::unique_ptr<HTTPConnector> connector(new HTTPConnector(URI(url), nullptr));
    connector->SetConnectLimits(GetConnectLimits());
    {
        std::lock_guard<std::mutex> lock(m_limitsLock);
        connector->SetExchangeProgress(m_downloadWaitMs, m_downloadMinRate);
    }
    if (!downloadMethod.empty() && !connector->SetRequestMethod(downloadMethod))
    {
        Answer(request, 400, "Failed to set desired method");
        return;
    }
    if (!contentType.empty())
    {
        connector->AddHeader("Content-Type", CUtils::WstringToStringUTF8(contentType));
        connector->AddStringData(post, "utf8");
    }
    KX_LOG_INFO("FileHandler::HandleDownload 3");
    std::wstring path;
    FileOperation operation;
    operation.suggestedName = fileName;
    ProcessDownloadedFile(request, path, operation, connector.get(), true);
}

void FileHandler::HandleProcess(HTTPRequest& request)
{
    LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("FileHandler::HandleProcess"));
    BusyScope busy(*this);
    if (RefuseWhenBusy(request, busy))
        return;
    // A page's form (FormData) carries the file in a part of its own: the wrapper is never
    // what the host gets. A form that cannot be split is refused from its head.
    std::string mediaType;
    std::string boundary;
    request.GetHeaders().GetHeaderPart("Content-Type", "", mediaType);
    const bool form = CUtils::ToLowerCase(mediaType) == "multipart/form-data";
    if (form && (!request.GetHeaders().GetHeaderPart("Content-Type", "boundary", boundary) ||
                 !MultipartFilePart::IsUsableBoundary(boundary)))
    {
        TurnAway(request, 400, MalformedFormText);
        return;
    }
    if (!ReceiveBody(request))
        return;
    std::wstring name;
    std::wstring path;
    if (form)
    {
        if (!TakeFormFile(request, boundary, path, name))
            return;
    }
    else
    {
        // A bare name: nothing the client says leads the file out of the temporary folder.
        name = HTTPConnector::GetDesiredDownloadFile(request.GetHeaders(), request.GetBodyStart(MagicSize));
        path = CUtils::CreateTempFileKX(name);
        if (path.empty())
        {
            Answer(request, 500, "Failed to create temp file");
            return;
        }
        // The body is moved from its file, never taken into memory.
        if (!request.SaveBody(path))
        {
            CUtils::DeleteFileKX(path);
            Answer(request, 500, "Failed to write temp file");
            return;
        }
    }
    FileOperation operation;
    operation.suggestedName = name;
    ProcessDownloadedFile(request, path, operation, nullptr, true);
}

void FileHandler::HandleProcessFile(HTTPRequest& request)
{
    LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("FileHandler::HandleProcessFile"));
    BusyScope busy(*this);
    if (RefuseWhenBusy(request, busy))
        return;
    std::wstring path = CUtils::StringUTF8ToWstring(request.GetBody());
    FileOperation operation;
    operation.suggestedName = CUtils::GetFileNameFromPath(path);
    // A download of the add-on's own browser is handed over: taken as the handler's own, it
    // is moved rather than copied (its bytes take the disk once). Any other file is the
    // caller's, only read.
    CAddOnLogic* browser = m_addon.GetAddOnLogic();
    ProcessDownloadedFile(request, path, operation, nullptr, browser != nullptr && browser->IsBrowserDownload(path));
}

bool FileHandler::ReceiveBody(HTTPRequest& request)
{
    const std::wstring temp = CUtils::GetTempPathKX();
    if (temp.empty())
    {
        TurnAway(request, 500, "Failed to create temp file");
        return false;
    }
    // Counted against the bounds of the operation it feeds, and ended by a stop.
    CopyBudget budget = MakeBudget(temp);
    try
    {
        request.ReceiveBody(&budget);
        return true;
    }
    catch (const Network::KXHTTPRefusedException&)
    {
        throw; // the server refuses a body it cannot take as it stands
    }
    catch (const KXIOException& e)
    {
        if (!IsRefusedByBounds(e))
            throw; // the client failed or left
        // Refused with the reason before it was read, or as it crossed a bound (its file
        // is gone): the rest is never read.
        e.Log("HandleProcess refused the body", false);
        if (request.IsBodyPending())
            request.AddResponseHeader("Connection", "close");
        AnswerFailure(request, 500, WithoutPaths(e.ToString(0, false), L""));
        m_addon.PostUserMessage(AddonBase::MessageBrowserToFront, 0, nullptr);
        return false;
    }
}

bool FileHandler::TakeFormFile(HTTPRequest& request, const std::string& boundary, std::wstring& path,
                               std::wstring& name)
{
    const std::wstring temp = CUtils::GetTempPathKX();
    if (temp.empty())
    {
        Answer(request, 500, "Failed to create temp file");
        return false;
    }
    // The file's copy counts against the operation's bounds as the body did, and a stop ends it.
    CopyBudget budget = MakeBudget(temp);
    // The file goes if the form is not taken; it is closed before (declared after).
    OwnedFile made(L"", true);
    std::unique_ptr<FileOutputStream> file;
    bool created = true;
    MultipartFilePart::Outcome outcome = MultipartFilePart::Outcome::Malformed;
    // The file is made once its first bytes are there, which may tell its kind.
    HTTPHeaders fileHead;
    std::string firstBytes;
    const auto write = [&](const char* data, size_t count)
    {
        budget.Claim(static_cast<int64_t>(count));
        file->Write(data, count);
        budget.Written(static_cast<int64_t>(count));
    };
    const auto makeFile = [&]
    {
        name = FormFileName(fileHead, firstBytes);
        path = CUtils::CreateTempFileKX(name);
        created = !path.empty();
        if (!created)
            throw KXIOException(0, "Failed to create temp file");
        made.Take(path);
        file.reset(new FileOutputStream(path, FileOpenMode_CreateOrTruncate));
        if (!firstBytes.empty())
            write(firstBytes.data(), firstBytes.size());
    };
    try
    {
        // The body is read where it was received, a block at a time, never taken into memory.
        const std::wstring bodyFile = request.GetBodyFile();
        std::unique_ptr<InputStream> body;
        if (bodyFile.empty())
        {
            const std::string& bytes = request.GetBody();
            body.reset(new StringInputStream(bytes.data(), bytes.size()));
        }
        else
            body.reset(new FileInputStream(bodyFile));
        outcome = MultipartFilePart::Extract(
            *body, boundary,
            [&](const HTTPHeaders& partHead) { fileHead = partHead; },
            [&](const char* data, size_t count)
            {
                if (file)
                {
                    write(data, count);
                    return;
                }
                const size_t taken = std::min(count, MagicSize - firstBytes.size());
                firstBytes.append(data, taken);
                if (firstBytes.size() == MagicSize)
                {
                    makeFile();
                    if (count > taken)
                        write(data + taken, count - taken);
                }
            });
        if (outcome == MultipartFilePart::Outcome::OneFile)
        {
            if (!file)
                makeFile(); // a file shorter than its kind's signature, or empty
            file->Close();  // a full disk shows here, not as a shorter file
        }
    }
    catch (const KXException& e)
    {
        if (!created)
        {
            Answer(request, 500, "Failed to create temp file");
            return false;
        }
        if (!IsRefusedByBounds(e))
        {
            e.Log("HandleProcess could not write the form's file", false);
            Answer(request, 500, "Failed to write temp file");
            return false;
        }
        request.ReleaseBody();
        e.Log("HandleProcess refused the form's file", false);
        AnswerFailure(request, 500, WithoutPaths(e.ToString(0, false), L""));
        m_addon.PostUserMessage(AddonBase::MessageBrowserToFront, 0, nullptr);
        return false;
    }
    file.reset();
    // The wrapper is read: it goes now rather than with the request, so that the job that
    // follows keeps one copy of the file, not two.
    request.ReleaseBody();
    switch (outcome)
    {
    case MultipartFilePart::Outcome::OneFile:
        made.Take(L""); // the caller's from now on
        return true;
    case MultipartFilePart::Outcome::Malformed:
        Answer(request, 400, MalformedFormText);
        return false;
    default:
        Answer(request, FormWithoutOneFileStatus, FormWithoutOneFileText);
        return false;
    }
}

void FileHandler::ProcessDownloadedFile(HTTPRequest& request, std::wstring& path, FileOperation& operation,
                                        HTTPConnector* connector, bool ownsFile)
{
    LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("FileHandler::ProcessDownloadedFile"));
    OwnedFile ownedFile(path, ownsFile && connector == nullptr);
    ReadOperationHeader(operation, request.GetHeaders());

    bool accepted = false;
    std::wstring message;
    try
    {
        if (connector == nullptr)
            RequireRegularFile(path);
        // Its end (destroyed also by an exception) hides the window and ends the run.
        ProgressOperation window(m_addon, m_addon.GetAddonName(), 2);
        ClientProgress progress(request, window);
        if (connector != nullptr)
        {
            progress.NewProgressPhase(LocalizationManager::GetW(LocalizedStringCode::STR_DOWNLOAD_IN_PROGRESS));
            path = DownloadToTempFolder(*connector, progress, operation);
            ownedFile.Take(path);
        }
        KX_LOG_INFO("FileHandler::ProcessDownloadedFile 1");
        if (operation.operation == FileOperation::Save)
            progress.EndProgress();
        else
            progress.NewProgressPhase(LocalizationManager::GetW(LocalizedStringCode::STR_PROCESSING_IN_PROGRESS_LONG));
        KX_LOG_INFO("FileHandler::ProcessDownloadedFile 2");
        accepted = DoProcessFile(path, progress, message, operation, ownedFile);
        Answer(request, accepted ? 202 : 200, CUtils::WstringToStringUTF8(message));
    }
    catch (const KXException& e)
    {
        AnswerFailure(request, 500, WithoutPaths(e.ToString(0, false), path));
        e.Log("HandleDownload error", true);
        accepted = false;
    }
    catch (const std::exception& e)
    {
        AnswerFailure(request, 500, WithoutPaths(e.what(), path));
        KX_LOG_ERROR("{0}", std::string(e.what()));
        accepted = false;
    }

    if (accepted)
        message.clear();
    if (!message.empty())
        m_addon.ShowAlert(message, LocalizedStringCode::STR_OPERATION_RESULT);
    if (!accepted)
        m_addon.PostUserMessage(AddonBase::MessageBrowserToFront, 0, nullptr);
}

std::wstring FileHandler::DownloadToTempFolder(HTTPConnector& connector, ClientProgress& progress,
                                               FileOperation& operation)
{
    const std::wstring temp = TempFolder();
    CopyBudget budget = MakeBudget(temp);
    // Each block it counts is a step of the job.
    budget.SetProgress([&progress] { return progress.MovedOn(); });
    std::wstring path;
    bool failed = false;
    try
    {
        const DownloadScope download(*this, connector, progress.Request());
        try
        {
            path = HTTPConnector::DownloadUrl(connector, temp, &progress, budget);
        }
        catch (const KXException&)
        {
            if (download.ClientLeft())
                KX_LOG_INFO("FileHandler download ended: its client left");
            throw;
        }
    }
    catch (const KXException& e)
    {
        // Whatever went wrong (a refused connection, a server that is no HTTP server, an
        // error status, a scheme that is not fetched, a bound or a stop) is answered
        // alike: a page must not map the machine's ports by the reasons. The reason stays
        // in the log.
        e.Log("FileHandler download failed", true);
        failed = true;
    }
    if (failed)
        throw KXIOException(0, DownloadFailedText); // (thrown here, it carries no cause along)
    try
    {
        // The server may choose what happens to its file.
        ReadOperationHeader(operation, connector.GetReceivedHeaders());
        path = TakePageName(path, temp, operation.suggestedName, connector.GetReceivedHeaders());
    }
    catch (...)
    {
        CUtils::DeleteFileKX(path);
        throw;
    }
    if (operation.operation == FileOperation::Save)
        operation.suggestedName = CUtils::GetFileNameFromPath(path);
    return path;
}

bool FileHandler::DoProcessFile(const std::wstring& path, ClientProgress& progress, std::wstring& message,
                                const FileOperation& operation, OwnedFile& file)
{
    LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("FileHandler::DoProcessFile"));
    if (operation.operation == FileOperation::Save)
    {
        // Nobody waits for a page that has left: its user is not asked where its file goes.
        if (!progress.MovedOn())
            throw KXIOException(ECANCELED, "Stopped");
        const std::wstring target = CUtils::ShowSaveFileDialog(operation.suggestedName);
        if (!target.empty())
        {
            SaveFile(path, target, file.IsOwned());
            file.Release();
        }
        return true;
    }

    const std::wstring temp = TempFolder();
    const JobFolder folder(MakeJobFolder(temp + FolderPrefix, FolderRandomLength));
    CopyBudget budget = MakeBudget(temp);
    // Each block it counts is a step of the job.
    budget.SetProgress([&progress] { return progress.MovedOn(); });
    if (CUtils::GetFileExtensionWithDot(path) == L".zip")
    {
        KX_LOG_INFO("VEVEzaDe=>FileDownloaded Unzip it");
        try
        {
            CUtils::ExtractArchive(path, folder.Path(), budget);
        }
        catch (const std::exception& e)
        {
            if (IsRefusedByBounds(e))
                throw;
            // The reason travels as the cause.
            throw KXException(L"--failed unzip to: " + folder.Path());
        }
        KX_LOG_INFO("--unzipped to: {0}", folder.Path());
        // The caller's own archive stays where it is.
        if (file.IsOwned())
        {
            CUtils::DeleteFileKX(path);
            file.Release();
        }
    }
    else
    {
        try
        {
            if (file.IsOwned())
                MoveIntoFolder(path, folder.Path(), budget, file);
            else
                CopyIntoFolder(path, folder.Path(), budget);
        }
        catch (const std::exception& e)
        {
            if (IsRefusedByBounds(e))
                throw;
            throw KXException(L"--failed to copy file to: " + folder.Path());
        }
        KX_LOG_INFO("--copied file to: {0}", folder.Path());
    }
    return m_addon.ProcessFilesOfDirectory(folder.Path(), message, &progress);
}

void FileHandler::MoveIntoFolder(const std::wstring& path, const std::wstring& folder, CopyBudget& budget,
                                 OwnedFile& file) const
{
    if (!CUtils::CreateDirectories(folder, false))
        throw KXException("Failed to create the folder");
    const std::wstring target = folder + L"/" + CUtils::GetFileNameFromPath(path);
    const int error = FileSystem::RenameNoReplace(NativePath(path), NativePath(target));
    if (error == 0)
    {
        file.Release();
        return;
    }
    if (error != EXDEV)
        throw KXException(error, "Failed to move the file");
    // Another file system: its bytes are new there, and go from where they were.
    CopyIntoFolder(path, folder, budget);
    CUtils::DeleteFileKX(path);
    file.Release();
}

void FileHandler::CopyIntoFolder(const std::wstring& path, const std::wstring& folder, CopyBudget& budget) const
{
    const std::string source = NativePath(path);
    FileSystem::Status status;
    if (const int error = FileSystem::ExamineRegularFile(source, status))
        throw KXException(error, "Cannot open the file");
    budget.Announce(status.size);
    if (!CUtils::CreateDirectories(folder, false))
        throw KXException("Failed to create the folder");
    const std::wstring target = folder + L"/" + CUtils::GetFileNameFromPath(path);
    const int error = FileSystem::CopyFile(source, NativePath(target), true,
                                           [&budget](int64_t bytes) { budget.Written(bytes); });
    if (error != 0)
        throw KXException(error, "Failed to copy the file");
}
