#pragma once
// The page's local files: folder listings and whole-file reads, run on the file thread and
// answered to the frame that asked, and the assets folder under the program-data folder.
// Every listed or described file gets a number under which the "filedata" address serves
// it to its page until the browser's next main-frame load starts.

#include "PageAnswer.h"
#include "platform/CefBrowser.h"
#include "platform/CefTask.h"
#include "platform/CefValues.h"

#include <cstdint>
#include <string>

class BrowserHandler;

// Lists the folder (EnumerateDirectory; named in the system's own bytes, as a listing's
// `dirAsync` names it), then ends the listing with "js_callback" and an empty dictionary.
class EnumerateDirTask : public CefTask
{
public:
    EnumerateDirTask(CefRefPtr<BrowserHandler> handler, CefRefPtr<CefFrame> frame, std::string folder,
                     bool recursive, int callbackId);
    void Execute() override;

    // Folder paths shorter than this (such as "/" or "C:\") are not listed: the listing
    // ends at once.
    static constexpr size_t MinFolderPathLength = 4;

private:
    CefRefPtr<BrowserHandler> m_handler;
    CefRefPtr<CefFrame> m_frame;
    std::string m_folder;
    bool m_recursive;
    int m_callbackId;
};

// Reads the whole file and answers {"error": bool[, "data": bytes]}: error when the file
// cannot be read, data when it holds at least one byte.
class ReadFileDataTask : public CefTask
{
public:
    ReadFileDataTask(CefRefPtr<CefFrame> frame, std::wstring path, int callbackId);
    void Execute() override;

private:
    CefRefPtr<CefFrame> m_frame;
    std::wstring m_path;
    int m_callbackId;
};

namespace BrowserFiles
{
// A file's size as the page gets it: an integer up to the largest 32-bit value, a double above.
CefRefPtr<CefValue> SizeValue(int64_t size);
// Whether a name from the page names one file of the assets folder: no separators, never
// "." or "..", no control characters.
bool IsAssetName(const std::wstring& name);
// The highest character of an asset's text: each character is one byte, so that a byte
// string (as atob gives it) is written as it is.
constexpr uint32_t MaxAssetCharacter = 0xFF;
// The bytes of an asset's text, one a UTF-16 unit; false when a unit is above
// MaxAssetCharacter (the text is no byte string: its low bytes would be another text).
bool AssetBytes(const std::wstring& text, std::string& bytes);
// The assets folder, with a separator at its end.
std::wstring GetAssetsFolder();
// Where a path in the assets folder leads once its links are resolved (the path itself for
// a file, or a name where nothing is yet): what the page writes or reads there stays inside
// the folder. 0 and the path; EACCES when a link leads out of the folder; or the error of
// resolving it.
int ResolveInsideAssets(const std::string& path, std::string& resolved);
// The answer of "asset": with a name, the file written first when content is given, then
// described (and numbered); without, the assets folder described (with its `dirAsync`); a
// name that would leave the folder, or a failed write, gives the failure text.
PageAnswer::Reply Asset(BrowserHandler& handler, CefRefPtr<CefFrame> frame, CefRefPtr<CefListValue> arguments);
} // namespace BrowserFiles
