#pragma once
// What an update of a plug-in removes, and what stays. A file of the plug-in's list that the
// new package no longer holds leaves only while it is as its package installed it (the
// digests beside the list, ".Plugin_NAME.sums", as sha256sum writes them) and no other
// plug-in shares the folder. What stays of the plug-in's own files is named, with why it
// stayed and the digest it was installed with, in the record ".Plugin_NAME.stayed" (JSON,
// put in place with the list, naming the listed files too), and each later package judges it
// again. A later package that
// brings such a file again first keeps what is there, unless it is still as installed, in
// the hidden folder ".Plugin_NAME.kept" (PluginPackage::SettleRemovals, PutInPlaceKeeping).

#include "Addon/PluginPackage.h"

#include <map>
#include <string>

namespace PluginPackageDetail
{
// The digests beside a file list, by name; those that cannot be read are none.
std::map<std::wstring, std::string> ReadSums(const std::wstring& path, size_t maxNames);
// The record of the files that stayed; false when one is there that does not read as one.
bool ReadStayed(const std::wstring& path, size_t maxNames, PluginPackage::StayedFiles& stayed);
// Writes the record beside the staged files; 0 or the error.
int StageStayed(const std::wstring& staging, const PluginPackage::StayedFiles& stayed);
// Keeps what the plug-in's file holds in the hidden folder beside the list; 0 or the error.
int KeepFile(const std::wstring& folder, const std::wstring& plugin, const std::wstring& name, std::wstring& keptAs);
} // namespace PluginPackageDetail
