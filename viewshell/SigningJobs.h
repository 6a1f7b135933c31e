#pragma once
// The signing work the page starts through its API and that answers by messages to the
// frame that asked: signing the queued documents with progress ("signFiles"), listing the
// signing certificates ("listCertificates"), both on the background file thread, and
// analysing one document ("analyzeFileForSignature") on a worker of the pool.

#include "SigningRequestHandler.h"
#include "platform/CefBrowser.h"
#include "platform/CefTask.h"
#include "platform/CefValues.h"

#include "Signing/ISignerProgressListener.h"

#include <map>
#include <set>
#include <string>
#include <vector>

// Starts the job of a signing message of the page ("signFiles", "listCertificates" on the
// background file thread, "analyzeFileForSignature" on the signing handler's workers; the
// callback id at item 2, the analysis's text and name at items 0 and 1). False for any
// other message.
bool PostSigningJob(const std::string& name, CefRefPtr<CefFrame> frame, CefRefPtr<CefListValue> arguments,
                    CefRefPtr<SigningRequestHandler> signing);

// The listener of one "signFiles" run: every event but a file's plain result (code 0) goes
// to the page at once; a file's result waits for the run's end and is dropped when the
// file got an EAR note (code 100).
class SigningProgressListener : public ISignerProgressListener
{
public:
    SigningProgressListener(CefRefPtr<CefFrame> frame, int callbackId);

    void OnProgress(const SignerProgressEvent& event) override;
    // Sends the held results of files without an EAR note and forgets them.
    void Flush();
    const std::vector<std::wstring>& GetEarNotes() const { return m_earNotes; }

private:
    void Send(const SignerProgressEvent& event);

    CefRefPtr<CefFrame> m_frame;
    int m_callbackId;
    std::vector<std::wstring> m_earNotes;
    std::set<std::wstring> m_noted;
    std::map<std::wstring, SignerProgressEvent> m_held;
};

class SignFilesJob : public CefTask
{
public:
    SignFilesJob(CefRefPtr<CefFrame> frame, int callbackId, CefRefPtr<SigningRequestHandler> signing);
    void Execute() override;

private:
    CefRefPtr<CefFrame> m_frame;
    int m_callbackId;
    CefRefPtr<SigningRequestHandler> m_signing;
};

class ListCertificatesJob : public CefTask
{
public:
    ListCertificatesJob(CefRefPtr<CefFrame> frame, int callbackId);
    void Execute() override;

    // A certificate time (100-nanosecond steps since 1601) as seconds since 1970; a double,
    // so dates past 2038 keep their value.
    static double ToUnixSeconds(uint64_t fileTime);

private:
    CefRefPtr<CefFrame> m_frame;
    int m_callbackId;
};

class AnalyzeFileJob : public CefTask
{
public:
    // The document's bytes come as text whose characters each carry one byte.
    AnalyzeFileJob(CefRefPtr<CefFrame> frame, int callbackId, CefRefPtr<SigningRequestHandler> signing,
                   std::string data, std::string fileName);
    void Execute() override;

    static constexpr const char* DefaultFileName = "document.pdf";
    // The bytes of the page's text: each UTF-16 code unit cut to its low 8 bits.
    static std::string BytesOfText(const std::string& utf8);

private:
    CefRefPtr<CefFrame> m_frame;
    int m_callbackId;
    CefRefPtr<SigningRequestHandler> m_signing;
    std::string m_data;
    std::string m_fileName;
};
