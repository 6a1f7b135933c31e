#pragma once
// What the product takes from the folder its library was loaded from: the programs it runs
// there (the browser bridge, the plug-in probe and launcher, the updater), the signer it hands
// to Java or unpacks, the settings an installation lays beside the library, the texts'
// database, and what the bridge it starts loads from the same folder (the browser's library,
// the tool pages). Whoever may write that folder chooses what runs as the user, so the folder
// counts only when it passes FolderTrust's rule for reading (every step root's or the user's,
// nobody else may write it: the rule the plug-ins beside the library pass), and each item only
// as a file the product takes (FolderTrust::OpenFile: root's or the user's, nobody else may
// write it). A refusal is said once in the log, with the place and why; the caller then does
// what it does when the item is missing. Paths are UTF-8, as walked (links resolved).

#include <string>

namespace ModuleFiles
{
// The item of that name in the library's folder when the folder and the item pass; empty
// when either is refused (said once) or the item is missing; error, when given, gets why
// (FolderTrust::RefusedError for a refusal, ENOENT for a missing item, the system's error).
std::string Item(const std::string& name, int* error = nullptr);
// The same of a path in the library's folder (or any file the product takes as the
// library's: the folder it lies in judged as the library's folder is).
std::string Judged(const std::string& path, int* error = nullptr);
} // namespace ModuleFiles
