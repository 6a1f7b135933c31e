/*
 * Turns signing messages from the page into tasks and answers the frame that asked through
 * PageAnswer. PostSigningJob picks the task by message name and gives it the frame and callback
 * id, which tie its answers to the page's call. Execute then does the work in one go and closes
 * with an answer of kind Last. A signing run also sends Iteration answers before that, through a
 * SigningProgressListener that lives as long as the run. Signing and analysis share one
 * SigningRequestHandler, while listing certificates needs none.
 */
#include "SigningJobs.h"

#include "PageAnswer.h"

#include "platform/CefClient.h"
#include "platform/CefProcessMessage.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Signing/CertificateManager.h"
#include "Signing/SignerInterface.h"

#include <memory>

namespace
{
std::string U8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

#define VIEWSHELL_SCOPE(name) LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage(name))

// Seconds between 1601-01-01 and 1970-01-01.
constexpr double FileTimeEpochOffsetSeconds = 11644473600.0;
constexpr double FileTimeTicksPerSecond = 10000000.0;
// An analysis that could not even store its document.
constexpr int AnalysisStoreFailed = -30;

// The last component of a name the page gives; the default for nothing usable.
std::wstring SafeName(const std::string& name)
{
    // Both separators count on every platform, so "C:\docs\a.pdf" and "docs/a.pdf" both give
    // "a.pdf".
    const size_t slash = name.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // A name ending in a separator, such as "docs/", leaves an empty base. "." and ".." would name
    // a folder instead of a file in it.
    if (base.empty() || base == "." || base == "..")
        return CUtils::StringUTF8ToWstring(AnalyzeFileJob::DefaultFileName);
    return CUtils::StringUTF8ToWstring(base);
}
} // namespace

// For a known message the result is that of posting the task, so false can also mean that the task
// was not queued.
bool PostSigningJob(const std::string& name, CefRefPtr<CefFrame> frame, CefRefPtr<CefListValue> arguments,
                    CefRefPtr<SigningRequestHandler> signing)
{
    // Without arguments the id is 0, and an analysis gets empty text and an empty name.
    const int callbackId = arguments ? arguments->GetInt(2) : 0;
    if (name == "signFiles")
        return CefPostTask(TID_FILE_BACKGROUND, new SignFilesJob(frame, callbackId, signing));
    if (name == "listCertificates")
        return CefPostTask(TID_FILE_BACKGROUND, new ListCertificatesJob(frame, callbackId));
    if (name == "analyzeFileForSignature")
    {
        const std::string data = arguments ? arguments->GetString(0) : std::string();
        const std::string fileName = arguments ? arguments->GetString(1) : std::string();
        return signing->GetWorkers().PostTask(new AnalyzeFileJob(frame, callbackId, signing, data, fileName));
    }
    return false;
}

// ---- SigningProgressListener ---------------------------------------------------------------

SigningProgressListener::SigningProgressListener(CefRefPtr<CefFrame> frame, int callbackId)
    : m_frame(frame), m_callbackId(callbackId)
{
}

// A note and a plain result for one file may come in either order; m_noted and m_held together let
// the note win both ways. Neither has a lock, so calls to this and to Flush must not overlap.
void SigningProgressListener::OnProgress(const SignerProgressEvent& received)
{
    // The signer's note and its result name one file with and without the blank after
    // the announcement's colon: the page gets the name without it.
    SignerProgressEvent event = received;
    // The trimmed name is also the key below: " a.pdf" in a note and "a.pdf" in a result must meet
    // as one file.
    event.fileName = CUtils::Trim(received.fileName, L" \t");
    const std::wstring& file = event.fileName;
    if (event.code == 100)
    {
        m_earNotes.push_back(event.message);
        m_noted.insert(file);
        // Drops a result that came before the note; the check under code 0 drops one that comes
        // after it.
        m_held.erase(file);
        Send(event);
    }
    else if (event.code == 0)
    {
        // A repeated result for the same file replaces the held one, so the page gets the latest.
        if (m_noted.count(file) == 0)
            m_held[file] = event;
    }
    else
        Send(event);
}

// Held results go out in order of file name, not of arrival, because the map is sorted.
void SigningProgressListener::Flush()
{
    for (const auto& held : m_held)
    {
        if (m_noted.count(held.first) == 0)
            Send(held.second);
    }
    m_held.clear();
}

void SigningProgressListener::Send(const SignerProgressEvent& event)
{
    CefRefPtr<CefDictionaryValue> reply = CefDictionaryValue::Create();
    reply->SetInt("result", event.code);
    reply->SetString("message", U8(event.message));
    reply->SetString("file", U8(event.fileName));
    PageAnswer::Send(m_frame, PageAnswer::Iteration, m_callbackId, PageAnswer::Dictionary(reply));
}

// ---- SignFilesJob --------------------------------------------------------------------------

SignFilesJob::SignFilesJob(CefRefPtr<CefFrame> frame, int callbackId, CefRefPtr<SigningRequestHandler> signing)
    : m_frame(frame), m_callbackId(callbackId), m_signing(signing)
{
}

void SignFilesJob::Execute()
{
    VIEWSHELL_SCOPE("SignFilesJob::Execute");
    SigningProgressListener listener(m_frame, m_callbackId);
    std::wstring error;
    // No stop is passed, so Sign uses one of its own, which EndJobs can still reach.
    const bool signedAll = m_signing->Sign(error, &listener);
    // Must come before the Last answer below, so that the files' results precede the run's.
    listener.Flush();
    CefRefPtr<CefDictionaryValue> reply = CefDictionaryValue::Create();
    reply->SetInt("result", signedAll ? 0 : 1);
    reply->SetString("message", U8(error));
    // The key is present only when there were notes; two notes "A" and "B" arrive as one text with
    // an empty line between them.
    if (!listener.GetEarNotes().empty())
    {
        std::wstring notes;
        for (const std::wstring& note : listener.GetEarNotes())
            notes += (notes.empty() ? L"" : L"\n\n") + note;
        reply->SetString("earNote", U8(notes));
    }
    PageAnswer::Send(m_frame, PageAnswer::Last, m_callbackId, PageAnswer::Dictionary(reply));
}

// ---- ListCertificatesJob -------------------------------------------------------------------

ListCertificatesJob::ListCertificatesJob(CefRefPtr<CefFrame> frame, int callbackId)
    : m_frame(frame), m_callbackId(callbackId)
{
}

// The integer division drops the fraction first: 116444736019999999 gives 11644473601, hence 1.
// Subtracting as double lets times before 1970 come out negative, where unsigned arithmetic would
// wrap.
double ListCertificatesJob::ToUnixSeconds(uint64_t fileTime)
{
    // Whole seconds, as the page has always been given them.
    return static_cast<double>(fileTime / 10000000ull) - FileTimeEpochOffsetSeconds;
}

void ListCertificatesJob::Execute()
{
    VIEWSHELL_SCOPE("ListCertificatesJob::Execute");
    std::vector<CertificateInfo> certificates;
    {
        // The block releases the manager before the reply is built; the list is held by value and
        // outlives it.
        std::unique_ptr<CertificateManager> manager(CertificateManager::Create());
        certificates = manager->ListCertificates();
    }
    CefRefPtr<CefListValue> list = CefListValue::Create();
    for (const CertificateInfo& certificate : certificates)
    {
        CefRefPtr<CefDictionaryValue> entry = CefDictionaryValue::Create();
        entry->SetString("thumbprint", certificate.thumbprint);
        entry->SetString("subjectName", U8(certificate.subjectName));
        entry->SetString("issuer", U8(certificate.issuer));
        entry->SetBool("canSignDocuments", certificate.canSignDocuments);
        entry->SetDouble("notAfter", ToUnixSeconds(certificate.notAfter));
        entry->SetDouble("notBefore", ToUnixSeconds(certificate.notBefore));
        // The current size is the index just past the end, so each entry is appended.
        list->SetDictionary(list->GetSize(), entry);
    }
    // With no certificates the page still gets an answer, an empty list.
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetList(list);
    PageAnswer::Send(m_frame, PageAnswer::Last, m_callbackId, value);
}

// ---- AnalyzeFileJob ------------------------------------------------------------------------

AnalyzeFileJob::AnalyzeFileJob(CefRefPtr<CefFrame> frame, int callbackId, CefRefPtr<SigningRequestHandler> signing,
                               std::string data, std::string fileName)
    : m_frame(frame), m_callbackId(callbackId), m_signing(signing), m_data(std::move(data)),
      m_fileName(std::move(fileName))
{
}

// Byte E9 comes as the character U+00E9, which is C3 A9 in UTF-8; widening restores the single
// unit and the mask yields E9. A character above U+00FF loses its high bits: U+20AC becomes AC.
std::string AnalyzeFileJob::BytesOfText(const std::string& utf8)
{
    const std::wstring units = CUtils::StringUTF8ToWstring(utf8);
    std::string bytes;
    bytes.reserve(units.size());
    for (wchar_t unit : units)
        bytes.push_back(static_cast<char>(unit & 0xFF));
    return bytes;
}

void AnalyzeFileJob::Execute()
{
    VIEWSHELL_SCOPE("AnalyzeFileJob::Execute");
    // Stands unless Analyze runs, so a folder or write failure reports this code with its own
    // message.
    int code = AnalysisStoreFailed;
    std::string message;
    const std::wstring folder = SigningRequestHandler::MakeUploadFolder();
    if (folder.empty())
        message = "Failed to create temp directory";
    else
    {
        // SafeName leaves no separator in the name, which keeps the document directly inside the
        // new folder.
        const std::wstring path = folder + CUtils::GetPathSeparatorW() + SafeName(m_fileName);
        if (!CUtils::WriteBytesToFile(path, BytesOfText(m_data), false))
            message = "Failed to write data to temp";
        else
            code = m_signing->Analyze(path, message);
        // The document was the page's, for this one analysis.
        CUtils::RemoveDirectoryKX(folder, true, true, false);
    }
    CefRefPtr<CefDictionaryValue> reply = CefDictionaryValue::Create();
    // Zero and positive codes allow signing; every negative one, including AnalysisStoreFailed,
    // refuses it.
    reply->SetBool("okToSign", code >= 0);
    reply->SetInt("code", code);
    reply->SetString("message", message);
    PageAnswer::Send(m_frame, PageAnswer::Last, m_callbackId, PageAnswer::Dictionary(reply));
}
