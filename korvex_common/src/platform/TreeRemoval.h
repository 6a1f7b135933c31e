#pragma once
// Removal of a whole folder tree that never follows a link nor leaves its file system.

#include <string>

namespace FileSystem
{
// Removes a file, a link or a whole folder tree, never following a link and never leaving
// the path's file system: each entry is removed by its name in a folder already open, and a
// folder is entered only through a descriptor opened without following a link, so a folder
// swapped for a link during the walk goes as the link, and what it leads to stays. A tree
// deeper than the walk holds folders open (256) keeps what lies below that (ELOOP).
int RemoveTree(const std::string& path);
} // namespace FileSystem
