#pragma once
// The offline resource archives: every ".zip" and ".brp" file beside the library, loaded
// into memory once by a loader thread of its own, served as client://<archive>/<path>
// with language variants of the entries first. Also the keeper of the local-file registry
// of the "filedata" address.
//
// There is no IO thread to park a request on: a client:// request that comes while the
// loader still runs is held and answered when loading ends, never blocking the caller.

#include "platform/CefResourceHandler.h"

#include "MTUtils.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class SchemeFactory : public CefBaseRefCounted, private MTUtils::RunnableThread
{
public:
    // The password every archive file is read with, and the suffix that, after the
    // archive's name, forms the password of its entries. Shipped archives are made with
    // these; the settings below may name others.
    static constexpr const char* ArchivePassword = "QXR_Moln";
    static constexpr const char* EntryPasswordSuffix = "_pulvorimaQdenta7302_-";
    static constexpr const char* ArchivePasswordSetting = "offline_archive_password";
    static constexpr const char* EntryPasswordSuffixSetting = "offline_entry_password_suffix";
    // Bytes read to probe an entry's password; bytes read at a time from an entry.
    static constexpr int ProbeBytes = 1024;
    static constexpr int ChunkBytes = 65536;

    // Starts loading the folder's archives at once.
    SchemeFactory(const std::wstring& folder, const std::wstring& language);
    ~SchemeFactory() override;

    // Whom a registered file was handed to: the origin of the frame that got its number and
    // that frame's browser (0: none known).
    struct FileOwner
    {
        std::string origin;
        int browserId = 0;
    };

    // A handler for a client:// (or "filedata") request of the browser; never null: what
    // cannot be served fails with -6 (not found) or -9 (an entry that cannot be opened). A
    // file is served only to its owner: the request's origin (its Origin header, or its
    // Referer's origin where the engine sends no Origin) and browser are the owner's.
    CefRefPtr<CefResourceHandler> Create(const CefString& schemeName, CefRefPtr<CefRequest> request,
                                         int browserId = 0);
    void SetLanguage(const std::wstring& language);
    std::wstring GetLanguage();
    // Stores the file under the id, replacing what was there; false when the id is taken
    // and nothing is stored (with replace false).
    bool AddFileData(int id, const std::wstring& path, const FileOwner& owner, bool replace = true);
    // The same for a path in the system's own bytes, which need not be UTF-8 (a file found
    // by a listing).
    bool AddFileData(int id, const std::string& nativePath, const FileOwner& owner, bool replace = true);
    // Forgets the files handed to one browser (their numbers then serve nothing); the other
    // browsers' stay.
    void ClearFileData(int browserId);
    // The origin a request comes from, as the engine wrote it; empty when it wrote none.
    static std::string RequesterOrigin(CefRefPtr<CefRequest> request);
    // Waits until the loader has ended.
    void WaitForArchives();

    // The file name as a Content-Disposition header carries it: line breaks dropped,
    // quotes and backslashes escaped.
    static std::string QuotedFileName(const std::string& name);

private:
    class HeldRequest;

    // MTUtils::RunnableThread: the loader.
    void Run() override;
    CefRefPtr<CefResourceHandler> Serve(const std::string& url);
    CefRefPtr<CefResourceHandler> ServeFile(CefRefPtr<CefRequest> request, int browserId);

    const std::wstring m_folder;
    std::string m_archivePassword;
    std::string m_entryPasswordSuffix;
    // Guards the language, the file registry, the loading flag and the held requests; the
    // archives are written by the loader before it clears the flag and only read after.
    std::mutex m_mutex;
    std::condition_variable m_loaded;
    bool m_loading = true;
    std::wstring m_language;
    struct RegisteredFile
    {
        std::string nativePath;
        FileOwner owner;
    };
    std::map<int, RegisteredFile> m_files;
    std::vector<CefRefPtr<HeldRequest>> m_held;
    std::map<std::wstring, std::string> m_archives;
};

// Fails its request with a network error code.
class StatusResourceHandler : public CefResourceHandler
{
public:
    explicit StatusResourceHandler(int code) : m_code(code) {}
    bool Open(CefRefPtr<CefRequest>, bool& handleRequest, CefRefPtr<CefCallback>) override
    {
        handleRequest = true;
        return true;
    }
    void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength, CefString&) override
    {
        response->SetError(m_code);
        responseLength = -1;
    }
    bool Read(void*, int, int& bytesRead) override
    {
        bytesRead = -20; // blocked by the client
        return false;
    }
    void Cancel() override {}
    int GetCode() const { return m_code; }

private:
    int m_code;
};
