/*
 * Lists the certificates of the personal store, lets the user pick one, and finds one again by
 * thumbprint. ListCertificates parses each store file, fills a CertificateInfo from it and sorts
 * the result; selecting and finding both start from a fresh list. SelectCertificate keeps its list
 * and the chosen row in members, and the row is an index into that list. Names go through
 * AttributeValue first, so the issuer marks are searched in decoded text.
 */
#include "Signing/CertificateManager.h"

#include "CUtils.h"
#include "crypto/Sha.h"
#include "platform/CertificateStores.h"
#include "platform/UserInterface.h"

#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <iostream>
#include <vector>

namespace
{
const char* const PersonalStore = "MY";
const wchar_t* const UntrustedIssuerMark = L"DO_NOT_TRUST";
const wchar_t* const PreferredIssuerMark = L"PostSignum";
const wchar_t* const RootIssuerMark = L"Root";
// Seconds from 1601-01-01 (the file-time epoch) to 1970-01-01.
constexpr uint64_t FileTimeEpochOffsetSeconds = 11644473600ULL;
// A file time counts ticks of 100 nanoseconds.
constexpr uint64_t FileTimeTicksPerSecond = 10000000ULL;
constexpr size_t DistinguishedNameBytes = 4096;

// One parsed certificate, released with its scope.
struct ParsedCertificate
{
    // Initialised before parsing, so that the destructor can free the structure even when parsing
    // fails.
    ParsedCertificate() { mbedtls_x509_crt_init(&crt); }
    ~ParsedCertificate() { mbedtls_x509_crt_free(&crt); }
    ParsedCertificate(const ParsedCertificate&) = delete;
    ParsedCertificate& operator=(const ParsedCertificate&) = delete;
    mbedtls_x509_crt crt;
};

struct ParsedKey
{
    // Held by a scope like the certificate, so each return of CanSignDocuments releases the
    // private key.
    ParsedKey() { mbedtls_pk_init(&pk); }
    ~ParsedKey() { mbedtls_pk_free(&pk); }
    ParsedKey(const ParsedKey&) = delete;
    ParsedKey& operator=(const ParsedKey&) = delete;
    mbedtls_pk_context pk;
};

// An attribute's value as text, by its ASN.1 string type: UTF8String as it is (bytes that are
// no UTF-8 become U+FFFD), BMPString (UTF-16BE) and UniversalString (UTF-32BE) converted,
// TeletexString read as Latin-1, the ASCII types as they are; any other type as "#" and its
// bytes in hexadecimal (the form of RFC 4514). mbedTLS's own writer turns every byte above
// 0x7E into "?", which loses every letter outside ASCII.
std::wstring AttributeValue(const mbedtls_x509_buf& value)
{
    const auto* bytes = value.p;
    // A null pointer counts as length zero, so the loops below read nothing.
    const size_t length = value.p != nullptr ? value.len : 0;
    std::wstring text;
    switch (value.tag)
    {
    case MBEDTLS_ASN1_UTF8_STRING:
        return CUtils::StringUTF8ToWstring(
            CUtils::ReplaceInvalidUTF8(std::string(reinterpret_cast<const char*>(bytes), length)));
    case MBEDTLS_ASN1_BMP_STRING:
    {
        std::vector<uint16_t> units;
        // The high byte comes first: 0x01 0x0D gives 0x010D. An odd last byte is dropped, as it
        // forms no unit.
        for (size_t at = 0; at + 1 < length; at += 2)
            units.push_back(static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]));
        for (size_t at = 0; at < units.size(); ++at)
        {
            const bool high = units[at] >= 0xD800 && units[at] <= 0xDBFF;
            const bool pairs = high && at + 1 < units.size() && units[at + 1] >= 0xDC00 && units[at + 1] <= 0xDFFF;
            if (pairs)
            {
                // A pair stays two elements of the text whatever the width of wchar_t, just as the
                // UniversalString case writes it. The ++at consumes the low half, which would
                // otherwise be taken for a lone surrogate on the next pass.
                text += static_cast<wchar_t>(units[at]);
                text += static_cast<wchar_t>(units[++at]);
            }
            else
                // A lone surrogate is no character.
                text += static_cast<wchar_t>(units[at] >= 0xD800 && units[at] <= 0xDFFF ? 0xFFFD : units[at]);
        }
        return text;
    }
    case MBEDTLS_ASN1_UNIVERSAL_STRING:
        for (size_t at = 0; at + 3 < length; at += 4)
        {
            // The bytes are widened before the shift, as a byte from 0x80 up shifted by 24 would
            // not fit a signed int.
            uint32_t point = (static_cast<uint32_t>(bytes[at]) << 24) | (static_cast<uint32_t>(bytes[at + 1]) << 16) |
                             (static_cast<uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3];
            if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
                point = 0xFFFD;
            if (point > 0xFFFF)
            {
                // Splits a point beyond 16 bits into a surrogate pair: 0x1F600 less 0x10000 is
                // 0xF600, whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give
                // 0xDE00.
                text += static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
                text += static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
            }
            else
                text += static_cast<wchar_t>(point);
        }
        return text;
    case MBEDTLS_ASN1_T61_STRING:
    case MBEDTLS_ASN1_PRINTABLE_STRING:
    case MBEDTLS_ASN1_IA5_STRING:
        // Latin-1 and ASCII codes equal the Unicode ones, so each byte widens to one character.
        for (size_t at = 0; at < length; ++at)
            text += static_cast<wchar_t>(bytes[at]);
        return text;
    default:
    {
        static const wchar_t digits[] = L"0123456789ABCDEF";
        text = L"#";
        for (size_t at = 0; at < length; ++at)
        {
            // High half first, two digits a byte: 0x04 0x1F reads "#041F".
            text += digits[bytes[at] >> 4];
            text += digits[bytes[at] & 0x0F];
        }
        return text;
    }
    }
}

// The attribute's short name ("CN", "O", ...), or its OID in dotted form when it has none.
std::wstring AttributeName(const mbedtls_x509_buf& oid)
{
    const char* shortName = nullptr;
    if (mbedtls_oid_get_attr_short_name(&oid, &shortName) == 0 && shortName != nullptr)
        return CUtils::StringUTF8ToWstring(shortName);
    char dotted[DistinguishedNameBytes];
    const int length = mbedtls_oid_get_numeric_string(dotted, sizeof dotted, &oid);
    // The length leaves out the terminator; an error is negative and gives "?".
    return length > 0 ? CUtils::StringUTF8ToWstring(std::string(dotted, static_cast<size_t>(length))) : L"?";
}

// "CN=value, O=value", attributes of one multi-valued part joined by " + ", in the order the
// certificate holds them: the form mbedTLS writes, with every value whole.
std::wstring DistinguishedName(const mbedtls_x509_name& name)
{
    std::wstring text;
    bool merged = false;
    for (const mbedtls_x509_name* part = &name; part != nullptr; part = part->next)
    {
        // An entry without an OID adds neither text nor a separator.
        if (part->oid.p == nullptr)
            continue;
        if (!text.empty())
            text += merged ? L" + " : L", ";
        text += AttributeName(part->oid) + L"=" + AttributeValue(part->val);
        // The flag describes the link to the next part, so it is kept for the next pass. CN=A
        // merged with O=B and followed by C=CZ reads "CN=A + O=B, C=CZ".
        merged = part->next_merged != 0;
    }
    return text;
}

// The first common name, else organisational unit, organisation or e-mail address, as the
// user knows the certificate.
std::wstring SimpleDisplayName(const mbedtls_x509_name& subject)
{
    const char* const preferred[] = {MBEDTLS_OID_AT_CN, MBEDTLS_OID_AT_ORG_UNIT, MBEDTLS_OID_AT_ORGANIZATION,
                                     MBEDTLS_OID_PKCS9_EMAIL};
    // The attribute type decides before the position: a common name late in the subject still wins
    // over an organisation at its start.
    for (const char* oid : preferred)
    {
        const size_t oidLength = std::char_traits<char>::length(oid);
        for (const mbedtls_x509_name* part = &subject; part != nullptr; part = part->next)
        {
            // The OID in the certificate has no terminator, so the length is compared before the
            // bytes.
            if (part->oid.p == nullptr || part->oid.len != oidLength || std::memcmp(part->oid.p, oid, oidLength) != 0)
                continue;
            std::wstring name = AttributeValue(part->val);
            if (name.size() > CertificateManagerWindows::MaxSubjectNameLength)
                name.resize(CertificateManagerWindows::MaxSubjectNameLength);
            // The first match ends the search even when its value is empty; the remaining types
            // are then not tried.
            return name;
        }
    }
    return std::wstring();
}

uint64_t FileTime(const mbedtls_x509_time& time)
{
    // std::tm counts years from 1900 and months from 0, and timegm reads the fields as UTC, so the
    // local time zone does not shift the result.
    std::tm parts = {};
    parts.tm_year = time.year - 1900;
    parts.tm_mon = time.mon - 1;
    parts.tm_mday = time.day;
    parts.tm_hour = time.hour;
    parts.tm_min = time.min;
    parts.tm_sec = time.sec;
    const int64_t seconds = static_cast<int64_t>(timegm(&parts)) + static_cast<int64_t>(FileTimeEpochOffsetSeconds);
    // A time at or before the start of 1601 gives 0 instead of wrapping round in the unsigned
    // type. The start of 1970 gives 11644473600 seconds, or 116444736000000000 ticks.
    return seconds > 0 ? static_cast<uint64_t>(seconds) * FileTimeTicksPerSecond : 0;
}

std::string Thumbprint(const mbedtls_x509_buf& encoded)
{
    // SHA-1 over the certificate's whole encoding, signature included.
    Sha1 sha;
    sha.Update(encoded.p, static_cast<unsigned>(encoded.len));
    unsigned char digest[20];
    sha.Finish(digest, sizeof digest);
    std::string hex = CUtils::StringToHex(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
    // FindCertificate compares thumbprints exactly, so the letter case made here is part of the
    // value.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
}

// Each outcome says why on the standard output, for whoever watches the console.
bool CanSignDocuments(const mbedtls_x509_crt& crt, const std::string& certificatePath)
{
    std::string keyBytes;
    // The key is looked up by the path of the certificate's file, so the path has to come from the
    // same StoreFile as the certificate.
    if (!CertificateStores::ReadPrivateKey(certificatePath, keyBytes))
    {
        std::cout << "No private key is associated with this certificate.\n";
        return false;
    }
    ParsedKey key;
    int error = mbedtls_pk_parse_key(&key.pk, reinterpret_cast<const unsigned char*>(keyBytes.data()),
                                     keyBytes.size(), nullptr, 0);
    // A key that parses may still belong to another certificate; the pair check compares it with
    // this one's public key. It runs only after a successful parse, so the first error is the one
    // reported.
    if (error == 0)
        error = mbedtls_pk_check_pair(&crt.pk, &key.pk);
    if (error != 0)
    {
        // mbedTLS errors are negative; the sign is turned before the cast so that a small positive
        // number is printed.
        std::cout << "Error occurred while checking private key: " << static_cast<unsigned long>(-error) << "\n";
        return false;
    }
    // Without the extension the certificate sets no limit on the key's use, so it counts as able
    // to sign.
    if (!(crt.ext_types & MBEDTLS_X509_EXT_KEY_USAGE))
    {
        std::cout << "The certificate does not have a Key Usage extension.\n";
        return true;
    }
    // The first byte of the key-usage bits: digital signature 0x80, non-repudiation 0x40.
    if (crt.key_usage & CertificateManagerWindows::SigningKeyUsageMask)
    {
        std::cout << "The certificate is capable of document signing.\n";
        return true;
    }
    std::cout << "The certificate's private key is not suitable for document signing.\n";
    return false;
}

// The search is case-sensitive and finds the part anywhere in the text.
bool Contains(const std::wstring& text, const wchar_t* part)
{
    return text.find(part) != std::wstring::npos;
}

// The sort keys, the first differing one deciding; smaller comes first.
struct SortKeys
{
    // The keys name the drawback, because false sorts before true.
    bool cannotSign;
    bool notPreferredIssuer;
    bool rootOrSelfIssued;
};

SortKeys KeysOf(const CertificateInfo& info, const std::wstring& subject)
{
    // The preferred issuer counts only for a certificate that can sign; among the others this key
    // is true throughout and decides nothing. The full subject is passed in because info holds
    // just the display name, which would not equal a full issuer name.
    return {!info.canSignDocuments, !(info.canSignDocuments && Contains(info.issuer, PreferredIssuerMark)),
            subject == info.issuer || Contains(info.issuer, RootIssuerMark)};
}

std::wstring IssuerCommonName(const std::wstring& issuer)
{
    const size_t start = issuer.find(L"CN=");
    if (start == std::wstring::npos)
        return std::wstring();
    // The name runs to the next comma or the end of the text: "C=CZ, CN=Test CA, O=X" gives "Test
    // CA". An issuer without "CN=" gives an empty cell.
    const size_t end = issuer.find(L',', start + 3);
    return issuer.substr(start + 3, end == std::wstring::npos ? std::wstring::npos : end - start - 3);
}

// Month/day/year of the validity end, UTC.
std::wstring ExpiryDate(uint64_t fileTime)
{
    // Reverses FileTime. The subtraction is signed, so times before 1970 come out negative; a file
    // time of 0 shows as 01/01/1601.
    const std::time_t seconds =
        static_cast<std::time_t>(fileTime / FileTimeTicksPerSecond) - static_cast<std::time_t>(FileTimeEpochOffsetSeconds);
    std::tm parts = {};
    gmtime_r(&seconds, &parts);
    wchar_t text[16];
    std::swprintf(text, 16, L"%02d/%02d/%04d", parts.tm_mon + 1, parts.tm_mday, parts.tm_year + 1900);
    return text;
}
} // namespace

CertificateManager* CertificateManager::Create()
{
    // Nothing here keeps the pointer, so the caller owns the object.
    return new CertificateManagerWindows();
}

std::vector<CertificateInfo> CertificateManagerWindows::ListCertificates()
{
    struct Listed
    {
        CertificateInfo info;
        SortKeys keys;
    };
    std::vector<Listed> listed;
    for (const CertificateStores::StoreFile& file : CertificateStores::ReadStoreFiles(PersonalStore))
    {
        // Declared inside the loop, so each pass frees its certificate, also when it leaves by
        // continue.
        ParsedCertificate certificate;
        // Anything but 0 skips the file, including the positive count mbedTLS returns when only
        // some certificates of a file were read.
        if (mbedtls_x509_crt_parse(&certificate.crt, reinterpret_cast<const unsigned char*>(file.bytes.data()),
                                   file.bytes.size()) != 0)
        {
            std::cerr << "Skipped a certificate file that does not read: " << file.path << std::endl;
            continue;
        }
        const mbedtls_x509_crt& crt = certificate.crt;
        CertificateInfo info;
        info.subjectName = SimpleDisplayName(crt.subject);
        info.canSignDocuments = CanSignDocuments(crt, file.path);
        info.notAfter = FileTime(crt.valid_to);
        info.notBefore = FileTime(crt.valid_from);
        info.issuer = DistinguishedName(crt.issuer);
        info.thumbprint = Thumbprint(crt.raw);
        // Copied, because crt.raw is freed at the end of the pass.
        info.encoded.assign(reinterpret_cast<const char*>(crt.raw.p), crt.raw.len);
        if (Contains(info.issuer, UntrustedIssuerMark))
            continue;
        // The keys are taken before info is moved into the list, which would leave its issuer
        // unspecified.
        const SortKeys keys = KeysOf(info, DistinguishedName(crt.subject));
        listed.push_back({std::move(info), keys});
    }
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        // Where a key differs, a comes first exactly when b has the drawback.
        if (a.keys.cannotSign != b.keys.cannotSign)
            return b.keys.cannotSign;
        if (a.keys.notPreferredIssuer != b.keys.notPreferredIssuer)
            return b.keys.notPreferredIssuer;
        if (a.keys.rootOrSelfIssued != b.keys.rootOrSelfIssued)
            return b.keys.rootOrSelfIssued;
        // With all keys equal, the later expiry comes first; equal expiries keep the store's
        // order, as the sort is stable.
        return a.info.notAfter > b.info.notAfter;
    });
    std::vector<CertificateInfo> certificates;
    for (Listed& item : listed)
        certificates.push_back(std::move(item.info));
    return certificates;
}

std::string CertificateManagerWindows::SelectCertificate()
{
    m_shown = ListCertificates();
    // Cleared first, so that cancelling or an empty store does not leave the previous choice
    // standing.
    m_chosenIndex = -1;
    if (m_shown.empty())
    {
        std::cout << "No certificates available for selection." << std::endl;
        return std::string();
    }
    std::vector<std::vector<std::wstring>> rows;
    // One row for each certificate, in the order of m_shown, since the answer's row number indexes
    // that list. The cells follow the order of the column titles passed below.
    for (const CertificateInfo& info : m_shown)
        rows.push_back({info.subjectName, IssuerCommonName(info.issuer), ExpiryDate(info.notAfter),
                        CUtils::StringUTF8ToWstring(info.thumbprint)});
    for (;;)
    {
        const UserInterface::Answer answer = UserInterface::ShowListChoice(
            DialogCaption, DialogCaption, {L"Předmět", L"Vystavitel", L"Platnost do", L"Fingerprint"}, rows);
        // Cancelling leaves the index at -1, which leads to the empty result below.
        if (!answer.accepted)
            break;
        if (answer.row < 0)
        {
            // The dialog stays open until a row is chosen or the user cancels.
            UserInterface::ShowMessage(L"No Selection", L"Please select a certificate.", UserInterface::Icon::Warning);
            continue;
        }
        m_chosenIndex = answer.row;
        break;
    }
    // A row number beyond the list is treated like no choice.
    if (m_chosenIndex >= 0 && static_cast<size_t>(m_chosenIndex) < m_shown.size())
        return m_shown[static_cast<size_t>(m_chosenIndex)].thumbprint;
    std::cout << "No certificate was selected or the operation was canceled." << std::endl;
    return std::string();
}

std::wstring CertificateManagerWindows::FindCertificate(const std::string& thumbprint)
{
    for (const CertificateInfo& info : ListCertificates())
    {
        // The thumbprint must match in full and in lower case. A certificate without a display
        // name is passed over, so an empty result means that nothing was found.
        if (info.thumbprint == thumbprint && !info.subjectName.empty())
            return info.subjectName;
    }
    std::cerr << "No matching certificate found for thumbprint: " << thumbprint << std::endl;
    return std::wstring();
}
