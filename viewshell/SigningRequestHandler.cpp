#include "SigningRequestHandler.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Network/HTTPConnector.h"
#include "Network/HTTPHeaders.h"
#include "Network/URI.h"
#include "Signing/CertificateManager.h"
#include "Signing/KXConfigPdfParameters.h"
#include "Signing/SignerInterface.h"
#include "Signing/SignerTaskFolder.h"
#include "json/JsonUtils.h"

#include <json/value.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

namespace
{
std::wstring W(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(text);
}

std::string U8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

#define VIEWSHELL_SCOPE(name) LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage(name))

// The page's parameter headers carry URL-encoded UTF-8.
std::string Decoded(const std::string& text)
{
    return URI::UrlDecode8(text);
}

// A new private folder (mode 0700) named by the prefix and random characters, under a name
// nobody could take first; empty when none can be made.
std::wstring MakeUniqueFolder(const std::wstring& prefix)
{
    if (prefix.empty())
        return std::wstring();
    std::string pattern = CUtils::ToNativePath(prefix) + "XXXXXX";
    if (pattern.size() == 6 || ::mkdtemp(pattern.data()) == nullptr)
        return std::wstring();
    return W(pattern);
}
} // namespace

// A file copied into the signing folder, in a folder of its own; removed with it when the
// last holder lets it go.
class SigningRequestHandler::Copy
{
public:
    // Null when the folder or the copy cannot be made.
    static std::shared_ptr<Copy> Make(const std::wstring& signingFolder, const std::wstring& source)
    {
        const std::wstring folder = signingFolder.empty() ? std::wstring() : MakeUniqueFolder(signingFolder);
        if (folder.empty())
            return nullptr;
        std::shared_ptr<Copy> copy(new Copy(folder, folder + CUtils::GetPathSeparatorW() +
                                                        CUtils::GetFileNameFromPath(source)));
        return CUtils::CopyFileToPath(source, folder) ? copy : nullptr;
    }
    ~Copy() { CUtils::RemoveDirectoryKX(m_folder, true, true, false); }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    const std::wstring& Path() const { return m_path; }

private:
    Copy(std::wstring folder, std::wstring path) : m_folder(std::move(folder)), m_path(std::move(path)) {}

    const std::wstring m_folder;
    const std::wstring m_path;
};

// ---- SigningRequestHandler -----------------------------------------------------------------

std::wstring SigningRequestHandler::MakeSigningFolder()
{
    const std::wstring temp = CUtils::GetTempPathKX();
    const std::wstring folder = temp.empty() ? temp : MakeUniqueFolder(temp + W(SigningFolderName) + L".");
    return folder.empty() ? folder : folder + CUtils::GetPathSeparatorW();
}

SigningRequestHandler::SigningRequestHandler(CefRefPtr<WorkerThreadPool> workers)
    : m_workers(workers), m_signingFolder(MakeSigningFolder())
{
    // Task files (with their secrets) of signer runs whose browser was killed go now.
    SignerTaskFolder::RemoveAbandoned();
}

SigningRequestHandler::~SigningRequestHandler()
{
    m_stampImage.reset();
    m_queue.clear();
    if (!m_signingFolder.empty())
        CUtils::RemoveDirectoryKX(m_signingFolder, true, true, false);
}

CefRefPtr<CefResourceHandler> SigningRequestHandler::Create(const CefString&, CefRefPtr<CefRequest>)
{
    return new SigningUploadHandler(this);
}

std::wstring SigningRequestHandler::MakeUploadFolder()
{
    const std::wstring temp = CUtils::GetTempPathKX();
    return temp.empty() ? temp : MakeUniqueFolder(temp + W(UploadFolderPrefix));
}

void SigningRequestHandler::SetParameters(const std::wstring& outputFolder, bool showSignature,
                                          const std::wstring& stampImage, const std::string& tsa,
                                          const std::string& tsaUser, const std::string& tsaPassword,
                                          const std::string& thumbprint)
{
    if (!CUtils::IsExistingDirectory(outputFolder))
        throw std::runtime_error("Output directory is not a valid existing directory");
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copies go with their last holder: a signing under way keeps its own.
    m_queue.clear();
    m_showSignature = showSignature;
    m_outputFolder = outputFolder;
    m_tsa = tsa;
    m_tsaUser = tsaUser;
    m_tsaPassword = tsaPassword;
    m_thumbprint = thumbprint;
    m_stampImage.reset();
    if (stampImage.empty())
        return;
    m_stampImage = Copy::Make(m_signingFolder, stampImage);
    if (!m_stampImage)
        throw std::runtime_error("Failed to save stamp image");
}

bool SigningRequestHandler::EnqueueFile(const std::wstring& path)
{
    std::shared_ptr<Copy> copy = path.empty() ? nullptr : Copy::Make(m_signingFolder, path);
    if (!copy)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(copy));
    return true;
}

std::vector<std::wstring> SigningRequestHandler::GetQueue()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::wstring> paths;
    for (const std::shared_ptr<Copy>& copy : m_queue)
        paths.push_back(copy->Path());
    return paths;
}

bool SigningRequestHandler::Sign(std::wstring& error, ISignerProgressListener* listener, SignerRunStop* stop)
{
    VIEWSHELL_SCOPE("SigningRequestHandler::Sign");
    // The signing's own copies: documents queued meanwhile are not signed, nor are those
    // of a parameters step meanwhile lost to it.
    std::vector<std::shared_ptr<Copy>> documents;
    std::shared_ptr<Copy> stampImage;
    KXConfigPdfParameters parameters;
    // Every signing has a stop that EndJobs reaches: the caller's, or one of its own.
    SignerRunStop own;
    SignerRunStop* const run = stop != nullptr ? stop : &own;
    std::string thumbprint;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_jobsEnded)
        {
            error = CancelledText;
            return false;
        }
        if (m_queue.empty())
        {
            error = L"No files enqueued for signing";
            return false;
        }
        thumbprint = m_thumbprint;
    }
    // What waits for the user (a message, the certificate choice) holds no lock: the window's
    // close, which ends the jobs, never waits for the user's answer.
    if (!SignerInterface::IsJavaInstalled())
    {
        CUtils::ShowMessageBox(nullptr, L"Java is not installed",
                               std::wstring(L"Java JRE not found, Please download and install the Java Runtime "
                                            L"Environment (JRE) from ") +
                                   JavaDownloadPage,
                               1);
        error = L"Java is not installed";
        return false;
    }
    {
        std::unique_ptr<CertificateManager> certificates(CertificateManager::Create());
        parameters.thumbprint = thumbprint.empty() ? certificates->SelectCertificate() : thumbprint;
        if (!thumbprint.empty())
            parameters.contact = U8(certificates->FindCertificate(thumbprint));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The window closed while the user chose: nothing is signed.
        if (m_jobsEnded)
        {
            error = CancelledText;
            return false;
        }
        if (parameters.thumbprint.empty())
        {
            error = L"No valid certificate available for signign or no certificate selected";
            return false;
        }
        // Another signing took the queue meanwhile.
        if (m_queue.empty())
        {
            error = L"No files enqueued for signing";
            return false;
        }
        parameters.tsa = m_tsa;
        parameters.tsaUser = m_tsaUser;
        parameters.tsaPass = m_tsaPassword;
        stampImage = m_stampImage;
        parameters.image = stampImage ? U8(stampImage->Path()) : std::string();
        parameters.output = U8(m_outputFolder);
        parameters.toIncludeSignature = m_showSignature;
        parameters.showSignature = m_showSignature;
        documents.swap(m_queue);
        m_signings.insert(run);
    }
    // Leaves the handler's list however the run ends, before its stop goes.
    const std::unique_ptr<SignerRunStop, std::function<void(SignerRunStop*)>> listed(run, [this](SignerRunStop* r) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signings.erase(r);
    });
    std::vector<std::wstring> queue;
    for (const std::shared_ptr<Copy>& document : documents)
        queue.push_back(document->Path());
    SignerDummyProgressListener nobody;
    return SignerInterface::Sign(queue, parameters, error, listener != nullptr ? *listener : nobody, run);
}

int SigningRequestHandler::Analyze(const std::wstring& path, std::string& message)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_jobsEnded)
        {
            message = "Error during analysis: " + U8(CancelledText);
            return SignerInterface::AnalysisFailed;
        }
    }
    return SignerInterface::Analyze({path}, message);
}

void SigningRequestHandler::EndJobs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobsEnded = true;
    // A stop ends the signer it watches now and every one its run starts later.
    for (SignerRunStop* signing : m_signings)
        signing->Stop();
}

// ---- SigningUploadHandler ------------------------------------------------------------------

SigningUploadHandler::SigningUploadHandler(CefRefPtr<SigningRequestHandler> owner) : m_owner(owner) {}

SigningUploadHandler::~SigningUploadHandler()
{
    // The upload goes by its own path: a folder's removal keeps names that begin with a dot.
    if (!m_uploadPath.empty())
        CUtils::DeleteFileKX(m_uploadPath);
    if (!m_uploadFolder.empty())
        CUtils::RemoveDirectoryKX(m_uploadFolder, true, true, false);
}

bool SigningUploadHandler::Open(CefRefPtr<CefRequest> request, bool& handleRequest, CefRefPtr<CefCallback> callback)
{
    handleRequest = false;
    // Writing the upload, the analysis and above all the signing take their time: the
    // answer follows from a worker.
    CefRefPtr<SigningUploadHandler> self(this);
    const bool queued = m_owner->GetWorkers().PostTask(CefCreateClosureTask([self, request, callback] {
        self->Process(request);
        callback->Continue();
    }));
    return queued;
}

void SigningUploadHandler::Process(CefRefPtr<CefRequest> request)
{
    VIEWSHELL_SCOPE("SigningUploadHandler::ProcessRequest");
    m_status = 500;
    m_statusText.clear();
    m_origin = request->GetHeaderByName("Origin");
    const URI uri(request->GetURL());
    // The engine asks before a request with the signing headers: allowed, nothing done.
    const std::string askedMethod = request->GetHeaderByName("Access-Control-Request-Method");
    if (request->GetMethod() == "OPTIONS" && !askedMethod.empty())
    {
        m_status = 200;
        m_statusText = L"OK";
        m_extraHeaders.emplace("Access-Control-Allow-Methods", askedMethod);
        const std::string askedHeaders = request->GetHeaderByName("Access-Control-Request-Headers");
        if (!askedHeaders.empty())
            m_extraHeaders.emplace("Access-Control-Allow-Headers", askedHeaders);
        return;
    }
    std::wstring uploadPath;
    if (request->GetMethod() == "POST")
    {
        const std::string body = request->GetPostData() ? request->GetPostData()->GetBytes() : std::string();
        const std::string disposition = request->GetHeaderByName("Content-Disposition");
        if (!body.empty() || !disposition.empty())
        {
            m_uploadFolder = SigningRequestHandler::MakeUploadFolder();
            if (m_uploadFolder.empty())
                m_statusText = L"Failed to create temp directory";
            else
            {
                HTTPHeaders headers;
                headers.SetHeader("Content-Disposition", disposition);
                // A bare name only: nothing the page sends leaves the upload folder.
                const std::wstring name = HTTPConnector::GetDesiredDownloadFile(headers, std::string());
                const std::wstring path = m_uploadFolder + CUtils::GetPathSeparatorW() + name;
                if (!name.empty())
                    m_uploadPath = path;
                if (!name.empty() && CUtils::WriteBytesToFile(path, body, false))
                    uploadPath = path;
                else
                    m_statusText = L"Failed to write data to temp";
            }
        }
    }
    if (!m_statusText.empty())
        return;
    m_status = 200;
    m_statusText = L"OK";
    RunAction(U8(uri.GetLocalPart()), request, uploadPath);
}

void SigningUploadHandler::RunAction(const std::string& action, CefRefPtr<CefRequest> request,
                                     const std::wstring& uploadPath)
{
    if (action == "analyze")
    {
        std::string message;
        const int code = m_owner->Analyze(uploadPath, message);
        Json::Value answer(Json::objectValue);
        answer["okToSign"] = code >= 0;
        answer["message"] = message;
        answer["code"] = code;
        JsonUtils::WriteCompact(answer, m_body);
        m_body += '\n';
    }
    else if (action == "parameters")
    {
        try
        {
            m_owner->SetParameters(W(Decoded(request->GetHeaderByName("KX-Signing-OutputDir"))),
                                   request->GetHeaderByName("KX-Signing-DisplaySignature") == "1", uploadPath,
                                   Decoded(request->GetHeaderByName("KX-Signing-Tsa")),
                                   Decoded(request->GetHeaderByName("KX-Signing-Tsa-Username")),
                                   Decoded(request->GetHeaderByName("KX-Signing-Tsa-Password")),
                                   request->GetHeaderByName("KX-Signing-Certificate"));
        }
        catch (const std::exception& e)
        {
            m_status = 400;
            m_statusText = W(e.what());
        }
    }
    else if (action == "batchfile")
    {
        if (!m_owner->EnqueueFile(uploadPath))
        {
            m_status = 500;
            m_statusText = L"Failed to enqueue file";
        }
    }
    else if (action == "sign")
    {
        std::wstring error;
        if (!m_owner->Sign(error, nullptr, &m_stop))
        {
            m_status = 400;
            m_statusText = error;
        }
    }
}

void SigningUploadHandler::GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength, CefString&)
{
    if (!m_body.empty())
    {
        response->SetMimeType("application/octet-stream");
        response->SetHeaderByName("Content-Length", std::to_string(m_body.size()), true);
    }
    response->SetStatus(m_status);
    response->SetStatusText(U8(m_statusText));
    // Shared with the admitted document that asked, never with every origin: a page of another
    // origin that reached the answer some other way still cannot read it.
    if (!m_origin.empty())
    {
        response->SetHeaderByName("Access-Control-Allow-Origin", m_origin, true);
        response->SetHeaderByName("Vary", "Origin", true);
    }
    for (const auto& header : m_extraHeaders)
        response->SetHeaderByName(header.first, header.second, true);
    responseLength = static_cast<int64_t>(m_body.size());
}

bool SigningUploadHandler::Read(void* dataOut, int bytesToRead, int& bytesRead)
{
    bytesRead = 0;
    if (m_body.empty() || bytesToRead <= 0)
        return false;
    const size_t count = std::min(m_body.size(), static_cast<size_t>(bytesToRead));
    std::memcpy(dataOut, m_body.data(), count);
    m_body.erase(0, count);
    bytesRead = static_cast<int>(count);
    return true;
}
