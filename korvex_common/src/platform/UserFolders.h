#pragma once
// The user's data folder: where the user's own keys live. It may be set (the host, tests);
// an empty path restores the default. Paths are UTF-8; nothing here checks or makes them.
// Beside it, the test of the user's private group, which tells whether a folder open to its
// group is still the user's alone, and of a folder that is the user's alone.

#include <string>
#include <vector>

namespace UserFolders
{
// The set folder, else DefaultData().
std::string Data();
void SetData(const std::string& path);
// What Data() is while none is set: HomeData(), unless a test program moved it
// (DefaultFolders::Move; empty gives HomeData() back).
std::string DefaultData();
void SetDefaultData(const std::string& path);
// "<home>/.local/share/Korvex", the home from the password database, whatever is set: what
// every process of the user names alike, whatever its environment; empty when the user has
// no home.
std::string HomeData();
// Whether the group is the private group of the user this process runs as: a group of one,
// named as the user, that is the user's own primary group, lists no other member and is no
// other user's primary group. Such a group's write permission lets nobody else write (a
// umask of 002 gives it to every folder). The answers are kept while the password and group
// files stand unchanged (every walk asks; the accounts are read once).
bool IsPrivateGroup(unsigned groupId);
// The same for another user: whether the group is that user's private group, whose write
// permission lets nobody but that user write (a file of the owner's private group is the
// owner's alone).
bool IsPrivateGroupOf(unsigned groupId, unsigned userId);
// Whether the user is a member of the group: it is the user's primary group, or the account
// databases list the user in it (the system's list of the user's groups). Kept as above.
bool IsMemberOf(unsigned userId, unsigned groupId);
// For a user without a home to write in: the user's runtime folder "/run/user/<uid>" while it
// is the user's own (FolderTrust), which the system empties when the user's last session
// ends; empty otherwise.
std::string RuntimeFolder();
// The user's own folder in the machine's temporary folder, "/tmp/korvex-<uid>", or, where
// something else stands at that name (another user's folder, link or mount made first, a name
// the user may not look at, a file), the first of
// "/tmp/korvex-<uid>.1" to ".16" that is the user's; made (0700) when missing and make is
// set. In /tmp (sticky) nobody takes away a folder the user made, so every process of the
// user settles on the same one. It does not outlive the machine's start. Empty when none
// serves, with why the first name does not in whyNotFirst.
std::string TemporaryFolder(bool make, std::string& whyNotFirst);
// Every one of those names that is a folder of the user's now, in their order (a name
// another user held while the user settled on a later one may be the user's by now).
std::vector<std::string> TemporaryFolders();

// Why the entry at path (a link as itself) is no folder of the user's own that nobody else
// may write: it must be a real folder of the user this process runs as, with no write
// permission for others, nor for its group unless that is the user's private group, and not
// on a file system another user mounted (looked at as FolderTrust looks at a step; the
// folders on the way are not judged). Empty when it is one.
std::string WhyNotOwnFolder(const std::string& path);
} // namespace UserFolders
