/*
 * Turns a signing or detection request into the JSON text handed to the Java signer, and turns the
 * text the signer printed back into QR-code records and warnings. WriteTaskJson does its work
 * before the jar runs; ParseQRCodeResults and ExtractSignerWarnings each scan the same output
 * afterwards, in either order. Nothing is kept between calls. Bad arguments and unreadable results
 * leave as exceptions, which the callers that start the jar turn into error texts.
 */
#include "Signing/SignerInterface.h"

#include "CUtils.h"
#include "Signing/JavaSignerHelper.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cwchar>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace
{
const wchar_t* const WarningMarkers[] = {L"[SEVERE]", L"[WARNING]", L"Pdf difference:"};

Json::Value DocumentJson(const KXConfigPdfParameters& document)
{
    // A detection fills in only the input path, so the other members go out with their defaults
    // instead of being left out.
    Json::Value rect(Json::objectValue);
    rect["x"] = document.x;
    rect["y"] = document.y;
    rect["width"] = document.width;
    rect["height"] = document.height;
    Json::Value item(Json::objectValue);
    item["input"] = document.input;
    item["output"] = document.output;
    item["page"] = document.page;
    item["rect"] = rect;
    item["angle"] = document.angle;
    item["imageId"] = document.imageId;
    return item;
}

// The array text after the marker, cut after its last "]"; empty without a "]".
std::string ResultArrayText(const std::wstring& output, size_t marker)
{
    std::wstring text = output.substr(marker + std::wcslen(SignerInterface::QRCodeResultsMarker));
    const size_t close = text.rfind(L']');
    // Log lines printed after the array would otherwise trail it: " [{...}]\nDone" becomes "
    // [{...}]".
    text.erase(close == std::wstring::npos ? 0 : close + 1);
    return CUtils::WstringToStringUTF8(text);
}

std::vector<ImageDataDump> ParseResultArray(const std::string& text)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // Malformed text makes parse return false, not throw. Empty text fails here too, so a marker
    // without a "]" is an error, whereas a missing marker means no codes.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        throw std::runtime_error("Parsed JSON output is null or invalid: " + errors);
    std::vector<ImageDataDump> images;
    for (const Json::Value& element : root)
        images.push_back(ImageDataDump::FromJson(element));
    return images;
}
} // namespace

std::string SignerInterface::WriteTaskJson(const std::string& task, const KXConfigPdfParameters& settings,
                                           const std::vector<KXConfigPdfParameters>& documents)
{
    if (task != "qrdetect" && task != "sign")
        throw std::invalid_argument("Invalid task type: " + task);
    if (documents.empty())
        throw std::invalid_argument("Document parameters cannot be null or empty.");
    Json::Value root(Json::objectValue);
    root["task"] = task;
    // A reference into root, so the appended records land in the task itself.
    Json::Value& items = root["documents"] = Json::Value(Json::arrayValue);
    for (const KXConfigPdfParameters& document : documents)
        items.append(DocumentJson(document));
    // Reason, location, contact and image come from settings alone; the same fields set on a
    // document record are not written.
    root["tempdir"] = settings.tempdir;
    root["thumbprint"] = settings.thumbprint;
    root["tsa"] = settings.tsa;
    root["tsaUser"] = settings.tsaUser;
    root["tsaPass"] = settings.tsaPass;
    root["reason"] = settings.reason;
    root["location"] = settings.location;
    root["contact"] = settings.contact;
    root["image"] = settings.image;
    root["toIncludeSignature"] = settings.toIncludeSignature;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    return Json::writeString(writer, root);
}

std::vector<ImageDataDump> SignerInterface::ParseQRCodeResults(const std::wstring& output)
{
    const size_t marker = output.find(QRCodeResultsMarker);
    if (marker == std::wstring::npos)
        return {};
    try
    {
        // Kept as UTF-8, so image paths with any characters come back whole.
        return ParseResultArray(ResultArrayText(output, marker));
    }
    catch (const std::exception& e)
    {
        std::cerr << "Error parsing JSON output: " << e.what() << std::endl;
        // Whatever was thrown, callers see one type, with the inner text kept after the prefix.
        throw std::runtime_error(std::string("Failed to parse JSON output: ") + e.what());
    }
}

std::wstring SignerInterface::ExtractSignerWarnings(const std::wstring& output)
{
    std::wstring warnings;
    for (const std::wstring& line : CUtils::Split(output, L'\n', false, false))
    {
        for (const wchar_t* marker : WarningMarkers)
        {
            if (line.find(marker) != std::wstring::npos)
            {
                warnings += L"Warning: " + line;
                // A line holding two markers is still reported once.
                break;
            }
        }
    }
    return warnings;
}

bool SignerInterface::IsJavaInstalled()
{
    return !JavaSignerHelper::FindJavaExecutable().empty();
}
