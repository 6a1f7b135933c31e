/*
 * Loads certificates and private keys from disk as byte strings that end in a zero byte. "ROOT" is
 * answered from one bundle file. Another store name becomes a folder under the program-data root,
 * which FolderTrust must accept before it is listed, and each certificate in it is judged again
 * before it is read. Refusals are reported and skipped, so a caller gets what could be read rather
 * than an error.
 */
#include "platform/CertificateStores.h"

#include "CUtils.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformReports.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace CertificateStores
{
namespace
{
const char* const SystemBundle = "/etc/ssl/certs/ca-certificates.crt";
const wchar_t* const StoresFolder = L"CertificateStores";
// Certificate files are small; anything larger is not one.
constexpr std::streamsize MaxCertificateFileSize = 4 * 1024 * 1024;

// Checking for a regular file first keeps the open from blocking on something like a pipe. A false
// return leaves bytes untouched. An empty file succeeds and yields just the zero byte.
bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MaxCertificateFileSize)
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The terminator counts in size(): a 10-byte file gives 11 bytes.
    bytes.push_back('\0');
    return true;
}

// The match is case-sensitive and needs something before the extension, so "a.pem" passes while
// "a.PEM" and a file named just ".pem" do not.
bool HasCertificateExtension(const std::string& name)
{
    for (const char* extension : {".pem", ".crt", ".cer"})
    {
        const std::string ext = extension;
        if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
            return true;
    }
    return false;
}
} // namespace

std::wstring GetStoreFolder(const std::string& storeName)
{
    return CUtils::GetSystemProgramDataPath() + L"/" + StoresFolder + L"/" +
           CUtils::StringUTF8ToWstring(storeName);
}

std::vector<StoreFile> ReadStoreFiles(const std::string& storeName)
{
    std::vector<StoreFile> files;
    const std::string named = CUtils::ToNativePath(GetStoreFolder(storeName));
    // A store under the machine-wide root counts only when nobody but the administrator or
    // the user could have put its certificates there (another user's "CA" would vouch for
    // their servers), each file judged as well.
    const FolderTrust::Folder judged = FolderTrust::OpenForReading(named);
    if (!judged.IsOpen())
    {
        // A missing folder is simply an empty store and stays quiet; other refusals are reported.
        if (judged.Error() != ENOENT)
            PlatformReports::Refuse("The certificate store " + named + " is not read: " + judged.WhyNot());
        return files;
    }
    const std::string folder = judged.Path();
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return files;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (HasCertificateExtension(entry->d_name))
            names.emplace_back(entry->d_name);
    closedir(dir);
    // readdir promises no order, so sorting keeps the result stable between runs. It compares
    // bytes: "B.pem" comes before "a.pem".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        StoreFile file{folder + "/" + name, std::string()};
        const FolderTrust::File certificate = FolderTrust::OpenFile(file.path);
        if (!certificate.IsOpen())
        {
            PlatformReports::Refuse("The certificate " + file.path + " is not read: " + certificate.WhyNot());
            continue;
        }
        if (ReadWholeFile(file.path, file.bytes))
            files.push_back(std::move(file));
    }
    return files;
}

// For "ROOT" the result has at most one element, the whole bundle, so its size is not a count of
// certificates.
std::vector<std::string> ReadStore(const std::string& storeName)
{
    std::vector<std::string> certificates;
    std::string bytes;
    if (storeName == "ROOT")
    {
        if (ReadWholeFile(SystemBundle, bytes))
            certificates.push_back(bytes);
        return certificates;
    }
    for (StoreFile& file : ReadStoreFiles(storeName))
        certificates.push_back(std::move(file.bytes));
    return certificates;
}

bool ReadPrivateKey(const std::string& certificatePath, std::string& keyBytes)
{
    const size_t slash = certificatePath.rfind('/');
    const size_t dot = certificatePath.rfind('.');
    // A dot counts only in the last path component: "/s/my.crt" gives "/s/my.key", while
    // "/a.b/cert" keeps its whole name and gives "/a.b/cert.key".
    const std::string stem =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? certificatePath.substr(0, dot)
                                                                                : certificatePath;
    return ReadWholeFile(stem + ".key", keyBytes);
}

} // namespace CertificateStores
