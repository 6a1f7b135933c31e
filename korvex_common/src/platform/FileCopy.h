#pragma once
// Copies of regular files over targets, also over a target with other names, and moves
// across file systems.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

namespace FileSystem
{
// Told after each block a copy wrote, with its size; it may throw to end the copy, which
// then leaves nothing behind.
using BlockWritten = std::function<void(int64_t bytes)>;

// Copies the bytes of a regular file into a temporary file beside the target, which then
// takes the target's place: a replaced target keeps its permission bits, owner, group, ACL
// and extended attributes, a new one gets the source's permission bits; with failIfExists an
// existing target is kept (EEXIST). A target with other names (hard links) is written into
// instead, as cp does, so that every name has the new bytes: once they are all in the
// temporary file; a stop, a failed read or a lack of room on the disk or in the size this
// process may write leaves it byte for byte as it was (size included). While its own bytes are
// overwritten the whole copy stays beside it (".NAME.kx-copy~XXXXXX"), so a copy killed then,
// or failing half-way over them, leaves that copy, which the next copy into the file removes
// once the file is whole.
// Where the room for writing over such a target cannot be known to be there, the copy is
// refused (NoRoomKnownError) before the target changes: a file system that copies on write
// and cannot give the target the staged copy's blocks in one step (a clone, as btrfs and XFS
// do), and one that passes the work on (FUSE, network and overlay file systems) where the
// file system underneath takes no room for the target when asked (fallocate on the target).
// ext2/3/4, XFS, tmpfs, FAT and exFAT write in place: room is taken first (fallocate, or on
// ext2 by rewriting the target's old bytes with themselves, which fills its holes).
int CopyFile(const std::string& from, const std::string& to, bool failIfExists,
             const BlockWritten& written = BlockWritten());
// The refusal of a copy into a file with other names where the room cannot be known.
constexpr int NoRoomKnownError = EOPNOTSUPP;
// Copies a regular file (opened without following a link or blocking; anything else is
// OpenRegularFile's error) into a new file that only its owner may read, write and run (O_EXCL, mode 0700).
int CopyToNewPrivateProgram(const std::string& from, const std::string& to);

// Moves a file over the target without ever losing it: a rename where the two share a
// file system, else a copy through a temporary file beside the target that then takes its
// place, and the source removed. On failure the target is as it was.
int MoveReplacing(const std::string& from, const std::string& to);
} // namespace FileSystem
