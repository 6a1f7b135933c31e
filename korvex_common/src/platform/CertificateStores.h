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

// The folder that holds the PEM files of "CA" or "MY".
std::wstring GetStoreFolder(const std::string& storeName);
} // namespace CertificateStores
