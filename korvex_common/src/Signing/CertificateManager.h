#pragma once
// The certificates of the current user that can sign documents: a sorted list with display
// data, a modal choice of one, and the lookup of a certificate's name by its thumbprint.
// The certificates come from the user's personal store "MY"; failures are reported on the
// console streams and give an empty result, nothing is thrown.

#include "KXExport.h"

#include <cstdint>
#include <string>
#include <vector>

struct KX_EXPORT CertificateInfo
{
    std::string thumbprint;   // SHA-1 of the encoded certificate, 40 lower-case hexadecimal digits
    std::wstring subjectName; // the simple display name, at most 255 characters
    std::wstring issuer;      // the issuer's distinguished name as X.500 text
    bool canSignDocuments = false;
    // Validity end and start (UTC) as a Windows file time: 100-nanosecond intervals since
    // 1601-01-01.
    uint64_t notAfter = 0;
    uint64_t notBefore = 0;
    std::string encoded; // the certificate's DER bytes, kept after the store is closed
};

class KX_EXPORT CertificateManager
{
public:
    virtual ~CertificateManager() = default;

    // Able-to-sign first; among those, certificates of a "PostSignum" issuer first; then
    // third-party ones before self-issued and root ones; then the later expiry first.
    // Certificates of an issuer whose name holds "DO_NOT_TRUST" are never listed.
    virtual std::vector<CertificateInfo> ListCertificates() = 0;
    // Shows the list in a modal dialog; the chosen certificate's thumbprint, empty when
    // there is none or the user cancelled.
    virtual std::string SelectCertificate() = 0;
    // The subject name of the listed certificate with exactly this thumbprint, else empty.
    virtual std::wstring FindCertificate(const std::string& thumbprint) = 0;

    // A new manager over the user's store; the caller deletes it.
    static CertificateManager* Create();
};

class KX_EXPORT CertificateManagerWindows : public CertificateManager
{
public:
    static constexpr const wchar_t* DialogCaption = L"Select a certificate for signing";
    // A certificate is able to sign when its private key is there and its key usage (if it
    // has one) allows digital signatures or non-repudiation.
    static constexpr unsigned SigningKeyUsageMask = 0xC0;
    static constexpr size_t MaxSubjectNameLength = 255;

    std::vector<CertificateInfo> ListCertificates() override;
    std::string SelectCertificate() override;
    std::wstring FindCertificate(const std::string& thumbprint) override;

private:
    // The row chosen in the dialog and the list it showed.
    int m_chosenIndex = -1;
    std::vector<CertificateInfo> m_shown;
};
