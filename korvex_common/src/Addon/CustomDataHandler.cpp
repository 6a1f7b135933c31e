#include "Addon/CustomDataHandler.h"

#include "Addon/AddonBase.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Exceptions.h"
#include "FileStreams.h"
#include "Network/HTTPRequest.h"
#include "Network/MultipartBody.h"
#include "Network/URI.h"

#include <memory>
#include <vector>

CustomDataHandler::CustomDataHandler(AddonBase& addon, const std::string& addonId)
    : m_addon(addon), m_addonId(CUtils::StringUTF8ToWstring(addonId))
{
    // Checked first: a refused handler must leave no route behind.
    if (!CUtils::IsValidFilename(m_addonId))
        throw KXError("Addon identificator must be nonempty valid directory name");
    m_addon.RegisterRequestHandler(*this, L"project_data");
    m_addon.RegisterRequestHandler(*this, L"addon_data");
}

CustomDataHandler::~CustomDataHandler()
{
    m_addon.UnregisterRequestHandler(this, L"");
}

std::wstring CustomDataHandler::GetAddonDataFolder() const
{
    return Config::GetUserDataDir() + m_addonId + CUtils::GetPathSeparatorW();
}

void CustomDataHandler::HandleRequest(HTTPRequest& request)
{
    MultipartBody parameters;
    request.GetURI().GetParameters(parameters);
    const std::wstring type = parameters.GetPart(L"type");
    const std::wstring module = parameters.GetPart(L"module");
    if (!CUtils::IsValidFilename(module))
    {
        request.Respond(400, "Illegal module name");
        return;
    }
    const std::string* data = request.GetMethod() == "POST" ? &request.GetBody() : nullptr;
    const std::wstring& storage = request.GetURI().GetLocalPart();
    if (storage == L"project_data")
        HandleProjectData(request, type, module, data);
    else if (storage == L"addon_data")
        HandleAddonData(request, type, module, data);
    else
        request.Respond(400, "Invalid data storage");
}

void CustomDataHandler::HandleProjectData(HTTPRequest& request, const std::wstring& /*type*/,
                                          const std::wstring& /*module*/, const std::string* /*data*/)
{
    request.Respond(400, "Desired project data type is not supported");
}

void CustomDataHandler::HandleAddonData(HTTPRequest& request, const std::wstring& type, const std::wstring& module,
                                        const std::string* data)
{
    if (type != L"file")
    {
        request.Respond(400, "Desired addon data type is not supported");
        return;
    }
    if (!CUtils::IsValidFilename(module))
    {
        request.Respond(400, "Illegal module name");
        return;
    }
    const std::wstring path = GetAddonDataFolder() + module;
    if (data == nullptr)
    {
        RespondWithFileContent(request, path);
        return;
    }
    // The write goes through a temporary file and a rename: a failed one keeps the old data.
    if (CUtils::CreateDirectories(path, true) && CUtils::WriteBytesToFile(path, *data, false))
        request.Respond(200, "");
    else
        request.Respond(500, "Failed to write desired file data");
}

void CustomDataHandler::RespondWithFileContent(HTTPRequest& request, const std::wstring& path)
{
    FileInputStream file;
    bool opened = false;
    try
    {
        // A folder opens like a file here, but its reading would fail mid-answer.
        if (!CUtils::IsExistingDirectory(path))
        {
            file.Open(CUtils::ToSystemPath(path), false);
            opened = true;
        }
    }
    catch (const KXException&)
    {
    }
    if (!opened)
    {
        if (CUtils::FileExists(path))
            request.Respond(500, "Desired file is not accessible");
        else
            request.RespondHttp(std::string(), 200, "application/octet-stream", "");
        return;
    }
    std::vector<char> chunk(FileChunkSize);
    int64_t read = 0;
    // The first piece is read before the answer starts: a file that cannot be read at all
    // is answered with its error.
    try
    {
        read = file.Read(chunk.data(), chunk.size());
    }
    catch (const KXException& e)
    {
        KX_LOG_ERROR("Reading {0} failed: {1}", path, std::string(e.what()));
        request.Respond(500, "Desired file is not accessible");
        return;
    }
    std::unique_ptr<HTTPRequest::HTTPRequestOutputStream> out(request.RespondDelayed(200, ""));
    while (read > 0)
    {
        out->Write(chunk.data(), static_cast<size_t>(read));
        try
        {
            read = file.Read(chunk.data(), chunk.size());
        }
        catch (const KXException& e)
        {
            // The status is out: the answer is cut off, so that the page never takes the
            // part read for the whole file (and saves it back).
            KX_LOG_ERROR("Reading {0} failed part-way: {1}", path, std::string(e.what()));
            out->Cut();
            return;
        }
    }
    out->Close();
}
