#pragma once
// The "SignatureResult:" lines a signer prints after validating a signed file: their JSON
// payload says whether the signature is valid, qualified and time-stamped, and the
// subject of the signing certificate tells whether it carries the electronic
// authorisation stamp (EAR) of a Czech professional chamber (architects: CKA; engineers
// and technicians: CKAIT). A valid signature that is not a full EAR match earns the
// listener a warning event (code 100); the file stays signed.

#include "Signing/ISignerProgressListener.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Json
{
class Value;
}

// Code of the warning event about the signing certificate.
constexpr int32_t SignatureWarningEventCode = 100;

struct SignatureClassification
{
    // 0 strong match, 1 weak match, 2 invalid, unqualified or not an EAR certificate,
    // 3 partial match.
    int32_t status = 0;
    std::string reason; // "MATCH_STRONG_PATTERN", "NOT_QUALIFIED_SIGNATURE", ...
    bool signatureValid = false;
    bool isQualifiedSignature = false;
    bool hasQualifiedTimestamp = false;
    bool hasEarMarker = false;
    bool isCka = false;
    bool isCkait = false;
    bool hasMemberNumber = false;
    bool hasFieldOfActivity = false;
    std::string organisation; // UTF-8, from the certificate's subject
    std::string serialNumber;
    std::string title;
    std::vector<std::string> organisationalUnits;
};

// True when the line begins with "SignatureResult:".
bool IsSignatureResultLine(const std::wstring& line);
// Hands the text after the line's first ":" (line ends trimmed) to
// HandleSignatureResultPayload; a line without a payload is dropped.
void HandleSignatureResultLine(const std::wstring& line, const std::wstring& currentFile,
                               ISignerProgressListener& listener);
// A payload that is not JSON is dropped silently, one the reader gives up on by throwing
// (nesting past its limit) with a log line. "file" names the document (else currentFile);
// members of an unexpected type read as their defaults.
void HandleSignatureResultPayload(const std::string& payload, const std::wstring& currentFile,
                                  ISignerProgressListener& listener);

SignatureClassification ClassifySignatureResult(const Json::Value& root);
// The Czech text that names what the certificate lacks.
std::wstring BuildEarWarningText(const SignatureClassification& classification);

// ASCII capitals lowered, and every byte from 0xC3 up (except a last one) dropped with
// the byte after it, so that the accented letters of Czech words disappear.
std::string NormalizeForMatch(const std::string& text);
// 3 to 8 decimal digits.
bool IsMemberNumber(const std::string& text);
// A normalized text naming a field of activity of the chambers.
bool HasFieldOfActivity(const std::string& normalizedText);
