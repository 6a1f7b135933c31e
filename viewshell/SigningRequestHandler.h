#pragma once
// The signing jobs the page runs through the address "https://signing/<action>": it
// uploads a document to analyse ("analyze"), sets the signing parameters with a stamp
// image ("parameters"), queues documents ("batchfile") and signs them ("sign"). The
// handler keeps the parameters and the queue between requests; each request gets its own
// upload handler, whose work runs on a worker thread, never on the UI thread.

#include "WorkerThreadPool.h"
#include "platform/CefResourceHandler.h"

#include "Signing/ISignerProgressListener.h"
#include "Signing/SignerRunStop.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class SigningRequestHandler : public CefBaseRefCounted
{
public:
    // Uploads go to a folder of their own under the library's temporary folder, named
    // with this prefix; made private (mode 0700) and removed with the request.
    static constexpr const char* UploadFolderPrefix = "sgn_";
    // Each handler keeps its copies in a signing folder of its own, named with this prefix
    // and random characters; each copy, a queued document or the stamp image, lies in a
    // folder of its own in it under its own name, so that no copy of the same name ever
    // takes its place.
    static constexpr const char* SigningFolderName = "SigningData";
    static constexpr const wchar_t* JavaDownloadPage = L"https://www.java.com/download/";

    // The worker pool runs the requests' work.
    explicit SigningRequestHandler(CefRefPtr<WorkerThreadPool> workers);
    ~SigningRequestHandler() override;

    // A new handler for one request of the signing address.
    CefRefPtr<CefResourceHandler> Create(const CefString& schemeName, CefRefPtr<CefRequest> request);

    // Throws std::runtime_error "Output directory is not a valid existing directory" (nothing
    // changes) or "Failed to save stamp image" (the other values stay stored).
    void SetParameters(const std::wstring& outputFolder, bool showSignature, const std::wstring& stampImage,
                       const std::string& tsa, const std::string& tsaUser, const std::string& tsaPassword,
                       const std::string& thumbprint);
    // Copies the file into the signing folder and queues the copy.
    bool EnqueueFile(const std::wstring& path);
    // Signs the queue (events to the listener, when given); the documents it signed leave
    // the queue and their copies go afterwards whatever the result, unless nothing could
    // start (no Java runtime, no certificate). Documents queued meanwhile wait for the next
    // signing. The stop, when given, cancels the signing; so does EndJobs.
    bool Sign(std::wstring& error, ISignerProgressListener* listener, SignerRunStop* stop = nullptr);
    // Refused with AnalysisFailed once EndJobs was called.
    int Analyze(const std::wstring& path, std::string& message);
    // The window that started the jobs has closed: every signing of this handler ends at once
    // (its signer ended, with what it started), and later signings and analyses are refused
    // with the text of a cancelled signing. From any thread; once is enough.
    void EndJobs();
    // The text of a signing that was cancelled or refused after EndJobs.
    static constexpr const wchar_t* CancelledText = L"Signing was cancelled.";

    // With its separator; empty when none could be made.
    const std::wstring& GetSigningFolder() const { return m_signingFolder; }
    // The queued copies' paths, in their order.
    std::vector<std::wstring> GetQueue();
    WorkerThreadPool& GetWorkers() { return *m_workers; }

    // A new private folder under the library's temporary folder (mode 0700); empty when
    // none can be made.
    static std::wstring MakeUploadFolder();

private:
    class Copy;
    static std::wstring MakeSigningFolder();

    CefRefPtr<WorkerThreadPool> m_workers;
    const std::wstring m_signingFolder;
    std::mutex m_mutex;
    // Held by the parameters, the queue and a signing under way; a copy goes with its
    // last holder.
    std::shared_ptr<Copy> m_stampImage;
    std::string m_thumbprint;
    std::string m_tsa;
    std::string m_tsaUser;
    std::string m_tsaPassword;
    bool m_showSignature = false;
    std::wstring m_outputFolder;
    std::vector<std::shared_ptr<Copy>> m_queue;
    // The stops of the signings under way, and whether EndJobs came (under m_mutex).
    std::set<SignerRunStop*> m_signings;
    bool m_jobsEnded = false;
};

// One request of the signing address: reads the upload, runs the action, answers with a
// status, a status text and, for "analyze", a JSON body. A preflight (OPTIONS with
// Access-Control-Request-Method) is answered 200 with the access-control headers and runs
// no action.
class SigningUploadHandler : public CefResourceHandler
{
public:
    explicit SigningUploadHandler(CefRefPtr<SigningRequestHandler> owner);
    ~SigningUploadHandler() override;

    bool Open(CefRefPtr<CefRequest> request, bool& handleRequest, CefRefPtr<CefCallback> callback) override;
    void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength, CefString& redirectUrl) override;
    bool Read(void* dataOut, int bytesToRead, int& bytesRead) override;
    // The request goes: a signing it runs is cancelled.
    void Cancel() override { m_stop.Stop(); }

    // The whole request's work, on the calling thread.
    void Process(CefRefPtr<CefRequest> request);

    int GetStatus() const { return m_status; }
    const std::wstring& GetStatusText() const { return m_statusText; }
    const std::string& GetBody() const { return m_body; }

private:
    void RunAction(const std::string& action, CefRefPtr<CefRequest> request, const std::wstring& uploadPath);

    CefRefPtr<SigningRequestHandler> m_owner;
    int m_status = 500;
    std::wstring m_statusText;
    std::wstring m_uploadFolder;
    std::wstring m_uploadPath; // the upload written into it (or begun)
    std::string m_body;
    // The requesting document's origin, which the routing admitted: the only one the answer
    // is shared with.
    std::string m_origin;
    CefResponse::HeaderMap m_extraHeaders;
    SignerRunStop m_stop;
};
