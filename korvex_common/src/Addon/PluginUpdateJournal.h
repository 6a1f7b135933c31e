#pragma once
// The journal of a plug-in update and its recovery. Before the first rename that puts a
// staged package in place, what the renames are to do is written down in the staging folder
// (".journal"); each file replaced or removed is kept there until the last rename has
// succeeded. A failure puts everything back at once; a process killed on the way leaves the
// journal, and the next start, or the next install into the folder, puts everything back
// (PluginPackage::RecoverLeftovers), also what an update of an earlier release (no journal)
// moved out, where the folder tells which file is which. Staging folders and pending updates
// a live process holds, another user made, or an earlier release may be at work on are left
// alone.

#include <string>
#include <vector>

namespace FileSystem
{
class LiveMark;
}

namespace PluginPackageDetail
{
// Moves the staged files, the staged file list and its digests (and the record of the
// plug-in's files, withRecord) into the folder as one change, with the files that leave; 0 or
// the error, with the place that failed (everything is then put back). The journal counts the
// moves as earlier releases plan them, so that they can put back what it did; the record's
// move is written down apart.
int PutStagedInPlace(const std::wstring& staging, const std::wstring& folder, const std::wstring& plugin,
                     const std::vector<std::wstring>& names, const std::vector<std::wstring>& removed,
                     bool withRecord, std::wstring& failed);
// Holds a pending update's live mark and puts back what a completion of it that did not end
// moved; false (error says why) while another process holds it, or when that cannot all go back.
bool TakePending(const std::wstring& folder, const std::wstring& plugin, FileSystem::LiveMark& mark,
                 std::string& error);
// A pending update that a live process does not hold goes; true when it is gone.
bool RemovePending(const std::wstring& folder, const std::wstring& plugin, std::string& error);
} // namespace PluginPackageDetail
