#pragma once
// What the sources of the plug-in manager share: waits in slices, paths, JSON text, plug-in
// names. Private to those sources.

#include <json/value.h>

#include <functional>
#include <string>

class NamedMutex;

namespace PluginManagerDetail
{
// How often a starting launcher is looked at.
constexpr int LauncherStartPollMs = 10;
// The update lock is waited for in slices of this length.
constexpr int UpdateLockSliceMs = 100;

// Waits at most timeoutMs for a named lock, in slices; true when taken.
bool LockInSlices(NamedMutex& mutex, int timeoutMs, const std::function<bool()>& stopped);
std::string NativePath(const std::wstring& path);
bool ParseJson(const std::string& text, Json::Value& value);
std::string CompactJson(const Json::Value& value);
bool EndsWith(const std::wstring& text, const std::wstring& suffix);
// Throws std::invalid_argument for a name that would lead elsewhere as a library name or path.
void CheckPluginName(const std::wstring& name);
// The file name of a plug-in's library.
std::wstring LibraryName(const std::wstring& name);
// Whether the two folders are one, each told only once it passed the rule for reading
// (FolderTrust::OpenForReading), through the folder held: nothing is asked of a place before it
// is judged, so another user's mount at either (a stopped one too) holds nobody up. A folder
// that does not pass is no other.
bool IsSameJudgedFolder(const std::wstring& one, const std::wstring& other);
} // namespace PluginManagerDetail
