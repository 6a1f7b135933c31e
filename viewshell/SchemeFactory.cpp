#include "SchemeFactory.h"

#include "platform/CefClient.h"
#include "platform/CefZipReader.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "KXCrypt.h"
#include "Network/URI.h"

#include <vector>

namespace
{
std::string U8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

// Reads up to ProbeBytes of the open entry and closes it: the count, or a negative failure.
int Probe(CefZipReader& reader, const std::string& password)
{
    if (!reader.OpenFile(password))
        return -2;
    std::vector<char> buffer(SchemeFactory::ProbeBytes);
    const int read = reader.ReadFile(buffer.data(), buffer.size());
    reader.CloseFile();
    return read;
}
} // namespace

SchemeFactory::SchemeFactory(const std::wstring& folder, const std::wstring& language)
    : m_folder(folder), m_language(language)
{
    m_loader = std::thread([this] { Load(); });
}

SchemeFactory::~SchemeFactory()
{
    if (m_loader.joinable())
        m_loader.join();
}

void SchemeFactory::Load()
{
    std::vector<std::wstring> files;
    CUtils::GetFilesInDirectory(files, m_folder);
    std::map<std::wstring, std::string> archives;
    for (const std::wstring& path : files)
    {
        if (path.size() < 4)
            continue;
        const std::wstring extension = path.substr(path.size() - 4);
        if (extension != L".brp" && extension != L".zip")
            continue;
        try
        {
            KXCrypt::EncryptionResult result;
            std::string bytes = KXCrypt::ReadEncryptedFile(path, ArchivePassword, result);
            std::wstring name = path.substr(0, path.size() - 4);
            const size_t slash = name.find_last_of(L"/\\");
            if (slash != std::wstring::npos)
                name = name.substr(slash + 1);
            if (bytes.compare(0, 2, "PK") != 0)
            {
                KX_LOG_ERROR("File {0} is not a vaild zip archive.", path);
                continue;
            }
            archives[name] = std::move(bytes);
        }
        catch (const KXException& e)
        {
            KX_LOG_ERROR("Failed to decrypt file {0}. {1}", path, e.ToString(0, false));
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_archives = std::move(archives);
        m_loading = false;
    }
    m_loaded.notify_all();
}

void SchemeFactory::WaitForArchives()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_loaded.wait(lock, [this] { return !m_loading; });
}

void SchemeFactory::SetLanguage(const std::wstring& language)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_language = language;
}

void SchemeFactory::AddFileData(int id, const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[id] = path;
}

void SchemeFactory::ClearFileData()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.clear();
}

CefRefPtr<CefResourceHandler> SchemeFactory::Create(const CefString& schemeName, CefRefPtr<CefRequest> request)
{
    const std::string url = request ? request->GetURL() : std::string();
    if (URI(url).GetProtocol() == L"client")
        return Serve(url);
    (void)schemeName; // the "filedata" address is served by its own branch
    return new StatusResourceHandler(ERR_FILE_NOT_FOUND);
}

CefRefPtr<CefResourceHandler> SchemeFactory::Serve(const std::string& url)
{
    const URI uri(url);
    const std::wstring archiveName = uri.GetServer();
    const std::wstring path = uri.GetLocalPart();
    WaitForArchives();
    std::wstring language;
    const std::string* bytes = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        language = m_language;
        auto found = m_archives.find(archiveName);
        if (found != m_archives.end())
            bytes = &found->second; // the map is read-only once loaded
    }
    if (bytes == nullptr)
        return new StatusResourceHandler(ERR_FILE_NOT_FOUND);
    CefRefPtr<CefZipReader> reader = CefZipReader::Create(CefStreamReader::CreateForData(bytes->data(), bytes->size()));
    if (!reader)
        return new StatusResourceHandler(ERR_FILE_NOT_FOUND);

    std::wstring extension = CUtils::GetFileExtensionWithDot(path);
    const std::wstring stem = path.substr(0, path.size() - extension.size());
    std::vector<std::wstring> extensions = {extension};
    if (extension.empty() || extension == L".htm" || extension == L".html")
    {
        extensions = {L".htm", L".html"};
        extension = L".html";
    }
    std::vector<std::wstring> candidates;
    for (const std::wstring& prefix : {stem + L"." + language, stem + L"." + language.substr(0, 2), stem})
        for (const std::wstring& ending : extensions)
            candidates.push_back(prefix + ending);
    bool found = false;
    for (const std::wstring& candidate : candidates)
    {
        if (reader->MoveToFile(U8(candidate), false))
        {
            found = true;
            break;
        }
    }
    if (!found)
    {
        if (CKXLogger::IsLogToOutputDebugViewEnabled())
            KX_LOG_INFO("ERROR: Failed to find offline resource: {0}", url);
        return new StatusResourceHandler(ERR_FILE_NOT_FOUND);
    }

    // The entry's password: the archive's name and the suffix when that yields bytes, else none.
    std::string password = U8(archiveName) + EntryPasswordSuffix;
    int probe = Probe(*reader, password);
    if (probe <= 0)
    {
        probe = Probe(*reader, std::string());
        password.clear();
    }
    if (probe < 0)
    {
        KX_LOG_ERROR("Storage resource access error {0} (bad encryption?): {1}", stem, probe);
        return new StatusResourceHandler(ERR_UNEXPECTED);
    }

    std::string content;
    content.reserve(static_cast<size_t>(std::max<int64_t>(reader->GetFileSize(), 0)));
    reader->OpenFile(password);
    std::vector<char> chunk(ChunkBytes);
    int read = 0;
    while ((read = reader->ReadFile(chunk.data(), chunk.size())) > 0)
        content.append(chunk.data(), static_cast<size_t>(read));
    reader->CloseFile();

    CefString mime = CefGetMimeType(U8(extension.size() > 1 ? extension.substr(1) : std::wstring()));
    if (mime.empty())
        mime = "text/html";
    CefResponse::HeaderMap headers;
    headers.emplace("Origin", "client://" + U8(archiveName));
    headers.emplace("Access-Control-Allow-Origin", "null");
    return new CefStreamResourceHandler(200, "OK", mime, headers, CefStreamReader::CreateForString(std::move(content)));
}
