/*
 * Checks the JSON payload that the signer prints for a signature and warns the listener when a
 * valid signature lacks what an EAR certificate needs. A line goes from HandleSignatureResultLine
 * to HandleSignatureResultPayload, which parses it and has ClassifySignatureResult give it a
 * status from 0 to 3. Statuses 0 and 1 pass silently; 2 and 3 lead to one event, with a text from
 * BuildEarWarningText. Subject texts are compared after NormalizeForMatch, so the marks they are
 * compared with must be lower case. Payloads that do not parse are dropped without an event.
 */
#include "Signing/SignatureResult.h"

#include "CKXLogger.h"
#include "CUtils.h"

#include <json/reader.h>
#include <json/value.h>

#include <cwchar>
#include <exception>
#include <memory>

namespace
{
// The colon belongs to the prefix and is the first one in such a line, at index 15.
// HandleSignatureResultLine relies on this to find where the payload starts.
const wchar_t* const SignatureResultPrefix = L"SignatureResult:";
// Put before the warning text in the event (UTF-8).
const char* const WarningPrefix = "Varování:";
const wchar_t* const LineEnds = L"\r\n";

// Parts of the normalized subject texts that tell the chambers and their stamp apart.
const char* const ArchitectsMark = "architekt";
// One of these is enough for the engineers' chamber, whereas the three EAR marks below must occur
// together. The marks are word stems that end before an accented letter, because normalization
// removes those letters.
const char* const EngineersMarks[] = {"technik", "stavb"};
const char* const EarMarks[] = {"elektronick", "autoriz", "raz"};
const char* const FieldOfActivityMarks[] = {"architekt", "stavba", "pozarni", "(a1", "(a2", "(ps", "(ip"};
// Member numbers have this many digits.
constexpr size_t MinMemberNumberDigits = 3;
// A text such as "12" is too short and "00123" fits, as leading zeros count as digits.
constexpr size_t MaxMemberNumberDigits = 8;
// Bytes from this value up begin a multi-byte UTF-8 sequence that normalization drops.
constexpr unsigned char FirstDroppedLeadByte = 0xC3;

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

template <size_t N> bool ContainsAny(const std::string& text, const char* const (&parts)[N])
{
    for (const char* part : parts)
    {
        if (Contains(text, part))
            return true;
    }
    return false;
}

template <size_t N> bool ContainsAll(const std::string& text, const char* const (&parts)[N])
{
    for (const char* part : parts)
    {
        if (!Contains(text, part))
            return false;
    }
    return true;
}

// A member of an object; null for a missing member and for a value that is no object.
const Json::Value& Member(const Json::Value& object, const char* key)
{
    // The type is tested first because jsoncpp refuses a key lookup on values such as arrays or
    // strings. The reference points into the parsed document and is valid as long as that document
    // lives.
    return object.isObject() ? object[key] : Json::Value::nullSingleton();
}

// jsoncpp throws for a value it cannot convert (an object where a flag belongs); the
// signer's payload is outside input, so such a value reads as the default instead of
// ending the run.
bool ReadBool(const Json::Value& object, const char* key)
{
    try
    {
        // A missing member is null and reads as false. A number other than 0 reads as true, but
        // the string "true" cannot be converted and ends in the handler as false.
        return Member(object, key).asBool();
    }
    catch (const Json::Exception&)
    {
        return false;
    }
}

std::string ReadString(const Json::Value& value)
{
    try
    {
        // Null gives an empty string and a number gives its digits, so a serial number written as
        // 12345 without quotes still reads as "12345". Arrays and objects throw.
        return value.asString();
    }
    catch (const Json::Exception&)
    {
        return std::string();
    }
}

// Returning the classification lets a caller set the outcome and leave in one statement.
SignatureClassification& Decide(SignatureClassification& classification, int32_t status, const char* reason)
{
    classification.status = status;
    classification.reason = reason;
    return classification;
}

void ReadSubject(const Json::Value& subject, SignatureClassification& classification)
{
    classification.organisation = ReadString(Member(subject, "O"));
    classification.serialNumber = ReadString(Member(subject, "serialNumber"));
    classification.title = ReadString(Member(subject, "title"));
    const Json::Value& units = Member(subject, "OU");
    // An OU that is a single string adds no unit; the list then stays empty and no EAR marker can
    // be found.
    if (units.isArray())
    {
        for (const Json::Value& unit : units)
            classification.organisationalUnits.push_back(ReadString(unit));
    }
}

void ReadEarFlags(SignatureClassification& classification)
{
    // The chamber is recognised by the organisation alone, while a member number or field of
    // activity may also come from a unit.
    const std::string organisation = NormalizeForMatch(classification.organisation);
    classification.isCka = Contains(organisation, ArchitectsMark);
    classification.isCkait = ContainsAny(organisation, EngineersMarks);
    classification.hasMemberNumber = IsMemberNumber(classification.serialNumber);
    classification.hasFieldOfActivity = HasFieldOfActivity(NormalizeForMatch(classification.title));
    for (const std::string& unit : classification.organisationalUnits)
    {
        const std::string normalized = NormalizeForMatch(unit);
        // The three parts must stand in the same unit. "elektronick" in one unit and "raz" in
        // another do not make a marker.
        if (!classification.hasEarMarker && ContainsAll(normalized, EarMarks))
            classification.hasEarMarker = true;
        // The unit is tested as it came, and its whole text must be digits: "12345" counts, "No.
        // 12345" does not.
        classification.hasMemberNumber = classification.hasMemberNumber || IsMemberNumber(unit);
        classification.hasFieldOfActivity = classification.hasFieldOfActivity || HasFieldOfActivity(normalized);
    }
}
} // namespace

bool IsSignatureResultLine(const std::wstring& line)
{
    // A line shorter than the prefix is compared over its own length and is unequal, so an empty
    // line is fine here.
    return line.compare(0, std::wcslen(SignatureResultPrefix), SignatureResultPrefix) == 0;
}

void HandleSignatureResultLine(const std::wstring& line, const std::wstring& currentFile,
                               ISignerProgressListener& listener)
{
    // The first colon is the prefix's own; those inside the JSON text come later and stay in the
    // payload.
    const size_t colon = line.find(L':');
    if (colon == std::wstring::npos)
        return;
    const std::wstring payload = CUtils::Trim(line.substr(colon + 1), LineEnds);
    if (!payload.empty())
        HandleSignatureResultPayload(CUtils::WstringToStringUTF8(payload), currentFile, listener);
}

void HandleSignatureResultPayload(const std::string& payload, const std::wstring& currentFile,
                                  ISignerProgressListener& listener)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    try
    {
        // The null argument means that no error text is collected. A payload such as "[]" does
        // parse, but every flag then reads as false and it ends at the validity test below.
        if (!reader->parse(payload.data(), payload.data() + payload.size(), &root, nullptr))
            return;
    }
    catch (const std::exception& e)
    {
        // The reader gives up on some payloads by throwing (nesting past its stack limit):
        // such a payload is dropped like any other that does not read, and reading goes on.
        KX_LOG_INFO("A SignatureResult payload that does not read was dropped: {0}", std::string(e.what()));
        return;
    }
    const bool valid = ReadBool(root, "signatureValid");
    const SignatureClassification classification = ClassifySignatureResult(root);
    const Json::Value& file = Member(root, "file");
    // The payload's own file name goes first. The announced file is used when the member is
    // missing or is not a string.
    const std::wstring path = file.isString() ? CUtils::StringUTF8ToWstring(file.asString()) : currentFile;
    const std::wstring fileName = CUtils::GetFileNameFromPath(path);
    // An invalid signature gets status 2, so the status alone would let it through to a warning;
    // the separate test stops it.
    if (!valid || classification.status <= 1)
        return;
    KX_LOG_INFO("EAR Compliance Warning - {0}: {1} (File is signed successfully)", fileName, classification.reason);
    KX_LOG_INFO("Sending SignatureResult event with EAR detection - filename: {0}", fileName);
    SignerProgressEvent event;
    event.code = SignatureWarningEventCode;
    event.message = CUtils::StringUTF8ToWstring(WarningPrefix) + BuildEarWarningText(classification);
    event.fileName = fileName;
    listener.OnProgress(event);
}

// The checks run from the signature to the certificate, and the first that fails decides. The
// three early returns come before the subject is read, so its texts and flags are not filled in
// for them.
SignatureClassification ClassifySignatureResult(const Json::Value& root)
{
    SignatureClassification classification;
    classification.signatureValid = ReadBool(root, "signatureValid");
    classification.isQualifiedSignature = ReadBool(root, "isQualifiedSignature");
    classification.hasQualifiedTimestamp = ReadBool(root, "hasQualifiedTimestamp");
    if (!classification.signatureValid)
        return Decide(classification, 2, "INVALID_SIGNATURE");
    if (!classification.isQualifiedSignature)
        return Decide(classification, 2, "NOT_QUALIFIED_SIGNATURE");
    if (!classification.hasQualifiedTimestamp)
        return Decide(classification, 2, "NO_QUALIFIED_TIMESTAMP");
    ReadSubject(Member(root, "subject"), classification);
    ReadEarFlags(classification);
    const bool isChamber = classification.isCka || classification.isCkait;
    // This is the full match. Without the field of activity the next test still gives 1, which
    // causes no warning.
    if (classification.hasEarMarker && classification.hasMemberNumber && classification.hasFieldOfActivity &&
        isChamber)
        return Decide(classification, 0, "MATCH_STRONG_PATTERN");
    if (classification.hasEarMarker && classification.hasMemberNumber && isChamber)
        return Decide(classification, 1, "MATCH_WEAK_PATTERN");
    if (!classification.hasEarMarker && !isChamber)
        return Decide(classification, 2, "NOT_EAR_CERTIFICATE");
    // Some signs are there but not enough of them: a chamber without the EAR marker, the marker
    // without a chamber, or both without a member number.
    return Decide(classification, 3, "PARTIAL_MATCH");
}

std::wstring BuildEarWarningText(const SignatureClassification& classification)
{
    // This general text remains when no test below applies, as for a certificate with marker,
    // member number and field of activity but no chamber. The order matters: the first gap found
    // is the one named.
    const char* text = "Chybí požadavky pro EAR";
    if (!classification.isQualifiedSignature)
        text = "Chybí kvalifikovaný podpis";
    else if (!classification.hasEarMarker && !classification.isCka && !classification.isCkait)
        text = "Chybí certifikát z České komory architektů nebo inženýrů";
    else if (!classification.hasEarMarker)
        text = "Chybí marker EAR";
    else if (!classification.hasMemberNumber)
        text = "Chybí číslo člena";
    else if (!classification.hasFieldOfActivity)
        text = "Chybí obor činnosti";
    // The literals are read as UTF-8, so this source has to be stored and compiled as UTF-8 for
    // the accents to survive.
    return CUtils::StringUTF8ToWstring(text);
}

std::string NormalizeForMatch(const std::string& text)
{
    std::string normalized;
    normalized.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Plain char may be signed, and bytes from 0x80 up would then be negative and fail the
        // comparison below.
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        // "Architektů" becomes "architekt", since its last letter takes the two bytes C5 AF. The
        // second condition keeps the skip inside the text, so a lead byte at the very end is
        // copied.
        if (byte >= FirstDroppedLeadByte && i + 1 < text.size())
        {
            ++i; // the lead byte and the one after it
            continue;
        }
        // Letters are lowered by arithmetic on A to Z, which does not depend on the locale.
        normalized += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte);
    }
    return normalized;
}

bool IsMemberNumber(const std::string& text)
{
    // An empty text fails here, so the loop below cannot accept it for having no wrong character.
    if (text.size() < MinMemberNumberDigits || text.size() > MaxMemberNumberDigits)
        return false;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool HasFieldOfActivity(const std::string& normalizedText)
{
    // The text must have been normalized by the caller: the marks are lower case, and "(A1" would
    // not match "(a1".
    return ContainsAny(normalizedText, FieldOfActivityMarks);
}
