#include "SchemeFactory.h"

#include "AdmittedOrigins.h"

#include "platform/CefClient.h"
#include "platform/CefZipReader.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "DirEntry.h"
#include "Exceptions.h"
#include "Network/URI.h"
#include "crypto/KXCrypt.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace
{
std::string U8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

// Reads up to ProbeBytes of the current entry and closes it: the count, or a negative failure.
int Probe(CefZipReader& reader, const std::string& password)
{
    if (!reader.OpenFile(password))
        return -2;
    std::vector<char> buffer(SchemeFactory::ProbeBytes);
    const int read = reader.ReadFile(buffer.data(), buffer.size());
    reader.CloseFile();
    return read;
}

std::string SettingOr(const char* key, const char* fallback)
{
    Config config;
    const std::wstring value = config->GetProperty(std::string(key));
    return value.empty() ? std::string(fallback) : U8(value);
}

// A line for the debug view only (the library's own debug output is not shared with us:
// the logger's line reaches the debug view among its sinks).
void DebugLine(const std::string& text)
{
    if (CKXLogger::IsLogToOutputDebugViewEnabled())
        KX_LOG_INFO("{0}", text);
}
} // namespace

// A client:// request that came while the loader ran: opened now, answered (its callback
// continued) once the loader has served it.
class SchemeFactory::HeldRequest : public CefResourceHandler
{
public:
    explicit HeldRequest(std::string url) : m_url(std::move(url)) {}

    const std::string& GetUrl() const { return m_url; }

    // From the loader, once the archives are there.
    void Ready(CefRefPtr<CefResourceHandler> served)
    {
        CefRefPtr<CefCallback> callback;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_served = served;
            callback = std::move(m_callback);
        }
        if (callback)
            callback->Continue();
    }

    bool Open(CefRefPtr<CefRequest> request, bool& handleRequest, CefRefPtr<CefCallback> callback) override
    {
        CefRefPtr<CefResourceHandler> served;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            served = m_served;
            if (!served)
                m_callback = callback;
        }
        if (!served)
        {
            handleRequest = false;
            return true;
        }
        return served->Open(request, handleRequest, nullptr);
    }
    void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength, CefString& redirectUrl) override
    {
        if (CefRefPtr<CefResourceHandler> served = Served())
            served->GetResponseHeaders(response, responseLength, redirectUrl);
        else
            response->SetError(ERR_ABORTED);
    }
    bool Read(void* dataOut, int bytesToRead, int& bytesRead) override
    {
        CefRefPtr<CefResourceHandler> served = Served();
        bytesRead = 0;
        return served && served->Read(dataOut, bytesToRead, bytesRead);
    }
    void Cancel() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callback = nullptr;
    }

private:
    CefRefPtr<CefResourceHandler> Served()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_served;
    }

    const std::string m_url;
    std::mutex m_mutex;
    CefRefPtr<CefResourceHandler> m_served;
    CefRefPtr<CefCallback> m_callback;
};

SchemeFactory::SchemeFactory(const std::wstring& folder, const std::wstring& language)
    : m_folder(folder),
      m_archivePassword(SettingOr(ArchivePasswordSetting, ArchivePassword)),
      m_entryPasswordSuffix(SettingOr(EntryPasswordSuffixSetting, EntryPasswordSuffix)),
      m_language(language)
{
    Resume();
}

SchemeFactory::~SchemeFactory()
{
    // The loader uses the members: it ends before they go.
    Join();
}

void SchemeFactory::Run()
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
            std::string bytes = KXCrypt::ReadEncryptedFile(path, m_archivePassword, result);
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
    std::vector<CefRefPtr<HeldRequest>> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_archives = std::move(archives);
        m_loading = false;
        held.swap(m_held);
    }
    m_loaded.notify_all();
    for (const CefRefPtr<HeldRequest>& request : held)
        request->Ready(Serve(request->GetUrl()));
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

std::wstring SchemeFactory::GetLanguage()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_language;
}

bool SchemeFactory::AddFileData(int id, const std::wstring& path, const FileOwner& owner, bool replace)
{
    // A path that is no UTF-16 names no file: its number serves nothing.
    return AddFileData(id, CUtils::ToNativePath(path), owner, replace);
}

bool SchemeFactory::AddFileData(int id, const std::string& nativePath, const FileOwner& owner, bool replace)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!replace && m_files.count(id) != 0)
        return false;
    m_files[id] = RegisteredFile{nativePath, owner};
    return true;
}

void SchemeFactory::ClearFileData(int browserId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto file = m_files.begin(); file != m_files.end();)
        file = file->second.owner.browserId == browserId ? m_files.erase(file) : std::next(file);
}

CefRefPtr<CefResourceHandler> SchemeFactory::Create(const CefString& schemeName, CefRefPtr<CefRequest> request,
                                                    int browserId)
{
    const std::string url = request ? request->GetURL() : std::string();
    if (URI(url).GetProtocol() != L"client")
    {
        if (schemeName == "filedata" && request)
            return ServeFile(request, browserId);
        DebugLine("ERROR: Failed to find offline resource: " + url);
        return new StatusResourceHandler(ERR_FILE_NOT_FOUND);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_loading)
        {
            CefRefPtr<HeldRequest> held(new HeldRequest(url));
            m_held.push_back(held);
            return held;
        }
    }
    return Serve(url);
}

CefRefPtr<CefResourceHandler> SchemeFactory::Serve(const std::string& url)
{
    const URI uri(url);
    const std::wstring archiveName = uri.GetServer();
    const std::wstring path = uri.GetLocalPart();
    const std::wstring language = GetLanguage();
    const std::string* bytes = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_archives.find(archiveName);
        if (found != m_archives.end())
            bytes = &found->second; // the map is read-only once loaded
    }
    CefRefPtr<CefZipReader> reader =
        bytes != nullptr ? CefZipReader::Create(CefStreamReader::CreateForData(bytes->data(), bytes->size())) : nullptr;
    if (!reader)
    {
        DebugLine("ERROR: Failed to find offline resource: " + url);
        return new StatusResourceHandler(ERR_FILE_NOT_FOUND);
    }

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
    const bool found = std::any_of(candidates.begin(), candidates.end(), [&reader](const std::wstring& candidate) {
        return reader->MoveToFile(U8(candidate), false);
    });
    if (!found)
    {
        DebugLine("ERROR: Failed to find offline resource: " + url);
        return new StatusResourceHandler(ERR_FILE_NOT_FOUND);
    }

    // The entry's password: the archive's name and the suffix when that yields bytes, else none.
    std::string password = U8(archiveName) + m_entryPasswordSuffix;
    int probe = Probe(*reader, password);
    if (probe <= 0)
    {
        probe = Probe(*reader, std::string());
        password.clear();
    }
    if (probe < 0)
    {
        KX_LOG_ERROR("Storage resource access error {0} (bad encryption?): {1}", stem, probe);
        DebugLine("ERROR: Failed to open offline resource: " + U8(stem));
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
    // An entry of a type nobody knows is no page: bytes, which the engine does not render.
    if (mime.empty())
        mime = "application/octet-stream";
    CefResponse::HeaderMap headers;
    headers.emplace("Origin", "client://" + U8(archiveName));
    headers.emplace("Access-Control-Allow-Origin", "null");
    return new CefStreamResourceHandler(200, "OK", mime, headers, CefStreamReader::CreateForString(std::move(content)));
}

std::string SchemeFactory::RequesterOrigin(CefRefPtr<CefRequest> request)
{
    // The engine writes the Origin of the document that asks, and no page can. A plain read
    // (an image, a frame's address) carries none and a document without an origin of its
    // own (a sandboxed frame, a data address) "null": neither is anybody's. The Referer is
    // the document's address, the same for a sandboxed frame as for its page, and never
    // stands in.
    // Anything but an origin as the engine writes it (a path, another case) is no origin.
    const std::string origin = request->GetHeaderByName("Origin");
    return origin != "null" && AdmittedOrigins::OriginOf(origin) == origin ? origin : std::string();
}

CefRefPtr<CefResourceHandler> SchemeFactory::ServeFile(CefRefPtr<CefRequest> request, int browserId)
{
    // The id is the local part as a decimal number (0012 is 12), kept to 32 bits.
    const int64_t number = CUtils::ToLongLong(URI(request->GetURL()).GetLocalPart(), 10, 0);
    const int id = static_cast<int>(static_cast<uint32_t>(number));
    const std::string requester = RequesterOrigin(request);
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_files.find(id);
        // Another page's file is as unknown to the asker as a number never given.
        if (found == m_files.end() || requester.empty() || found->second.owner.origin != requester ||
            found->second.owner.browserId != browserId)
            return new StatusResourceHandler(ERR_FILE_NOT_FOUND);
        path = found->second.nativePath;
    }
    CefRefPtr<CefStreamReader> stream = path.empty() ? nullptr : CefStreamReader::CreateForFile(path);
    // The name as the listing shows it: bytes that are no UTF-8 become U+FFFD.
    const std::string name = CUtils::ReplaceInvalidUTF8(path.substr(path.find_last_of('/') + 1));
    if (!stream)
    {
        // Registered, but gone or unreadable since.
        KX_LOG_ERROR("Local file {0} cannot be read", CUtils::ReplaceInvalidUTF8(path));
        return new StatusResourceHandler(ERR_FILE_NOT_FOUND);
    }
    CefResponse::HeaderMap headers;
    const std::string origin = request->GetHeaderByName("Origin");
    headers.emplace("Access-Control-Allow-Origin", origin.empty() ? requester : origin);
    headers.emplace("Vary", "Origin");
    headers.emplace("Content-Disposition", "attachment; filename=\"" + QuotedFileName(name) + "\";");
    headers.emplace("Content-Length", std::to_string(stream->GetSize()));
    return new CefStreamResourceHandler(200, "OK", "application/octet-stream", headers, stream);
}

std::string SchemeFactory::QuotedFileName(const std::string& name)
{
    std::string quoted;
    for (char c : name)
    {
        if (c == '\r' || c == '\n')
            continue;
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted;
}
