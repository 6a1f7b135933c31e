#pragma once
// The signing interface the browser library uses: signing, analysis and QR-code detection
// through the Java signer jar (SignerInterface_java.cpp), and what crosses to the jar as
// text: the task file it reads, and its QR-code results and warning lines read back from
// its output (SignerInterface.cpp).

#include "KXExport.h"
#include "Signing/ISignerProgressListener.h"
#include "Signing/ImageDataDump.h"
#include "Signing/KXConfigPdfParameters.h"

#include <cstdint>
#include <string>
#include <vector>

class SignerRunStop;

class KX_EXPORT SignerInterface
{
public:
    // The marker the signer prints before its JSON array of QR-code finds.
    static constexpr const wchar_t* QRCodeResultsMarker = L"QR Code detection results:";

    // The task file's JSON text (two-space indentation). task is "sign" or "qrdetect",
    // else std::invalid_argument "Invalid task type: <task>"; an empty document list is
    // std::invalid_argument "Document parameters cannot be null or empty.". The per-document
    // members come from documents, the task-wide ones from settings.
    static std::string WriteTaskJson(const std::string& task, const KXConfigPdfParameters& settings,
                                     const std::vector<KXConfigPdfParameters>& documents);

    // The QR codes of the signer's output: the JSON array after the marker, up to the last
    // "]". No marker: an empty list. A text that does not parse, or an element of the
    // wrong shape: std::runtime_error "Failed to parse JSON output: <reason>".
    static std::vector<ImageDataDump> ParseQRCodeResults(const std::wstring& output);

    // ---- Signing, analysis and QR-code detection through the Java signer ----------------
    // The code of the event a failed signer run sends about the document it failed on.
    static constexpr int32_t SignerFailedCode = -13;
    // Analyze's result when the analysis itself failed.
    static constexpr int AnalysisFailed = -30;

    // Signs the existing files of the list in one run of the jar with the settings (the
    // working folder is the library's own). True when the jar exited with 0; the per-file
    // results reach the listener while it runs. On false, error holds a text for the user.
    static bool Sign(const std::vector<std::wstring>& files, const KXConfigPdfParameters& settings,
                     std::wstring& error, ISignerProgressListener& listener);
    // The same, ended by the stop when it comes first (its user's cancel): false with the
    // error "Signing was cancelled.". A signer silent for longer than the silence setting is
    // ended too, and the run fails with a text that says so.
    static bool Sign(const std::vector<std::wstring>& files, const KXConfigPdfParameters& settings,
                     std::wstring& error, ISignerProgressListener& listener, SignerRunStop* stop);
    // Analyses the first file of the list and appends its findings to the report (UTF-8):
    // 1 when it holds QR codes (also for an empty list), 0 when it holds none or is
    // missing, AnalysisFailed with the report replaced by "Error during analysis: " and
    // the reason.
    static int Analyze(const std::vector<std::wstring>& files, std::string& report);
    // The QR codes of a PDF, detected once per content for the whole process; a request
    // for a content being detected waits for that detection. warnings gets the jar's
    // warning lines when a detection runs and is left as it was when the cache answers.
    // A relative path is taken from the current folder.
    static std::vector<ImageDataDump> GetFoundImages(const std::wstring& pdfPath, std::wstring& warnings);
    // One detection, without the cache; repeated while the runtime cannot reserve its memory.
    static std::vector<ImageDataDump> GetQRCodeImagesFromPdfWithJava(const std::wstring& pdfPath,
                                                                     std::wstring& warnings);
    // The document records of a signing task: one per existing file, placed on the last QR
    // code found in it.
    static std::vector<KXConfigPdfParameters> BuildSignDocuments(const std::vector<std::wstring>& files,
                                                                 const std::string& output, const std::string& image,
                                                                 const std::string& reason,
                                                                 const std::string& location,
                                                                 const std::string& contact);
    // The CRC-32 of the file's content as 8 lower-case hexadecimal digits.
    static std::string ComputeFileCrcKey(const std::wstring& path);

    // True when a usable Java runtime is found (JavaSignerHelper::FindJavaExecutable).
    static bool IsJavaInstalled();

    // "Warning: " and the line, for every output line holding "[SEVERE]", "[WARNING]" or
    // "Pdf difference:", joined without a separator.
    static std::wstring ExtractSignerWarnings(const std::wstring& output);
};
