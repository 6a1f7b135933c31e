#pragma once
// The system certificate stores: "ROOT" is the system CA bundle, "CA" and "MY" are
// folders of PEM files under the machine-wide application-data root.

#include <string>
#include <vector>

namespace CertificateStores
{
// The contents of every certificate file of the store, each ending in a zero byte so
// that PEM text parses as it is; empty when the store does not exist.
std::vector<std::string> ReadStore(const std::string& storeName);

// One certificate file of "CA" or "MY": its path (UTF-8) and contents, ending in a zero byte.
struct StoreFile
{
    std::string path;
    std::string bytes;
};

// The certificate files of a folder store in file-name order; unreadable ones are left out.
std::vector<StoreFile> ReadStoreFiles(const std::string& storeName);

// The private key of a certificate of "MY": the file of the certificate's name with the
// extension ".key" beside it (PEM or DER, ending in a zero byte). False when there is none.
bool ReadPrivateKey(const std::string& certificatePath, std::string& keyBytes);

// The folder that holds the PEM files of "CA" or "MY".
std::wstring GetStoreFolder(const std::string& storeName);
} // namespace CertificateStores
