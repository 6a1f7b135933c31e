#pragma once
// A small store of files for the web user interface: "addon_data" reads and writes files
// in the add-on's folder inside the per-user data folder (type "file", the item named
// by "module"); "project_data" goes to an operation a host may implement for data kept
// in its project (the base refuses it).

#include "KXExport.h"
#include "Network/MHTTPRequestHandler.h"

#include <mutex>
#include <set>
#include <string>

class AddonBase;
namespace FileSystem
{
class FilePlace;
}
class HTTPRequest;

class KX_EXPORT CustomDataHandler : public MHTTPRequestHandler
{
public:
    // Pieces in which a stored file is streamed to the page.
    static constexpr size_t FileChunkSize = 65536;

    // Throws KXError "Addon identificator must be nonempty valid directory name" for an
    // identifier that cannot name a folder, before any route exists; otherwise registers
    // "project_data" and "addon_data" (the add-on keeps the handler).
    CustomDataHandler(AddonBase& addon, const std::string& addonId);
    ~CustomDataHandler() override;

    void HandleRequest(HTTPRequest& request) override;

    // data is null for a read.
    virtual void HandleProjectData(HTTPRequest& request, const std::wstring& type, const std::wstring& module,
                                   const std::string* data);
    virtual void HandleAddonData(HTTPRequest& request, const std::wstring& type, const std::wstring& module,
                                 const std::string* data);

    // The folder of the add-on's files, ending with a separator.
    std::wstring GetAddonDataFolder() const;

protected:
    // Answers the bytes of the regular file at the path, as many as it held when it was
    // opened (a missing file: 200 with no body; a FIFO, a device or a folder there: 500 "Desired
    // file is not accessible"). A file that ends short of that size meanwhile cuts the
    // answer off.
    void RespondWithFileContent(HTTPRequest& request, const std::wstring& path);

private:
    // The work of HandleAddonData: read answers the file; otherwise data is written, or, when
    // null, the body the request keeps in its temporary file.
    void StoreAddonData(HTTPRequest& request, const std::wstring& type, const std::wstring& module,
                        const std::string* data, bool read = false);
    // The request's body file copied into the file's place, replacing it whole; path names it
    // in what is logged.
    static bool WriteBodyFile(HTTPRequest& request, const FileSystem::FilePlace& place, const std::wstring& path);
    // RespondWithFileContent of the file opened at the path opened, named path in the log.
    void RespondWithFile(HTTPRequest& request, const std::string& opened, const std::wstring& path);
    // Logs a file refused, once per file and reason.
    void ReportRefusal(const std::wstring& path, const std::string& why);

    AddonBase& m_addon;
    const std::wstring m_addonId;
    std::mutex m_reportedMutex;
    std::set<std::string> m_reported;
};
