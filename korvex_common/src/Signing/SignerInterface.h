#pragma once
// The signing interface the browser library uses. This part holds what crosses it as
// text: the task file the Java signer reads, and the signer's QR-code results and
// warning lines read back from its output.

#include "KXExport.h"
#include "Signing/ISignerProgressListener.h"
#include "Signing/ImageDataDump.h"
#include "Signing/KXConfigPdfParameters.h"

#include <string>
#include <vector>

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

    // True when a usable Java runtime is found (JavaSignerHelper::FindJavaExecutable).
    static bool IsJavaInstalled();

    // "Warning: " and the line, for every output line holding "[SEVERE]", "[WARNING]" or
    // "Pdf difference:", joined without a separator.
    static std::wstring ExtractSignerWarnings(const std::wstring& output);
};
