#pragma once
// What the product takes from the folder its library was loaded from: the programs it runs
// there (the browser bridge, the plug-in probe and launcher, the updater), the plug-ins it
// loads from there, the signer it hands to Java or unpacks, the settings an installation lays
// beside the library, the texts' database, the update stored there, and what the bridge it
// starts loads from the same folder (the browser's library, the tool pages).
// Whoever may change the library the host has loaded chooses what runs as the user already:
// refusing what lies beside it for the same writers protects nothing. So an item there counts
// as long as it is no more exposed than the library itself (FolderTrust::ExposureOf): nobody
// may change it, nor anything on its way (a folder, a link leading elsewhere), who may not
// change the library. Another user's file in a folder only root may write, a file others may
// write beside a library they may not, or a link leading to another user's place, are refused;
// an installation in a folder a group may write (root:staff 2775, a lab's folder) or a build
// tree shared through an access list is served. A path named elsewhere (a folder the host
// sets) is judged as a place of its own: FolderTrust's rule for reading, the item as a file.
// A refusal is said once where the user sees it (PlatformReports::Refuse: the log, the
// console, the user's own log), with the item, its place and the rule; the caller then does
// what it does when the item is missing. Paths are UTF-8, as walked (links resolved).

#include <string>

namespace ModuleFiles
{
// The item of that name in the library's folder when it passes; empty when it is refused
// (said once) or missing; error, when given, gets why (FolderTrust::RefusedError for a
// refusal, ENOENT for a missing item, the system's error).
std::string Item(const std::string& name, int* error = nullptr);
// The same of a file at a path in the library's folder or below it, or, judged as a place of
// its own, anywhere else.
std::string Judged(const std::string& path, int* error = nullptr);
// The same of a folder in the library's folder or below it (the stored update's, the
// library's folder itself, whose plug-ins are loaded), or anywhere else.
std::string JudgedFolder(const std::string& path, int* error = nullptr);
// Why the path (a file or folder in the library's folder or below it) is more exposed than the
// library; empty when it is not. Missing: the system's error text. For tests and notes.
std::string WhyNot(const std::string& path);
} // namespace ModuleFiles
