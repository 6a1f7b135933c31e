#include "DragStart.h"

#include "BrowserFiles.h"
#include "platform/NativeWindow.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "Network/HTTPConnector.h"

namespace
{
void LogDragError(const std::string& text)
{
    CKXLogger::Log(true, TMessage(__FILE__), __LINE__, TMessage("DoDragStart"), TFormatPackage(text));
}

// The base name of a name from the page: no folders, never "." or "..", no control
// characters.
std::wstring SafeAssetName(const std::wstring& name)
{
    const size_t separator = name.find_last_of(L"/\\");
    const std::wstring base = separator == std::wstring::npos ? name : name.substr(separator + 1);
    return BrowserFiles::IsAssetName(base) ? base : std::wstring();
}
} // namespace

std::wstring PrepareDragFile(const std::wstring& item)
{
    if (CUtils::FileExists(item))
        return item;
    if (item.find(L"://") != std::wstring::npos)
    {
        try
        {
            return HTTPConnector::DownloadUrl(item, BrowserFiles::GetAssetsFolder(), nullptr);
        }
        catch (const KXThrowable& e)
        {
            LogDragError("Failed to download URL: " + CUtils::WstringToStringUTF8(e.ToWstring(0, false)));
            return std::wstring();
        }
    }
    const size_t first = item.find(L':');
    const size_t second = first == std::wstring::npos ? std::wstring::npos : item.find(L':', first + 1);
    if (second == std::wstring::npos)
    {
        LogDragError("Invalid drag url data");
        return std::wstring();
    }
    const std::wstring name = SafeAssetName(item.substr(first + 1, second - first - 1));
    const std::wstring path = BrowserFiles::GetAssetsFolder() + name;
    if (name.empty())
    {
        LogDragError("Invalid drag url data");
        return std::wstring();
    }
    if (!CUtils::CreateDirectories(path, true))
    {
        LogDragError("Failed to create assets directory " + CUtils::WstringToStringUTF8(path));
        return std::wstring();
    }
    // The file goes where the name's links lead, but never out of the assets folder: a link
    // that leads out is neither written through nor dragged.
    std::string target;
    if (BrowserFiles::ResolveInsideAssets(CUtils::ToNativePath(path), target) != 0)
    {
        LogDragError("Failed to write assets file " + CUtils::WstringToStringUTF8(path));
        return std::wstring();
    }
    // Each UTF-16 unit of the content carries one byte.
    std::string bytes;
    bytes.reserve(item.size() - second - 1);
    for (size_t i = second + 1; i < item.size(); ++i)
        bytes += static_cast<char>(item[i] & 0xFF);
    const std::wstring written = CUtils::StringUTF8ToWstring(target);
    if (!CUtils::WriteBytesToFile(written, bytes, false) && !CUtils::FileExists(written))
    {
        LogDragError("Failed to write assets file " + CUtils::WstringToStringUTF8(path));
        return std::wstring();
    }
    return path;
}

void DoDragStart(CefRefPtr<CefBrowser> browser, const std::wstring& item)
{
    const std::wstring path = PrepareDragFile(item);
    if (path.empty() || !browser)
        return;
    NativeWindow::StartFileDrag(browser->GetHost()->GetWindowHandle(), CUtils::WstringToStringUTF8(path));
}
