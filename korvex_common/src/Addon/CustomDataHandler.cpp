#include "Addon/CustomDataHandler.h"

#include "Addon/AddonBase.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Exceptions.h"
#include "Network/HTTPRequest.h"
#include "Network/HandlerCalls.h"
#include "Network/MultipartBody.h"
#include "Network/URI.h"
#include "platform/FileSystem.h"
#include "platform/FolderTrust.h"
#include "streams/FileStreams.h"
#include "streams/ReplacingFileOutputStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <vector>

CustomDataHandler::CustomDataHandler(AddonBase& addon, const std::string& addonId)
    : m_addon(addon), m_addonId(CUtils::StringUTF8ToWstring(addonId))
{
    // Checked first: a refused handler must leave no route behind.
    if (!CUtils::IsValidFilename(m_addonId))
        throw KXError("Addon identificator must be nonempty valid directory name");
    HandlerCalls::RegisterWhenWhole(m_addon, *this, L"project_data");
    HandlerCalls::RegisterWhenWhole(m_addon, *this, L"addon_data");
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
    const bool post = request.GetMethod() == "POST";
    const std::wstring& storage = request.GetURI().GetLocalPart();
    // This class's own store writes a large body (which the server kept in a temporary file)
    // into its place from that file: taken into memory, it would stay with the worker's
    // allocator after the answer. A subclass's HandleAddonData is handed the body as bytes.
    if (post && storage == L"addon_data" && typeid(*this) == typeid(CustomDataHandler) &&
        !request.GetBodyFile().empty())
    {
        StoreAddonData(request, type, module, nullptr);
        return;
    }
    const std::string* data = post ? &request.GetBody() : nullptr;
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
    if (data == nullptr)
    {
        StoreAddonData(request, type, module, nullptr, true);
        return;
    }
    StoreAddonData(request, type, module, data);
}

void CustomDataHandler::StoreAddonData(HTTPRequest& request, const std::wstring& type, const std::wstring& module,
                                       const std::string* data, bool read)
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
    // What a page stores is the user's: kept only in the add-on's folder in the user's data
    // folder while every folder on the way is the user's alone (judged from "/" down, made
    // with the user's mode when missing), and opened from the folder judged.
    std::string why = Config::WhyNotUserDataDir();
    FolderTrust::Folder folder;
    if (why.empty())
    {
        const std::string data = CUtils::ToNativePath(Config::GetUserDataDir());
        const std::string own = data + CUtils::WstringToStringUTF8(m_addonId);
        folder = read ? FolderTrust::Open(own, FolderTrust::End::Own)
                      : FolderTrust::OpenOrMake(own, FolderTrust::Making{data.substr(0, data.size() - 1), 0});
        // Nothing stored yet: no data, which a page reads as such.
        if (read && folder.Error() == ENOENT && FolderTrust::Open(data, FolderTrust::End::Own).IsOpen())
        {
            request.RespondHttp(std::string(), 200, "application/octet-stream", "");
            return;
        }
        why = folder.WhyNot();
    }
    const std::string name = CUtils::WstringToStringUTF8(module);
    FileSystem::FilePlace place;
    int error = why.empty() ? place.Open(folder.Descriptor(), name) : 0;
    if (error == FileSystem::ForeignLinkError)
        why = "it is reached through a link of user " + std::to_string(place.LinkOwner());
    else if (error != 0)
        why = std::strerror(error);
    if (!why.empty())
    {
        ReportRefusal(path, why);
        request.Respond(500, read ? "Desired file is not accessible" : "Failed to write desired file data");
        return;
    }
    if (read)
    {
        // The file at its place in the folder held, whatever the folder's path names now.
        RespondWithFile(request, "/proc/self/fd/" + std::to_string(place.Folder()) + "/" + place.Name(), path);
        return;
    }
    // A new or replaced file is the user's alone (0600, whatever the file it replaces let
    // others do); the write goes through a temporary file and a rename: a failed one keeps
    // the old data.
    if (data != nullptr ? FileSystem::ReplaceFile(place, *data, FileSystem::NewFile::UsersData) == 0
                        : WriteBodyFile(request, place, path))
        request.Respond(200, "");
    else
        request.Respond(500, "Failed to write desired file data");
}

void CustomDataHandler::ReportRefusal(const std::wstring& path, const std::string& why)
{
    // Once per file and reason: a page that asks again and again fills no log.
    std::lock_guard<std::mutex> lock(m_reportedMutex);
    if (m_reported.insert(CUtils::WstringToStringUTF8(path) + "\n" + why).second)
        KX_LOG_ERROR("{0} is neither read nor written: {1}", path, why);
}

bool CustomDataHandler::WriteBodyFile(HTTPRequest& request, const FileSystem::FilePlace& place,
                                      const std::wstring& path)
{
    try
    {
        ReplacingFileOutputStream file;
        if (const int error = file.Open(place, FileSystem::NewFile::UsersData, CUtils::WstringToStringUTF8(path)))
            throw KXException(error, "Failed to open the file");
        file.CopyFrom(request.GetBodyFile(), request.GetBodySize());
        file.Commit();
        return true;
    }
    catch (const KXException& e)
    {
        KX_LOG_ERROR("Storing {0} failed: {1}", path, e.ToString(0, false));
        return false;
    }
}

namespace
{
// The next piece of a stored file, at most what is left of the size it had when it was
// opened: the answer is the file as it was then, and what it gains meanwhile is not sent.
// Ending before that size is a failed read (another program shortened the file), never the
// answer's end; so is a file another program wrote in place meanwhile (its pieces would make
// a whole that never existed), looked at after each piece and once more at the end.
size_t ReadPiece(SharedFileInputStream& file, std::vector<char>& piece, int64_t left)
{
    size_t got = 0;
    if (left > 0)
    {
        const size_t wanted = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
        const int64_t read = file.Read(piece.data(), wanted);
        if (read <= 0)
            throw KXIOException(0, "The file ended short of the size it had when it was opened");
        got = static_cast<size_t>(read);
    }
    if (file.ChangedSinceOpened())
        throw KXIOException(0, "The file was changed while it was read");
    return got;
}
} // namespace

void CustomDataHandler::RespondWithFileContent(HTTPRequest& request, const std::wstring& path)
{
    RespondWithFile(request, CUtils::ToNativePath(CUtils::ToSystemPath(path)), path);
}

void CustomDataHandler::RespondWithFile(HTTPRequest& request, const std::string& opened, const std::wstring& path)
{
    // Only a regular file is served, judged on what was opened, and the open never waits: a
    // FIFO another program made in the folder would hold the worker in its open for good,
    // and a link to a device would stream without end.
    SharedFileInputStream file;
    try
    {
        file.Open(CUtils::StringUTF8ToWstring(opened), false);
    }
    catch (const KXException& e)
    {
        // Missing is what the open found: nothing at the name (or a link to nothing). Anything
        // there that is no regular file (a socket as a FIFO or a device) is not accessible.
        const bool nothingThere = e.GetErrorCode() == ENOENT || e.GetErrorCode() == ENOTDIR;
        if (nothingThere && !CUtils::FileExists(CUtils::StringUTF8ToWstring(opened)))
        {
            request.RespondHttp(std::string(), 200, "application/octet-stream", "");
            return;
        }
        KX_LOG_ERROR("{0} is not served: {1}", path, std::string(e.what()));
        request.Respond(500, "Desired file is not accessible");
        return;
    }
    int64_t left = file.Available();
    std::vector<char> piece(FileChunkSize);
    size_t read = 0;
    // The first piece is read before the answer starts: a file that cannot be read at all
    // is answered with its error.
    try
    {
        read = ReadPiece(file, piece, left);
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
        out->Write(piece.data(), read);
        left -= static_cast<int64_t>(read);
        try
        {
            read = ReadPiece(file, piece, left);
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
