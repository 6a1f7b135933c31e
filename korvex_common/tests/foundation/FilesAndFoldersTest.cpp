#include "CUtils.h"
#include "ConfigTestHelpers.h"
#include "DirEntry.h"
#include "Exceptions.h"
#include "KorvexBuiltPaths.h"
#include "LoggerTestAccess.h"
#include "crypto/KXCrypt.h"
#include "platform/FileSystem.h"
#include "platform/UserInterface.h"
#include "streams/ReplacingFileOutputStream.h"
#include "zip/ZipFile.h"

#include "BackgroundProcess.h"
#include "TestAccounts.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <grp.h>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace
{
using KorvexTest::W;
using KorvexTest::N;
namespace fs = std::filesystem;
using KorvexTest::ReadFileBytes;
using KorvexTest::WriteFileBytes;

mode_t ModeOf(const std::string& path)
{
    struct stat st
    {
    };
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

std::string Identity(const std::string& path)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Whether the file appears (another process makes it) within a minute.
bool AppearsWithinAMinute(const std::string& file)
{
    for (int i = 0; i < 6000 && !fs::exists(file); ++i)
        ::usleep(10000);
    return fs::exists(file);
}

// Writes the file whole under another name first: a process that sees it appear
// (AppearsWithinAMinute) reads all of it, never the empty file of a write under way.
void Announce(const std::string& file, const std::string& text)
{
    WriteFileBytes(file + ".part", text);
    fs::rename(file + ".part", file);
}

// Every entry under a folder (links as links), with its content or link target, in order:
// what a test compares before and after an operation that must change nothing.
std::string TreeOf(const std::string& folder)
{
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    {
        const fs::path& path = it->path();
        std::string line = path.lexically_relative(folder).string();
        if (fs::is_symlink(fs::symlink_status(path)))
            line += " -> " + fs::read_symlink(path).string();
        else if (fs::is_directory(path))
            line += "/";
        else
            line += " = " + ReadFileBytes(path.string()) + " " + Identity(path.string());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string tree;
    for (const auto& line : lines)
        tree += line + "\n";
    return tree;
}

// Makes the calling process root of a mount namespace of its own (through a user namespace
// where it is no root), whose mounts the rest of the machine never sees.
std::string EnterPrivateMounts()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0)
    {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no mount namespace: ") + std::strerror(errno);
        WriteFileBytes("/proc/self/setgroups", "deny");
        WriteFileBytes("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        WriteFileBytes("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts stay shared: ") + std::strerror(errno);
    return std::string();
}

// Runs body in a child process that has a new, empty tmpfs mounted at folder; with
// asRoot the child's root is that tmpfs, so even a removal of "/" could reach nothing
// but the tmpfs. The mounts end with the child.
KorvexTest::ChildResult RunOnPrivateTmpfs(const std::string& folder, bool asRoot,
                                          const std::function<std::string()>& body)
{
    return KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            const std::string failed = EnterPrivateMounts();
            if (!failed.empty())
                return "sandbox: " + failed;
            if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m") != 0)
                return std::string("sandbox: no tmpfs: ") + std::strerror(errno);
            if (asRoot && (::chroot(folder.c_str()) != 0 || ::chdir("/") != 0))
                return std::string("sandbox: no new root: ") + std::strerror(errno);
            return body();
        });
}

// Replaces the file with bytes as a writer that read it first does: the replacement holds
// only while the file is still the version read, waiting up to waitMs for the writers' turn.
int ReplaceAsRead(const std::string& target, const std::string& bytes, int waitMs)
{
    FileSystem::FileVersion read;
    EXPECT_EQ(0, FileSystem::GetVersion(target, read));
    FileSystem::FileReplacement file;
    EXPECT_EQ(0, file.Open(target, FileSystem::NewFile::Document));
    EXPECT_EQ(0, file.Write(bytes.data(), bytes.size()));
    file.RequireVersion(read, waitMs);
    return file.Commit();
}

// Each test works in its own folder and its own machine-wide root.
class FilesAndFolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UserInterface::Reset();
        CUtils::SetSystemProgramDataPath(W(m_root.Path()));
    }
    void TearDown() override
    {
        CUtils::SetSystemProgramDataPath(L"");
        UserInterface::Reset();
    }

    std::string Path(const std::string& name) const { return m_dir.File(name); }
    std::wstring WPath(const std::string& name) const { return W(m_dir.File(name)); }
    std::string SharedTempFolder() const { return m_root.Path() + "/Korvex/Temp"; }
    std::string TempFolder() const { return SharedTempFolder() + "/" + std::to_string(::geteuid()); }

    static std::vector<UserInterface::Request> Boxes() { return UserInterface::GetShownRequests(); }

    KorvexTest::TempDir m_dir;
    KorvexTest::TempDir m_root;
};

// ---- Creating and removing folders -----------------------------------------------------

TEST_F(FilesAndFolders, CreateDirectoriesWithFileNameCreatesOnlyTheFolders)
{
    EXPECT_TRUE(CUtils::CreateDirectories(WPath("a/b/f.txt"), true));
    EXPECT_TRUE(fs::is_directory(Path("a")));
    EXPECT_TRUE(fs::is_directory(Path("a/b")));
    EXPECT_FALSE(fs::exists(Path("a/b/f.txt")));

    // Everything exists already: true, nothing new.
    EXPECT_TRUE(CUtils::CreateDirectories(WPath("a/b"), false));
    EXPECT_TRUE(CUtils::CreateDirectories(WPath("a/b/"), false));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(Path("a")), fs::directory_iterator()));

    EXPECT_TRUE(CUtils::CreateDirectories(WPath("c/d/e"), false));
    EXPECT_TRUE(fs::is_directory(Path("c/d/e")));
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(FilesAndFolders, CreateDirectoriesReportsAnEmptyPathAndABlockedPath)
{
    EXPECT_FALSE(CUtils::CreateDirectories(L"", false));
    EXPECT_TRUE(Boxes().empty());

    // A file stands where a folder must go: the folders before it stay, a warning is shown.
    WriteFileBytes(Path("blocker"), "x");
    EXPECT_FALSE(CUtils::CreateDirectories(WPath("blocker/sub"), false));
    EXPECT_FALSE(CUtils::CreateDirectories(WPath("blocker/sub/f.txt"), true));
    const auto boxes = Boxes();
    ASSERT_EQ(2u, boxes.size());
    EXPECT_EQ(L"Error while creating directory", boxes[0].text);
    EXPECT_EQ(0u, boxes[0].title.rfind(L"Directory creation problem: ", 0));
    EXPECT_GT(boxes[0].title.size(), std::wstring(L"Directory creation problem: ").size());
    EXPECT_EQ(UserInterface::Icon::Warning, boxes[0].icon);
    EXPECT_EQ("x", ReadFileBytes(Path("blocker")));
}

TEST_F(FilesAndFolders, CreateDirectoriesSucceedsForFoldersThatExist)
{
    // Folders that someone else made are simply used.
    fs::create_directories(Path("x/y"));
    EXPECT_TRUE(CUtils::CreateDirectories(WPath("x/y/z"), false));
    EXPECT_TRUE(fs::is_directory(Path("x/y/z")));
}

TEST_F(FilesAndFolders, RemoveDirectoryKeepsTheFolderOrRemovesItAsAsked)
{
    fs::create_directories(Path("t/sub/deeper"));
    WriteFileBytes(Path("t/f1"), "1");
    WriteFileBytes(Path("t/sub/f2"), "2");
    WriteFileBytes(Path("t/sub/deeper/f3"), "3");

    EXPECT_TRUE(CUtils::RemoveDirectoryKX(WPath("t"), true, true, true));
    EXPECT_TRUE(fs::is_directory(Path("t")));
    EXPECT_TRUE(fs::is_empty(Path("t")));

    // Without contents the folder goes only when it is empty.
    fs::create_directories(Path("full"));
    WriteFileBytes(Path("full/f"), "x");
    EXPECT_TRUE(CUtils::RemoveDirectoryKX(WPath("full"), false, false, false));
    EXPECT_TRUE(fs::exists(Path("full/f")));
    EXPECT_TRUE(CUtils::RemoveDirectoryKX(WPath("t"), false, false, false));
    EXPECT_FALSE(fs::exists(Path("t")));

    // Contents without recursion: files go, subfolders stay.
    fs::create_directories(Path("flat/sub"));
    WriteFileBytes(Path("flat/f"), "x");
    EXPECT_TRUE(CUtils::RemoveDirectoryKX(WPath("flat"), true, false, true));
    EXPECT_FALSE(fs::exists(Path("flat/f")));
    EXPECT_TRUE(fs::is_directory(Path("flat/sub")));
}

TEST_F(FilesAndFolders, RemoveDirectoryNeverFollowsSymbolicLinks)
{
    fs::create_directories(Path("outside/inner"));
    WriteFileBytes(Path("outside/keep.txt"), "keep");
    WriteFileBytes(Path("outside/inner/keep2.txt"), "keep");
    fs::create_directories(Path("tree/sub"));
    fs::create_directory_symlink(Path("outside"), Path("tree/sub/linkdir"));
    fs::create_symlink(Path("outside/keep.txt"), Path("tree/linkfile"));
    fs::create_directory_symlink(Path("outside"), Path("toplink"));

    EXPECT_TRUE(CUtils::RemoveDirectoryKX(WPath("tree"), true, true, false));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("tree"))));

    // A link given as the folder itself: its target's content is never touched.
    EXPECT_TRUE(CUtils::RemoveDirectoryKX(WPath("toplink"), true, true, true));
    EXPECT_TRUE(CUtils::RemoveDirectoryKX(WPath("toplink/"), true, true, true));
    EXPECT_TRUE(fs::is_symlink(Path("toplink")));
    EXPECT_TRUE(CUtils::RemoveDirectoryKX(WPath("toplink"), true, true, false));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("toplink"))));

    EXPECT_EQ("keep", ReadFileBytes(Path("outside/keep.txt")));
    EXPECT_EQ("keep", ReadFileBytes(Path("outside/inner/keep2.txt")));
}

// A tree is removed without ever passing through a link: a link in it, or given as the tree,
// goes as the link; a folder swapped for a link to another folder while the removal walks it
// (by another process of a user who may write in the tree) never leads it into that folder,
// whose files, named as the tree's, all stay. Deep trees, FIFOs and trailing separators are
// removed whole.
TEST_F(FilesAndFolders, ATreeIsRemovedWithoutEverPassingThroughALink)
{
    // Links, a FIFO, a deep chain of folders, the path with a trailing separator.
    fs::create_directories(Path("outside/inner"));
    WriteFileBytes(Path("outside/keep.txt"), "keep");
    std::string deep = Path("tree");
    for (int i = 0; i < 100; ++i)
        deep += "/d";
    fs::create_directories(deep);
    WriteFileBytes(deep + "/f", "f");
    fs::create_directory_symlink(Path("outside"), Path("tree/linkdir"));
    fs::create_symlink(Path("outside/keep.txt"), Path("tree/d/linkfile"));
    ASSERT_EQ(::mkfifo(Path("tree/d/fifo").c_str(), 0600), 0);
    EXPECT_EQ(FileSystem::RemoveTree(Path("tree") + "/"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("tree"))));
    fs::create_directory_symlink(Path("outside"), Path("toplink"));
    EXPECT_EQ(FileSystem::RemoveTree(Path("toplink")), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("toplink"))));
    EXPECT_EQ(ReadFileBytes(Path("outside/keep.txt")), "keep");
    EXPECT_TRUE(fs::is_directory(Path("outside/inner")));
    EXPECT_EQ(FileSystem::RemoveTree(Path("missing")), ENOENT);

    // A folder of the tree swapped for a link to a private folder, again and again, while the
    // removal runs.
    constexpr int Files = 400;
    constexpr int Rounds = 20;
    const std::string mine = Path("private");
    fs::create_directories(mine);
    for (int i = 0; i < Files; ++i)
        WriteFileBytes(mine + "/f" + std::to_string(i), "mine");
    for (int round = 0; round < Rounds; ++round)
    {
        const std::string tree = Path("swapped");
        fs::create_directories(tree + "/sub");
        for (int i = 0; i < Files; ++i)
            WriteFileBytes(tree + "/sub/f" + std::to_string(i), "tree");
        std::atomic<bool> stop{false};
        std::thread swapper(
            [&]
            {
                const std::string sub = tree + "/sub", away = tree + "/away";
                while (!stop)
                {
                    if (::rename(sub.c_str(), away.c_str()) == 0)
                    {
                        if (::symlink(mine.c_str(), sub.c_str()) == 0)
                            ::unlink(sub.c_str());
                        ::rename(away.c_str(), sub.c_str());
                    }
                    else if (errno == ENOENT && !fs::exists(tree))
                        break;
                }
            });
        FileSystem::RemoveTree(tree);
        stop = true;
        swapper.join();
        fs::remove_all(tree);
    }
    for (int i = 0; i < Files; ++i)
        ASSERT_EQ(ReadFileBytes(mine + "/f" + std::to_string(i)), "mine") << i;
}

// The guard judges the path the system resolves: the root and the folders directly under
// it are refused however they are spelled; deeper folders, and links in the last place
// (a removal removes the link itself), are not. Only the decision is judged here.
TEST_F(FilesAndFolders, RootGuardJudgesTheResolvedPath)
{
    fs::create_directories(Path("a/b"));
    fs::create_directory_symlink("/", Path("toroot"));
    fs::create_directory_symlink("/usr", Path("tousr"));
    fs::create_directory_symlink(Path("a"), Path("toa"));
    // More steps up than any working folder has: relative, it ends at the root.
    std::string climb = ".";
    for (int i = 0; i < 64; ++i)
        climb += "/..";
    struct Case
    {
        std::string path;
        bool followLastLink;
        bool refused;
    };
    const Case cases[] = {
        {"/", true, true},
        {"/../", false, true},
        {"//./", false, true},
        {"/./.", false, true},
        {"////", false, true},
        {"/..", false, true},
        {"", false, true},
        {"/usr", false, true},
        {"/usr/", false, true},
        {"//usr//", true, true},
        {"/usr/../tmp", false, true},
        {"/nonexistent/..", false, true},
        {climb, false, true},
        {climb + "/tmp", false, true},
        {Path("toroot"), true, true},
        {Path("toroot/"), true, true},
        {Path("toroot/."), false, true},
        {Path("toroot/usr"), false, true},
        {Path("tousr"), true, true},
        // Links given as the folder: the link itself is what a removal takes.
        {Path("toroot"), false, false},
        {Path("tousr"), false, false},
        {"/usr/lib", false, false},
        {m_dir.Path(), false, false},
        {Path("a/b"), true, false},
        {Path("a/b/.."), false, false},
        {Path("toa/b"), true, false},
        {Path("missing/deeper"), false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.refused, FileSystem::IsRootOrTopLevel(c.path, c.followLastLink))
            << "\"" << c.path << "\" follow " << c.followLastLink;
}

// The removal, the listings and a rename that would replace the root, each spelling of it,
// run where "/" is a tmpfs of the test's own: were the guard wrong, nothing but that tmpfs
// could go. Each refusal shows its "Alert" box and ends nothing.
TEST_F(FilesAndFolders, RootAndTopLevelFoldersAreNeverRemovedOrListed)
{
    const auto result = RunOnPrivateTmpfs(
        m_dir.Path(), true,
        []() -> std::string
        {
            // Log lines stay in memory: a log file would be a change of the tree.
            LoggerTestAccess::CaptureConsole();
            fs::create_directories("/top/sub/deeper");
            WriteFileBytes("/keep.txt", "keep");
            WriteFileBytes("/top/inner.txt", "inner");
            WriteFileBytes("/top/sub/deep.txt", "deep");
            const std::string before = TreeOf("/");
            std::string report;
            for (const std::wstring path : {L"/", L"/../", L"//./", L"/./.", L"////", L"/top", L"/top/", L"//top/.",
                                            L"/top/sub/..", L"/top/../top", L"", L"/a"})
            {
                UserInterface::Reset();
                const bool removed = CUtils::RemoveDirectoryKX(path, true, true, false);
                std::vector<std::wstring> folders{L"old"};
                CUtils::GetSubdirectoriesInDirectory(folders, path);
                std::vector<DirEntry> entries;
                CUtils::GetEntriesInDirectory(entries, path);
                const auto boxes = UserInterface::GetShownRequests();
                report += N(path) + ":" + (removed ? "removed" : "refused") + "," +
                          std::to_string(folders.size()) + "," + std::to_string(entries.size()) + "," +
                          std::to_string(boxes.size());
                for (const auto& box : boxes)
                    report += "," + N(box.title) + (box.icon == UserInterface::Icon::Warning ? "!" : "?");
                if (boxes.size() == 3)
                    report += (boxes[0].text == L"ERROR: RemoveDirectoryKX tried to delete the directory " + path +
                                                    L".\n Aborted." &&
                               boxes[1].text == L"ERROR: GetSubdirectoriesInDirectory tried to obtain the directory " +
                                                    path + L".\n Aborted." &&
                               boxes[2].text == boxes[1].text)
                                  ? ",texts"
                                  : ",other texts";
                report += "\n";
            }
            // A rename would have to remove the root, or a folder that holds the source.
            const bool ontoRoot = CUtils::RenameFileKX(L"/top/sub", L"/../", true);
            report += std::string("rename onto the root: ") + (ontoRoot ? "done" : "refused") + "\n";
            const bool ontoHolder = CUtils::RenameFileKX(L"/top/sub/deep.txt", L"/top", true);
            report += std::string("rename onto its holder: ") + (ontoHolder ? "done" : "refused") + "\n";
            report += std::string("unchanged: ") + (TreeOf("/") == before ? "yes" : "no") + "\n";
            // A folder two levels down is one like any other.
            const bool removed = CUtils::RemoveDirectoryKX(L"/top/sub", true, true, false);
            report += std::string("deeper: ") + (removed ? "1" : "0") + (fs::exists("/top/sub") ? " stays" : " gone") +
                      (fs::exists("/top/inner.txt") ? ", kept" : "");
            return report;
        });
    ASSERT_TRUE(result.exited) << result.signal;
    std::string expected;
    for (const char* path : {"/", "/../", "//./", "/./.", "////", "/top", "/top/", "//top/.", "/top/sub/..",
                             "/top/../top", "", "/a"})
        expected += std::string(path) + ":refused,1,0,3,Alert!,Alert!,Alert!,texts\n";
    expected += "rename onto the root: refused\nrename onto its holder: refused\nunchanged: yes\n"
                "deeper: 1 gone, kept";
    EXPECT_EQ(expected, result.text);
    EXPECT_TRUE(fs::exists("/"));
}

// ---- Listings ---------------------------------------------------------------------------

class Listings : public FilesAndFolders
{
protected:
    void SetUp() override
    {
        FilesAndFolders::SetUp();
        fs::create_directories(Path("d/sub"));
        fs::create_directories(Path("d/.hidden"));
        WriteFileBytes(Path("d/b.txt"), "bb");
        WriteFileBytes(Path("d/a.txt"), "a");
        WriteFileBytes(Path("d/.dotfile"), "dot");
        WriteFileBytes(Path("d/sub/inner.txt"), "i");
    }
};

TEST_F(Listings, FilesAreSortedTogetherWithWhatTheVectorHeld)
{
    std::vector<std::wstring> files{L"zzz", L"!first"};
    CUtils::GetFilesInDirectory(files, WPath("d"));
    const std::wstring d = WPath("d");
    EXPECT_EQ((std::vector<std::wstring>{L"!first", d + L"/a.txt", d + L"/b.txt", L"zzz"}), files);

    // The folder text is kept as given, trailing separator included.
    std::vector<std::wstring> withSeparator;
    CUtils::GetFilesInDirectory(withSeparator, d + L"/");
    EXPECT_EQ((std::vector<std::wstring>{d + L"//a.txt", d + L"//b.txt"}), withSeparator);

    std::vector<std::wstring> missing;
    CUtils::GetFilesInDirectory(missing, WPath("nope"));
    EXPECT_TRUE(missing.empty());
}

TEST_F(Listings, SubfoldersSkipDotFolders)
{
    std::vector<std::wstring> folders;
    CUtils::GetSubdirectoriesInDirectory(folders, WPath("d"));
    EXPECT_EQ(std::vector<std::wstring>{WPath("d") + L"/sub"}, folders);
}

TEST_F(Listings, EntriesListDotFilesButNotDotFolders)
{
    std::vector<DirEntry> entries;
    CUtils::GetEntriesInDirectory(entries, WPath("d"));
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ(L".dotfile", entries[0].name);
    EXPECT_NE(0u, entries[0].attributes & DirEntry::AttributeHidden);
    EXPECT_EQ(L"a.txt", entries[1].name);
    EXPECT_EQ(1, entries[1].size);
    EXPECT_EQ(0u, entries[1].attributes & DirEntry::AttributeDirectory);
    EXPECT_EQ(L"b.txt", entries[2].name);
    EXPECT_EQ(2, entries[2].size);
    EXPECT_EQ(L"sub", entries[3].name);
    EXPECT_NE(0u, entries[3].attributes & DirEntry::AttributeDirectory);

    // Milliseconds since 1601-01-01.
    struct stat st
    {
    };
    ASSERT_EQ(0, ::stat(Path("d/b.txt").c_str(), &st));
    const int64_t expected =
        (static_cast<int64_t>(st.st_mtim.tv_sec) + 11644473600LL) * 1000 + st.st_mtim.tv_nsec / 1000000;
    EXPECT_EQ(expected, entries[2].modified);
}

TEST_F(Listings, NamesThatAreNoUtf8AreShownReplacedAndKeptInTheirOwnBytes)
{
    const std::wstring replaced(1, L'\xfffd');
    fs::create_directories(Path("d/sub/\xfe"));
    WriteFileBytes(Path("d/sub/\xff.bin"), "ff");
    WriteFileBytes(Path("d/sub/\xfe/inner.txt"), "i");
    std::vector<DirEntry> entries;
    CUtils::GetEntriesInDirectory(entries, WPath("d/sub"));
    std::map<std::string, std::wstring> names; // real bytes: name shown
    for (const DirEntry& entry : entries)
        names[entry.nativeName] = entry.name;
    EXPECT_EQ((std::map<std::string, std::wstring>{
                  {"inner.txt", L"inner.txt"}, {"\xfe", replaced}, {"\xff.bin", replaced + L".bin"}}),
              names);

    // A folder named in its own bytes is listed; its path need not be UTF-8.
    std::vector<DirEntry> inner;
    CUtils::GetEntriesInNativeDirectory(inner, Path("d/sub/\xfe"));
    ASSERT_EQ(1u, inner.size());
    EXPECT_EQ("inner.txt", inner[0].nativeName);
    EXPECT_EQ(1, inner[0].size);

    // The root and the folders under it stay refused, with the same box.
    UserInterface::Reset();
    std::vector<DirEntry> refused;
    CUtils::GetEntriesInNativeDirectory(refused, "/tmp");
    EXPECT_TRUE(refused.empty());
    const auto boxes = UserInterface::GetShownRequests();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(L"ERROR: GetSubdirectoriesInDirectory tried to obtain the directory /tmp.\n Aborted.",
              boxes[0].text);
}

TEST_F(Listings, FilesContainingAText)
{
    WriteFileBytes(Path("d/c.txt"), "one\nneedle here\n");
    std::wstring text = L"xx needle";
    CUtils::WriteStringToFile(WPath("d/u16.txt"), text, std::locale(), true);
    std::vector<std::wstring> found;
    CUtils::GetFilesInDirContainingString(WPath("d"), L"needle", found);
    EXPECT_EQ((std::vector<std::wstring>{WPath("d") + L"/c.txt", WPath("d") + L"/u16.txt"}), found);
}

TEST_F(FilesAndFolders, FileInfoOfAFolderAFileAndAMissingPath)
{
    fs::create_directories(Path("folder"));
    DirEntry entry;
    EXPECT_EQ(0, CUtils::FileInfo(WPath("folder"), entry));
    EXPECT_EQ(DirEntry::AttributeDirectory, entry.attributes);

    WriteFileBytes(Path("file.bin"), "12345");
    EXPECT_EQ(0, CUtils::FileInfo(WPath("file.bin"), entry));
    EXPECT_EQ(0u, entry.attributes);
    EXPECT_EQ(5, entry.size);
    struct stat st
    {
    };
    ASSERT_EQ(0, ::stat(Path("file.bin").c_str(), &st));
    EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec), entry.modified);

    DirEntry untouched;
    untouched.size = 77;
    EXPECT_EQ(ENOENT, CUtils::FileInfo(WPath("missing"), untouched));
    EXPECT_EQ(77, untouched.size);

    EXPECT_TRUE(CUtils::FileExists(WPath("folder")));
    EXPECT_TRUE(CUtils::FileExists(WPath("file.bin")));
    EXPECT_FALSE(CUtils::FileExists(WPath("missing")));
    EXPECT_TRUE(CUtils::IsExistingDirectory(WPath("folder")));
    EXPECT_FALSE(CUtils::IsExistingDirectory(WPath("file.bin")));
}

// ---- Temporary folder and files ---------------------------------------------------------

TEST_F(FilesAndFolders, TempFolderIsAFolderOfTheProcessInTheUsersPrivateFolder)
{
    const std::string own = N(CUtils::GetTempPathKX());
    const std::string prefix = TempFolder() + "/" + std::to_string(::getpid()) + "_";
    ASSERT_EQ(own.rfind(prefix, 0), 0u) << own;
    EXPECT_EQ(own.size(), prefix.size() + 6 + 1) << own;
    EXPECT_EQ(own, N(CUtils::GetTempPathKX())) << "one folder for the process";
    EXPECT_TRUE(fs::is_directory(own));
    EXPECT_EQ(0700u, ModeOf(own));
    EXPECT_EQ(0700u, ModeOf(TempFolder()));
    EXPECT_EQ(01777u, ModeOf(SharedTempFolder()));
    // Its mark beside it is locked for the process's life.
    const std::string mark = TempFolder() + "/." + fs::path(own).parent_path().filename().string() + ".lock";
    ASSERT_TRUE(fs::is_regular_file(mark)) << mark;
    if (KorvexTest::HaveProgram("flock"))
    {
        EXPECT_EQ(KorvexTest::RunCommand({"flock", "-n", mark, "true"}).exitCode, 1) << "util-linux took the mark";
    }

    // A folder left open to everyone is closed again; a shared one that an older version
    // made private is opened to the other users.
    ASSERT_EQ(0, ::chmod(TempFolder().c_str(), 0777));
    ASSERT_EQ(0, ::chmod(SharedTempFolder().c_str(), 0700));
    CUtils::GetTempPathKX();
    EXPECT_EQ(0700u, ModeOf(TempFolder()));
    EXPECT_EQ(01777u, ModeOf(SharedTempFolder()));
    // Removed behind the process's back, the folder is made again under its name.
    fs::remove(own);
    EXPECT_EQ(N(CUtils::GetTempPathKX()), own);
    EXPECT_TRUE(fs::is_directory(own));

    // Known as this process's by its id, whether its separator ends it or not.
    const int64_t self = ::getpid();
    EXPECT_TRUE(CUtils::IsTempPathOfProcess(W(own), self));
    EXPECT_TRUE(CUtils::IsTempPathOfProcess(W(own.substr(0, own.size() - 1)), self));
    EXPECT_FALSE(CUtils::IsTempPathOfProcess(W(own), self + 1));
    EXPECT_FALSE(CUtils::IsTempPathOfProcess(W(TempFolder()), self));
    EXPECT_FALSE(CUtils::IsTempPathOfProcess(W(own + "sub/"), self));
    // A link of such a name in the user's folder is none, even with a held mark beside it.
    const std::string link = TempFolder() + "/" + std::to_string(self) + "_Linked";
    fs::create_directory_symlink(own, link);
    FileSystem::LiveMark linkedMark;
    ASSERT_EQ(linkedMark.Make(TempFolder() + "/." + std::to_string(self) + "_Linked.lock"), 0);
    EXPECT_FALSE(CUtils::IsTempPathOfProcess(W(link), self));
    fs::remove(link);
    fs::create_directory(link);
    EXPECT_TRUE(CUtils::IsTempPathOfProcess(W(link), self)) << "a folder with its held mark";
}

// Every process of the user keeps its temporary files in a folder of its own. Clearing the
// temporary folder (as an add-on's start does) removes the folders of processes that have
// ended, however they ended, with what they held, what processes killed while making their
// mark left, and what older versions left loose in the user's folder unless a process (an
// older add-on still running) has it open or works in it; a live process's folder and files
// stay, and so does the hidden ".lock". A process that ends normally takes its empty folder
// with it.
TEST_F(FilesAndFolders, ClearingTheTemporaryFolderRemovesOnlyWhatEndedProcessesLeft)
{
    const std::string own = N(CUtils::GetTempPathKX());
    const std::string ownName = fs::path(own).parent_path().filename().string();
    const KorvexTest::ChildResult ended = KorvexTest::RunInChildProcess(
        []
        {
            const std::string left = N(CUtils::CreateTempFileKX(L"left.bin"));
            WriteFileBytes(left, "left");
            return left;
        });
    ASSERT_TRUE(ended.exited);
    ASSERT_EQ(ended.text.rfind(TempFolder() + "/", 0), 0u) << ended.text;
    EXPECT_EQ(ended.text.rfind(own, 0), std::string::npos) << "a folder of its own";
    const KorvexTest::ChildResult killed = KorvexTest::RunInChildProcess(
        []
        {
            WriteFileBytes(N(CUtils::CreateTempFileKX(L"killed.bin")), "killed");
            ::raise(SIGKILL);
            return std::string();
        });
    EXPECT_EQ(killed.signal, SIGKILL);
    const std::string endedAtExit = Path("ended at exit");
    const KorvexTest::ChildResult tidy = KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            WriteFileBytes(endedAtExit, N(CUtils::GetTempPathKX()));
            std::exit(0);
        });
    EXPECT_TRUE(tidy.exited);
    const std::string tidyFolder = ReadFileBytes(endedAtExit);
    ASSERT_FALSE(tidyFolder.empty());
    EXPECT_FALSE(fs::exists(tidyFolder)) << "an empty folder goes with its process";
    EXPECT_FALSE(fs::exists(TempFolder() + "/." + fs::path(tidyFolder).parent_path().filename().string() + ".lock"));
    WriteFileBytes(TempFolder() + "/old.tmp", "an older version's");
    fs::create_directories(TempFolder() + "/ext_Ab12/sub");
    WriteFileBytes(TempFolder() + "/.lock", "lock");
    // A mark's file as a maker killed before it had its name leaves it, and one whose maker
    // is still at it.
    WriteFileBytes(TempFolder() + "/.4242_Killed.lock.making", "");
    WriteFileBytes(TempFolder() + "/.4243_Making.lock.making", "");
    // An older add-on still running: a download it writes, a job folder whose file it reads,
    // and a folder it works in.
    WriteFileBytes(TempFolder() + "/downloading.tmp", "part");
    fs::create_directories(TempFolder() + "/old_job/sub");
    WriteFileBytes(TempFolder() + "/old_job/sub/data.bin", "data");
    fs::create_directories(TempFolder() + "/old_cwd");
    ASSERT_TRUE(KorvexTest::HaveProgram("python3"));
    auto older = std::make_unique<KorvexTest::BackgroundProcess>(std::vector<std::string>{
        "python3", "-c",
         "import fcntl, os, sys\n"
         "folder = sys.argv[1]\n"
         "download = open(folder + '/downloading.tmp', 'ab')\n"
         "job = open(folder + '/old_job/sub/data.bin', 'rb')\n"
         "making = open(folder + '/.4243_Making.lock.making', 'rb')\n"
         "fcntl.flock(making, fcntl.LOCK_EX)\n"
         "os.chdir(folder + '/old_cwd')\n"
         "print('running', flush=True)\n"
         "sys.stdin.read()\n",
         TempFolder()},
        Path("older.txt"), true);
    ASSERT_TRUE(older->WaitForOutput("running")) << older->Output();

    // A live process of the user, and one that clears the temporary folder meanwhile.
    const std::string ready = Path("ready");
    const std::string cleared = Path("cleared");
    const std::vector<KorvexTest::ChildResult> children = KorvexTest::RunInChildProcesses({
        [&]() -> std::string
        {
            const std::string live = N(CUtils::CreateTempFileKX(L"live.bin"));
            WriteFileBytes(live, "live");
            WriteFileBytes(ready, live);
            return AppearsWithinAMinute(cleared) ? ReadFileBytes(live) : "never cleared";
        },
        [&]() -> std::string
        {
            if (!AppearsWithinAMinute(ready))
                return "never ready";
            CUtils::ClearTempDir();
            // Its own folder's name, then what it left in the user's folder.
            std::string names = fs::path(N(CUtils::GetTempPathKX())).parent_path().filename().string() + "|";
            for (const std::string& name : KorvexTest::FileNames(TempFolder()))
                names += name + " ";
            WriteFileBytes(cleared, "");
            return names;
        },
    });
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].text, "live");
    const std::string liveName = fs::path(ReadFileBytes(ready)).parent_path().filename().string();
    const std::string clearerName = children[1].text.substr(0, children[1].text.find('|'));
    std::vector<std::string> kept = {".4243_Making.lock.making", ".lock", "downloading.tmp", "old_cwd",
                                     "old_job", ownName, liveName, clearerName};
    for (const std::string& name : {ownName, liveName, clearerName})
        kept.push_back("." + name + ".lock");
    std::sort(kept.begin(), kept.end());
    std::string expected = clearerName + "|";
    for (const std::string& name : kept)
        expected += name + " ";
    EXPECT_EQ(children[1].text, expected);
    EXPECT_FALSE(fs::exists(ended.text));
    EXPECT_FALSE(fs::exists(TempFolder() + "/old.tmp"));
    EXPECT_FALSE(fs::exists(TempFolder() + "/ext_Ab12"));
    EXPECT_EQ(ReadFileBytes(TempFolder() + "/old_job/sub/data.bin"), "data");

    // Both children and the older add-on have ended since: the next clearing removes their
    // folders and what the older one used too, and empties this process's own.
    older.reset();
    WriteFileBytes(own + "mine.bin", "mine");
    WriteFileBytes(own + ".kept", "kept");
    CUtils::ClearTempDir();
    EXPECT_EQ(KorvexTest::FileNames(TempFolder()),
              std::vector<std::string>({"." + ownName + ".lock", ".lock", ownName}));
    EXPECT_EQ(KorvexTest::FileNames(own), std::vector<std::string>{".kept"}) << "its own folder emptied";
}

// A child forked from a process (no exec) goes on holding the mark of its parent's folder when
// it asks for a temporary folder of its own: after the parent has ended, the next start
// leaves the parent's folder (which the child may still use) in place while the child lives,
// and removes it once the child has gone too.
TEST_F(FilesAndFolders, AForkedChildKeepsItsParentsFolderMarked)
{
    const std::string asked = Path("asked");
    const std::string go = Path("go");
    const std::string done = Path("done");
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0)
    {
        // The parent: a file in its folder, then a child that outlives it.
        const std::string used = N(CUtils::CreateTempFileKX(L"used.bin"));
        WriteFileBytes(used, "used");
        const pid_t self = ::getpid();
        if (::fork() == 0)
        {
            while (::getppid() == self)
                ::usleep(1000);
            const std::string own = N(CUtils::GetTempPathKX());
            Announce(asked, used + "\n" + own);
            const bool goes = AppearsWithinAMinute(go);
            Announce(done, goes ? ReadFileBytes(used) : "never told");
            ::_exit(0);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(parent, ::waitpid(parent, &status, 0));
    ASSERT_TRUE(AppearsWithinAMinute(asked));
    const std::string paths = ReadFileBytes(asked);
    const std::string used = paths.substr(0, paths.find('\n'));
    const std::string parentsFolder = fs::path(used).parent_path().string();
    const std::string parentsMark =
        TempFolder() + "/." + fs::path(parentsFolder).filename().string() + ".lock";
    EXPECT_NE(paths.substr(paths.find('\n') + 1).rfind(parentsFolder, 0), 0u)
        << "a folder of the child's own";

    // The next start, while the child lives.
    EXPECT_TRUE(KorvexTest::RunInChildProcess(
                    []
                    {
                        CUtils::ClearTempDir();
                        return std::string();
                    })
                    .exited);
    EXPECT_EQ("used", ReadFileBytes(used));
    WriteFileBytes(go, "");
    ASSERT_TRUE(AppearsWithinAMinute(done));
    EXPECT_EQ("used", ReadFileBytes(done));
    // Once the child has gone (nobody holds the mark), the next start removes the folder.
    bool held = true;
    for (int i = 0; i < 6000 && held; ++i)
    {
        const int fd = ::open(parentsMark.c_str(), O_RDONLY | O_CLOEXEC);
        held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0)
            ::close(fd);
        if (held)
            ::usleep(10000);
    }
    ASSERT_FALSE(held);
    EXPECT_TRUE(KorvexTest::RunInChildProcess(
                    []
                    {
                        CUtils::ClearTempDir();
                        return std::string();
                    })
                    .exited);
    EXPECT_FALSE(fs::exists(parentsFolder));
    EXPECT_FALSE(fs::exists(parentsMark));
}

TEST_F(FilesAndFolders, EveryUserOfTheMachineMakesTemporaryFiles)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a second user needs root to switch to (CI runs as root)";
    constexpr uid_t SecondUser = 65534;
    const std::wstring own = CUtils::CreateTempFileKX(L"first.txt");
    ASSERT_FALSE(own.empty());
    // The test's root folder must let the second user through.
    ASSERT_EQ(0, ::chmod(m_root.Path().c_str(), 0755));
    const KorvexTest::ChildResult second = KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            if (::setgid(SecondUser) != 0 || ::setuid(SecondUser) != 0)
                return "cannot switch user";
            return N(CUtils::CreateTempFileKX(L"second.txt"));
        });
    ASSERT_TRUE(second.exited);
    const std::string secondFolder = SharedTempFolder() + "/" + std::to_string(SecondUser);
    EXPECT_EQ(0u, second.text.rfind(secondFolder + "/", 0)) << second.text;
    EXPECT_TRUE(fs::is_regular_file(second.text));
    struct stat st
    {
    };
    ASSERT_EQ(0, ::stat(secondFolder.c_str(), &st));
    EXPECT_EQ(SecondUser, st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 07777);
    // Each user keeps to their own folder.
    EXPECT_EQ(0u, own.rfind(W(TempFolder() + "/"), 0));
}

TEST_F(FilesAndFolders, ClearTempDirKeepsTheLockFile)
{
    const std::string temp = N(CUtils::GetTempPathKX());
    WriteFileBytes(temp + ".lock", "lock");
    WriteFileBytes(temp + "file.tmp", "x");
    fs::create_directories(temp + "sub/deeper");
    WriteFileBytes(temp + "sub/deeper/f", "x");

    CUtils::ClearTempDir();
    EXPECT_TRUE(fs::is_directory(temp));
    EXPECT_EQ("lock", ReadFileBytes(temp + ".lock"));
    EXPECT_FALSE(fs::exists(temp + "file.tmp"));
    EXPECT_FALSE(fs::exists(temp + "sub"));
}

TEST_F(FilesAndFolders, CreateTempFileKeepsOnlyTheNamePartAndTakesDotsInsideIt)
{
    const std::wstring temp = CUtils::GetTempPathKX();
    for (const std::wstring suffix : {L"../x.txt", L"..\\x.txt", L"/etc/x.txt", L"x.txt"})
    {
        const std::wstring path = CUtils::CreateTempFileKX(suffix);
        ASSERT_FALSE(path.empty()) << N(suffix);
        EXPECT_EQ(0u, path.rfind(temp, 0)) << N(path);
        EXPECT_EQ(temp.size() + 16 + 5, path.size()) << N(path);
        EXPECT_EQ(L"x.txt", path.substr(path.size() - 5));
        EXPECT_EQ(std::wstring::npos, path.find(L"..", temp.size()));
        EXPECT_TRUE(fs::is_regular_file(N(path)));
        EXPECT_EQ(0u, fs::file_size(N(path)));
        EXPECT_EQ(0600u, ModeOf(N(path)));
    }
    EXPECT_FALSE(fs::exists(m_root.Path() + "/Korvex/x.txt"));
    EXPECT_NE(CUtils::CreateTempFileKX(L".tmp"), CUtils::CreateTempFileKX(L".tmp"));
    // Dots inside a name lead nowhere: the name is taken as it stands.
    for (const std::wstring name : {L"report..final.txt", L"a..b", L"..x", L"x.."})
    {
        const std::wstring path = CUtils::CreateTempFileKX(name);
        ASSERT_FALSE(path.empty()) << N(name);
        EXPECT_EQ(0u, path.rfind(temp, 0)) << N(path);
        EXPECT_EQ(name, path.substr(temp.size() + 16)) << N(path);
        EXPECT_TRUE(fs::is_regular_file(N(path)));
        CUtils::DeleteFileKX(path);
    }
    // The parent folder's name is no file name, whatever comes before it.
    for (const std::wstring name : {L"..", L"x/..", L"x\\.."})
        EXPECT_EQ(L"", CUtils::CreateTempFileKX(name)) << N(name);
}

// ---- The temporary folder as every user meets it --------------------------------------------
//
// Each case runs in a child with a /tmp and a /run of its own (new tmpfs mounts in a mount
// namespace of its own), so what the users make there stays nowhere; the users are those of
// TestAccounts, the other user's doings a child of its own.

using KorvexTest::Alice;
using KorvexTest::Bob;
using KorvexTest::Carol;

// Runs body in a forked child whose /tmp and /run are new and empty; the text starts with
// KorvexTest::AccountsUnavailable when the child cannot have them.
KorvexTest::ChildResult RunInTemporaryPlacesOfItsOwn(const std::function<std::string()>& body)
{
    return KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("korvex-test", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
                ::mount("korvex-test", "/run", "tmpfs", 0, "mode=0755") != 0)
                return KorvexTest::AccountsUnavailable + std::string("no /tmp and /run of its own: ") +
                       std::strerror(errno);
            try
            {
                return body();
            }
            catch (const std::exception& e)
            {
                return std::string("failed: ") + e.what();
            }
        });
}

// A folder made as root and given away.
void MakeOwned(const std::string& path, uid_t owner, gid_t group, mode_t mode)
{
    if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), owner, group) != 0 ||
        ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
}

// What the user's process makes of a temporary file (as the file route's "/process" makes one
// for a page's upload): where it lies ("shared": the user's folder in the shared "Temp";
// "beside": a folder of the process's own beside the user's taken name there; "runtime" and
// "tmp": the user's own folder in the runtime folder or in /tmp), its owner and mode, and what
// the process logged; "none" when it got none.
std::string TemporaryFileOf(const KorvexTest::TestAccounts& accounts, const std::string& user, uid_t uid,
                            const std::string& root)
{
    const KorvexTest::ChildResult run = KorvexTest::RunAsAccount(
        accounts, user, 002,
        [&]() -> std::string
        {
            LoggerTestAccess::CaptureConsole();
            const std::string path = N(CUtils::CreateTempFileKX(L"job.bin"));
            const std::string folder = N(CUtils::GetTempPathKX());
            if (path.empty() || folder.empty() || path.rfind(folder, 0) != 0)
                return "none|" + LoggerTestAccess::Console();
            WriteFileBytes(path, "the user's bytes");
            const std::string id = std::to_string(uid);
            const std::vector<std::pair<std::string, std::string>> places = {
                {root + "/Korvex/Temp/" + id + "/", "shared"},
                {root + "/Korvex/Temp/" + id + ".", "beside"},
                {"/run/user/" + id + "/Korvex/Temp/", "runtime"},
                {"/tmp/korvex-" + id + "/Temp/", "tmp"}};
            std::string where = "elsewhere " + path;
            for (const auto& [prefix, name] : places)
                if (path.rfind(prefix, 0) == 0)
                    where = name;
            struct stat st = {};
            ::stat(path.c_str(), &st);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
            return where + " " + std::to_string(st.st_uid) + " " + mode + "|" + LoggerTestAccess::Console();
        });
    return run.text;
}

// Another user who put a folder or a link of theirs at "Temp", or at "Korvex" above it, or
// who ran first where the product folder is open to all, stops no other user's temporary
// files: each gets a private folder of their own elsewhere (the runtime folder while it is
// theirs, else /tmp/korvex-<uid>), the log says where and why, and nothing is written into or
// removed from the other user's place. A name taken in "Temp" by another user is stepped
// around beside it. The ordinary layouts are served in "Temp": root's shared folders (1777),
// a root reached through the administrator's link, the user's own link to a folder of theirs;
// a product folder the administrator closed sends each user to their own folder. Tried as a
// user with a private group and one whose primary group is shared, both under umask 002.
TEST(TemporaryFolderOfEveryUser, WhatAnotherUserPutAtTempOrAboveStopsNoUsersFiles)
{
    KORVEX_SKIP_WITHOUT_ACCOUNTS();
    const KorvexTest::TestAccounts accounts = KorvexTest::StandardAccounts();
    const std::string root = "/tmp/root";
    // The other user's doings, in a child of their own.
    const auto asBob = [&](const std::function<void()>& doings)
    {
        const KorvexTest::ChildResult done = KorvexTest::RunAsAccount(accounts, "kxbob", 022,
                                                                      [&]
                                                                      {
                                                                          doings();
                                                                          return std::string("done");
                                                                      });
        if (done.text != "done")
            throw std::runtime_error("the other user's doings: " + done.text);
    };
    const auto bobsFolder = [&]
    {
        fs::create_directory("/tmp/bobs");
        fs::permissions("/tmp/bobs", fs::perms::all);
    };
    struct Case
    {
        const char* what;
        std::string root; // as the host names it
        std::function<void()> prepare;
        const char* planted; // the other user's place, which must stay as it is ("" none)
        const char* alice;   // where Alice's file lies
        const char* carol;   // where Carol's file lies
    };
    const std::vector<Case> cases = {
        {"root's shared folders", root,
         [&]
         {
             MakeOwned(root, 0, 0, 0755);
             MakeOwned(root + "/Korvex", 0, 0, 01777);
             MakeOwned(root + "/Korvex/Temp", 0, 0, 01777);
         },
         "", "shared", "shared"},
        {"a root reached through the administrator's link", "/tmp/rootlink",
         [&]
         {
             fs::create_directories("/tmp/srv");
             MakeOwned("/tmp/srv/root", 0, 0, 0755);
             fs::create_directory_symlink("/tmp/srv/root", "/tmp/rootlink");
             MakeOwned("/tmp/srv/root/Korvex", 0, 0, 01777);
             MakeOwned("/tmp/srv/root/Korvex/Temp", 0, 0, 01777);
         },
         "", "shared", "shared"},
        {"the user's own link to a folder of theirs", root,
         [&]
         {
             MakeOwned(root, 0, 0, 0755);
             MakeOwned(root + "/Korvex", 0, 0, 01777);
             MakeOwned(root + "/Korvex/Temp", 0, 0, 01777);
             MakeOwned("/tmp/alices", Alice, Alice, 0700);
             const std::string link = root + "/Korvex/Temp/" + std::to_string(Alice);
             fs::create_directory_symlink("/tmp/alices", link);
             if (::lchown(link.c_str(), Alice, Alice) != 0)
                 throw std::runtime_error("cannot give the link away");
         },
         "", "shared", "shared"},
        {"a product folder the administrator closed", root,
         [&]
         {
             MakeOwned(root, 0, 0, 0755);
             MakeOwned(root + "/Korvex", 0, 0, 0755);
         },
         "", "runtime", "tmp"},
        {"a user ran first where the root is open to all", root,
         [&]
         {
             MakeOwned(root, 0, 0, 01777);
             asBob([] { CUtils::CreateTempFileKX(L"bobs.bin"); });
         },
         "/tmp/root/Korvex", "runtime", "tmp"},
        {"another user's folder at Temp", root,
         [&]
         {
             MakeOwned(root, 0, 0, 0755);
             MakeOwned(root + "/Korvex", 0, 0, 01777);
             asBob([&] { fs::create_directory(root + "/Korvex/Temp"); fs::permissions(root + "/Korvex/Temp", fs::perms::all); });
         },
         "/tmp/root/Korvex/Temp", "runtime", "tmp"},
        {"another user's link at Temp", root,
         [&]
         {
             MakeOwned(root, 0, 0, 0755);
             MakeOwned(root + "/Korvex", 0, 0, 01777);
             asBob([&] { bobsFolder(); fs::create_directory_symlink("/tmp/bobs", root + "/Korvex/Temp"); });
         },
         "/tmp/bobs", "runtime", "tmp"},
        {"another user's folder at Korvex", root,
         [&]
         {
             MakeOwned(root, 0, 0, 01777);
             asBob(
                 [&]
                 {
                     for (const std::string& folder : {root + "/Korvex", root + "/Korvex/Temp"})
                     {
                         fs::create_directory(folder);
                         fs::permissions(folder, fs::perms::all);
                     }
                 });
         },
         "/tmp/root/Korvex", "runtime", "tmp"},
        {"another user's link at Korvex", root,
         [&]
         {
             MakeOwned(root, 0, 0, 01777);
             asBob([&] { bobsFolder(); fs::create_directory_symlink("/tmp/bobs", root + "/Korvex"); });
         },
         "/tmp/bobs", "runtime", "tmp"},
        {"another user's folders at the users' names in Temp", root,
         [&]
         {
             MakeOwned(root, 0, 0, 0755);
             MakeOwned(root + "/Korvex", 0, 0, 01777);
             MakeOwned(root + "/Korvex/Temp", 0, 0, 01777);
             asBob(
                 [&]
                 {
                     bobsFolder();
                     fs::create_directory_symlink("/tmp/bobs", root + "/Korvex/Temp/" + std::to_string(Alice));
                     fs::create_directory(root + "/Korvex/Temp/" + std::to_string(Carol));
                     fs::permissions(root + "/Korvex/Temp/" + std::to_string(Carol), fs::perms::all);
                 });
         },
         "/tmp/bobs", "beside", "beside"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const KorvexTest::ChildResult result = RunInTemporaryPlacesOfItsOwn(
            [&]() -> std::string
            {
                CUtils::SetSystemProgramDataPath(W(c.root));
                c.prepare();
                // Alice has a runtime folder of her own (a session); Carol has none.
                MakeOwned("/run/user", 0, 0, 0755);
                MakeOwned("/run/user/" + std::to_string(Alice), Alice, Alice, 0700);
                const std::string planted = *c.planted != '\0' ? TreeOf(c.planted) : std::string();
                std::string seen;
                for (const auto& [user, uid] : {std::make_pair("kxalice", Alice), std::make_pair("kxcarol", Carol)})
                {
                    const std::string made = TemporaryFileOf(accounts, user, uid, c.root);
                    const std::string where = made.substr(0, made.find('|'));
                    seen += std::string(user) + ": " + where + "; ";
                    const std::string folder =
                        where.rfind("runtime", 0) == 0 ? "/run/user/" + std::to_string(uid) + "/Korvex/Temp"
                        : where.rfind("tmp", 0) == 0   ? "/tmp/korvex-" + std::to_string(uid) + "/Temp"
                                                       : std::string();
                    if (!folder.empty() && made.find("The temporary files of this user are kept in " + folder + ": " +
                                                     c.root + "/Korvex/Temp cannot hold them (") == std::string::npos)
                        seen += "not logged: " + made + "; ";
                    if (!folder.empty() && KorvexTest::OwnerAndMode(folder) != std::to_string(uid) + " 700")
                        seen += folder + " is " + KorvexTest::OwnerAndMode(folder) + "; ";
                }
                if (*c.planted != '\0' && TreeOf(c.planted) != planted)
                    seen += "the other user's place changed: " + TreeOf(c.planted);
                return seen;
            });
        if (result.text.rfind(KorvexTest::AccountsUnavailable, 0) == 0)
            GTEST_SKIP() << result.text;
        ASSERT_TRUE(result.exited) << result.text;
        EXPECT_EQ(result.text, "kxalice: " + std::string(c.alice) + " " + std::to_string(Alice) +
                                   " 600; kxcarol: " + c.carol + " " + std::to_string(Carol) + " 600; ");
    }
}

// Where someone else took the user's name in "Temp", each process keeps to a folder of its
// own beside it ("<uid>." and six characters), marked as a process folder is: clearing the
// temporary folder removes those of processes that have ended (however they ended, and one
// an earlier build left without a mark) and what a maker killed before its mark had its name
// left; a live process's folder, and another user's folder of such a name, stay.
TEST_F(FilesAndFolders, FoldersBesideATakenNameGoWithTheirProcesses)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's link needs root to make (CI runs as root)";
    KorvexTest::TempDir elsewhere;
    fs::create_directories(SharedTempFolder());
    fs::create_directory_symlink(elsewhere.Path(), TempFolder());
    ASSERT_EQ(0, ::lchown(TempFolder().c_str(), 65534, 65534));
    const auto asideOf = [this](const std::string& temp)
    { return SharedTempFolder() + "/" + fs::path(temp).parent_path().parent_path().filename().string(); };
    const KorvexTest::ChildResult ended = KorvexTest::RunInChildProcess(
        [] { WriteFileBytes(N(CUtils::CreateTempFileKX(L"left.bin")), "left"); return N(CUtils::GetTempPathKX()); });
    const KorvexTest::ChildResult killed = KorvexTest::RunInChildProcess(
        []
        {
            WriteFileBytes(N(CUtils::CreateTempFileKX(L"killed.bin")), "killed");
            ::raise(SIGKILL);
            return std::string();
        });
    ASSERT_EQ(killed.signal, SIGKILL);
    const std::string uid = std::to_string(::geteuid());
    fs::create_directories(SharedTempFolder() + "/" + uid + ".Unmark");
    WriteFileBytes(SharedTempFolder() + "/." + uid + ".Killed.lock.making", "");
    std::string othersName;
    if (::geteuid() == 0)
    {
        othersName = uid + ".Others";
        fs::create_directories(SharedTempFolder() + "/" + othersName);
        ASSERT_EQ(0, ::chown((SharedTempFolder() + "/" + othersName).c_str(), 65534, 65534));
    }

    const std::string ready = Path("ready");
    const std::string cleared = Path("cleared");
    const std::vector<KorvexTest::ChildResult> children = KorvexTest::RunInChildProcesses({
        [&]() -> std::string
        {
            WriteFileBytes(N(CUtils::CreateTempFileKX(L"live.bin")), "live");
            WriteFileBytes(ready, N(CUtils::GetTempPathKX()));
            return AppearsWithinAMinute(cleared) ? "kept" : "never cleared";
        },
        [&]() -> std::string
        {
            if (!AppearsWithinAMinute(ready))
                return "never ready";
            CUtils::ClearTempDir();
            std::string names;
            for (const std::string& name : KorvexTest::FileNames(SharedTempFolder()))
                names += name + " ";
            WriteFileBytes(cleared, "");
            return N(CUtils::GetTempPathKX()) + "|" + names;
        },
    });
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].text, "kept");
    const std::string live = fs::path(asideOf(ReadFileBytes(ready))).filename().string();
    const std::string clearer = fs::path(asideOf(children[1].text.substr(0, children[1].text.find('|')))).filename().string();
    std::vector<std::string> kept = {uid, live, "." + live + ".lock", clearer, "." + clearer + ".lock"};
    if (!othersName.empty())
        kept.push_back(othersName);
    std::sort(kept.begin(), kept.end());
    std::string expected;
    for (const std::string& name : kept)
        expected += name + " ";
    EXPECT_EQ(children[1].text.substr(children[1].text.find('|') + 1), expected);
    EXPECT_FALSE(fs::exists(asideOf(ended.text)));
    EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
}

// A folder made in a folder users share is the process's own, private and marked: it goes
// when the process removes it, or else with the next one made there after the process has
// ended. A live process's folder stays, and so does one of the same name shape without a
// mark (an earlier release's or another program's).
TEST_F(FilesAndFolders, FoldersMadeInASharedFolderGoWithTheirProcessesOnly)
{
    KorvexTest::TempDir shared;
    const std::wstring prefix = L"viewshell-";
    const std::string theirs = "viewshell-Ab12cd";
    fs::create_directory(shared.File(theirs));
    WriteFileBytes(shared.File(theirs + "/theirs.txt"), "theirs");
    const KorvexTest::ChildResult ended = KorvexTest::RunInChildProcess(
        [&]
        {
            const std::string made = N(CUtils::CreateMarkedTempDir(W(shared.Path()), prefix));
            WriteFileBytes(made + "/left.txt", "left");
            return made;
        });
    ASSERT_TRUE(ended.exited);
    ASSERT_TRUE(fs::exists(ended.text + "/left.txt"));

    const std::string ready = Path("ready");
    const std::string done = Path("done");
    const std::vector<KorvexTest::ChildResult> children = KorvexTest::RunInChildProcesses({
        [&]() -> std::string
        {
            const std::string made = N(CUtils::CreateMarkedTempDir(W(shared.Path()), prefix));
            Announce(ready, fs::path(made).filename().string());
            return AppearsWithinAMinute(done) && fs::exists(made) ? "kept" : "lost";
        },
        [&]() -> std::string
        {
            if (!AppearsWithinAMinute(ready))
                return "never ready";
            const std::string live = ReadFileBytes(ready);
            const std::string made = N(CUtils::CreateMarkedTempDir(W(shared.Path()), prefix));
            const std::string own = fs::path(made).filename().string();
            std::vector<std::string> expected = {theirs, live, "." + live + ".lock", own, "." + own + ".lock"};
            std::sort(expected.begin(), expected.end());
            std::string seen = KorvexTest::FileNames(shared.Path()) == expected ? "cleared" : "not as expected";
            seen += ModeOf(made) == 0700u ? ", private" : ", not private";
            CUtils::RemoveMarkedTempDir(W(made));
            expected = {theirs, live, "." + live + ".lock"};
            std::sort(expected.begin(), expected.end());
            seen += KorvexTest::FileNames(shared.Path()) == expected ? ", removed" : ", not removed";
            Announce(done, "");
            return seen;
        },
    });
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].text, "kept");
    EXPECT_EQ(children[1].text, "cleared, private, removed");
    EXPECT_EQ(ReadFileBytes(shared.File(theirs + "/theirs.txt")), "theirs");
}

// ---- Copying, renaming, deleting --------------------------------------------------------

TEST_F(FilesAndFolders, CopyFileRespectsFailIfExists)
{
    WriteFileBytes(Path("src"), "new");
    WriteFileBytes(Path("dst"), "old");
    EXPECT_FALSE(CUtils::CopyFileKX(WPath("src"), WPath("dst"), true));
    EXPECT_EQ("old", ReadFileBytes(Path("dst")));
    EXPECT_TRUE(CUtils::CopyFileKX(WPath("src"), WPath("dst"), false));
    EXPECT_EQ("new", ReadFileBytes(Path("dst")));
    EXPECT_TRUE(CUtils::CopyFileKX(WPath("src"), WPath("fresh"), true));
    EXPECT_EQ("new", ReadFileBytes(Path("fresh")));
    EXPECT_FALSE(CUtils::CopyFileKX(WPath("missing"), WPath("other"), false));
    EXPECT_FALSE(fs::exists(Path("other")));

    // Permission bits travel with the copy to a new file, and a replaced file keeps its own;
    // no temporary file is left behind.
    ASSERT_EQ(0, ::chmod(Path("src").c_str(), 0750));
    ASSERT_EQ(0, ::chmod(Path("dst").c_str(), 0604));
    EXPECT_TRUE(CUtils::CopyFileKX(WPath("src"), WPath("dst"), false));
    EXPECT_EQ(0604u, ModeOf(Path("dst")));
    EXPECT_TRUE(CUtils::CopyFileKX(WPath("src"), WPath("new"), false));
    EXPECT_EQ(0750u, ModeOf(Path("new")));
    EXPECT_EQ(4, std::distance(fs::directory_iterator(m_dir.Path()), fs::directory_iterator()));
}

// A copy over a file that has other names (hard links) writes into it, as cp does: every name
// has the new bytes (more or fewer than before), and the file keeps its identity, mode and
// extended attributes. cp, given the same pair, leaves the same. A copy that a stop ends
// midway, or over a read-only file, leaves the file and its other names as they were; nothing
// is left beside them.
TEST_F(FilesAndFolders, CopyFileWritesIntoAFileWithOtherNames)
{
    const std::string big(200 * 1024, 'b');
    for (const std::string& bytes : {std::string("short"), big})
    {
        SCOPED_TRACE(bytes.size());
        const std::string folder = Path("linked" + std::to_string(bytes.size()));
        fs::create_directories(folder);
        WriteFileBytes(folder + "/source", bytes);
        for (const char* copier : {"ours", "cp"})
        {
            const std::string target = folder + "/" + copier;
            WriteFileBytes(target, std::string(1000, 'o'));
            ASSERT_EQ(0, ::chmod(target.c_str(), 0640));
            ASSERT_EQ(0, ::setxattr(target.c_str(), "user.kept", "yes", 3, 0));
            ASSERT_EQ(0, ::link(target.c_str(), (target + "-other").c_str()));
            const std::string identity = Identity(target);
            if (std::string(copier) == "ours")
            {
                EXPECT_TRUE(CUtils::CopyFileKX(W(folder + "/source"), W(target), false));
            }
            else
            {
                EXPECT_EQ(0, KorvexTest::RunCommand({"cp", folder + "/source", target}).exitCode);
            }
            EXPECT_EQ(bytes, ReadFileBytes(target));
            EXPECT_EQ(bytes, ReadFileBytes(target + "-other"));
            EXPECT_EQ(identity, Identity(target));
            EXPECT_EQ(0640u, ModeOf(target));
            char kept[8] = {};
            EXPECT_EQ(3, ::getxattr(target.c_str(), "user.kept", kept, sizeof kept));
        }
        EXPECT_EQ((std::vector<std::string>{"cp", "cp-other", "ours", "ours-other", "source"}),
                  KorvexTest::FileNames(folder));
    }

    const std::string target = Path("held");
    WriteFileBytes(Path("big"), big);
    WriteFileBytes(target, "old");
    ASSERT_EQ(0, ::link(target.c_str(), Path("held-other").c_str()));
    int64_t copied = 0;
    EXPECT_THROW(FileSystem::CopyFile(Path("big"), target, false,
                                      [&](int64_t bytes)
                                      {
                                          copied += bytes;
                                          throw std::runtime_error("stopped");
                                      }),
                 std::runtime_error);
    EXPECT_GT(copied, 0);
    EXPECT_EQ("old", ReadFileBytes(target));
    EXPECT_EQ("old", ReadFileBytes(Path("held-other")));
    ASSERT_EQ(0, ::chmod(target.c_str(), 0444));
    EXPECT_FALSE(CUtils::CopyFileKX(WPath("big"), W(target), false));
    EXPECT_EQ("old", ReadFileBytes(Path("held-other")));
    EXPECT_EQ(0444u, ModeOf(target));
    for (const std::string& name : KorvexTest::FileNames(m_dir.Path()))
        EXPECT_EQ(std::string::npos, name.find(".kx~")) << name;
}

// Runs body in a forked child that has an ext4 file system of its own of the given size: an
// image in a folder of the test, mounted through a loop device in the child's own mount
// namespace (which takes it along when the child ends). ext4 takes room for a range in part
// when it cannot take it all, as a nearly full disk of a user's does. The text starts with
// SmallFileSystemUnavailable when the child cannot have one.
KorvexTest::ChildResult RunOnSmallExt4(size_t bytes,
                                       const std::function<std::string(const std::string&)>& body)
{
    KorvexTest::ChildResult unavailable;
    unavailable.exited = true;
    if (::geteuid() != 0 || !KorvexTest::HaveProgram("mkfs.ext4") || !fs::exists("/dev/loop-control"))
    {
        unavailable.text = std::string(KorvexTest::SmallFileSystemUnavailable) +
                           "an ext4 file system of its own needs root, mkfs.ext4 and loop devices";
        return unavailable;
    }
    KorvexTest::TempDir work;
    const std::string image = work.File("disk.img");
    const std::string folder = work.File("disk");
    fs::create_directory(folder);
    WriteFileBytes(image, "");
    fs::resize_file(image, bytes);
    const KorvexTest::CommandResult made =
        KorvexTest::RunCommand({"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-m", "0", image});
    if (made.exitCode != 0)
    {
        unavailable.text = std::string(KorvexTest::SmallFileSystemUnavailable) + "mkfs.ext4: " + made.output;
        return unavailable;
    }
    return KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string(KorvexTest::SmallFileSystemUnavailable) +
                       "no mount namespace: " + std::strerror(errno);
            const KorvexTest::CommandResult mounted =
                KorvexTest::RunCommand({"mount", "-o", "loop", image, folder});
            if (mounted.exitCode != 0)
                return std::string(KorvexTest::SmallFileSystemUnavailable) +
                       "mount -o loop: " + mounted.output;
            return body(folder);
        });
}

// Fills the folder's file system and gives back the given room at its end.
bool LeaveFree(const std::string& folder, off_t bytes)
{
    const std::string filler = folder + "/filler";
    struct stat st = {};
    return KorvexTest::FillFileSystem(folder) && ::stat(filler.c_str(), &st) == 0 && st.st_size >= bytes &&
           ::truncate(filler.c_str(), st.st_size - bytes) == 0;
}

std::string ModifiedTime(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) != 0
               ? "missing"
               : std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// A copy over a file with other names on a nearly full disk, ext4 (which takes room in part)
// and tmpfs: with no room for the whole copy, or room for it but not for what it adds to the
// file, it answers false and leaves the file byte for byte as it was, size and time included,
// through every name, and the disk's room as it was (nothing taken kept); with room enough
// every name has the new bytes. cp, on the same pair, refuses too where the disk has no room
// for what the new bytes add (and leaves the file cut), and copies where it has.
TEST_F(FilesAndFolders, ACopyIntoAFileWithOtherNamesThatFindsNoRoomLeavesItAsItWas)
{
    constexpr off_t MiB = 1024 * 1024;
    const std::string old(MiB, 'o');
    const std::string source = Path("source");
    WriteFileBytes(source, std::string(2 * MiB, 'n'));
    // The copy stages 2 MiB and then adds 1 MiB to the file; cp gives the old bytes up first
    // (truncating the file) and needs only what the new ones add.
    struct Case
    {
        const char* what;
        off_t free;
        bool copies;
        bool cpCopies;
    };
    const Case cases[] = {
        {"no room for what the copy adds", MiB / 2, false, false},
        {"room for what it adds, not for the whole copy", 3 * MiB / 2, false, true},
        {"room for the whole copy, not for it and what it adds", 5 * MiB / 2, false, true},
        {"room enough", 7 * MiB / 2, true, true},
    };
    using Runner =
        std::function<KorvexTest::ChildResult(const std::function<std::string(const std::string&)>&)>;
    const std::pair<const char*, Runner> fileSystems[] = {
        {"ext4", [](const auto& body) { return RunOnSmallExt4(16 * MiB, body); }},
        {"tmpfs", [](const auto& body) { return KorvexTest::RunOnSmallFileSystem(8 * MiB, body); }},
    };
    for (const auto& [fileSystem, run] : fileSystems)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(fileSystem) + ", " + c.what);
            const KorvexTest::ChildResult result = run(
                [&](const std::string& folder) -> std::string
                {
                    const std::string target = folder + "/target";
                    const std::string other = folder + "/other";
                    WriteFileBytes(target, old);
                    const struct timespec times[2] = {{1000000000, 5}, {1000000000, 5}};
                    if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0 ||
                        ::link(target.c_str(), other.c_str()) != 0 || !LeaveFree(folder, c.free))
                        return "cannot prepare";
                    const std::string identity = Identity(target);
                    const int64_t free = FileSystem::GetFreeBytes(folder);
                    const bool copied = CUtils::CopyFileKX(W(source), W(target), false);
                    const std::string expected = copied ? ReadFileBytes(source) : old;
                    std::string seen = copied ? "copied" : "refused";
                    for (const std::string& name : {target, other})
                        seen += ReadFileBytes(name) == expected ? ", as expected" : ", changed";
                    if (Identity(target) != identity || Identity(other) != identity)
                        seen += ", another file";
                    if (!copied && ModifiedTime(target) != "1000000000.5")
                        seen += ", time changed";
                    if (!copied && FileSystem::GetFreeBytes(folder) != free)
                        seen +=
                            ", room changed by " + std::to_string(free - FileSystem::GetFreeBytes(folder));
                    for (const std::string& name : KorvexTest::FileNames(folder))
                        if (name != "target" && name != "other" && name != "filler" && name != "lost+found")
                            seen += ", left " + name;
                    seen += KorvexTest::RunCommand({"cp", source, target}).exitCode == 0 ? "; cp copies"
                                                                                         : "; cp refuses";
                    return seen;
                });
            if (result.text.compare(0, std::strlen(KorvexTest::SmallFileSystemUnavailable),
                                    KorvexTest::SmallFileSystemUnavailable) == 0)
            {
                std::cout << "[ SKIPPED  ] " << fileSystem << ": " << result.text << std::endl;
                continue;
            }
            EXPECT_EQ(result.text, std::string(c.copies ? "copied" : "refused") +
                                       ", as expected, as expected; cp " +
                                       (c.cpCopies ? "copies" : "refuses"));
        }
    }
}

// Runs body in a forked child that has a file system of its own of the given kind and size,
// seen by the child alone (its own mount namespace) and unmounted before the child ends (a
// FUSE daemon would live on otherwise): "ext2", "btrfs", "xfs", "xfs-noreflink" (an image in
// a folder of the test through a loop device), "exfat-fuse", "fusefat" (an image through
// FUSE), "bindfs" (a FUSE view of a tmpfs), "bindfs-uncached" (the same, asked for the
// attributes at every look), "overlayfs" (the upper layer on a tmpfs, as containers run). The text starts with SmallFileSystemUnavailable when the machine cannot
// have one.
KorvexTest::ChildResult RunOnFileSystem(const std::string& kind, size_t bytes,
                                        const std::function<std::string(const std::string&)>& body)
{
    struct Kind
    {
        const char* name;
        std::vector<std::string> make; // the image's path follows
        std::vector<std::string> needs;
    };
    const Kind kinds[] = {
        {"ext2", {"mkfs.ext2", "-q", "-F", "-m", "0"}, {"mkfs.ext2"}},
        {"btrfs", {"mkfs.btrfs", "-q", "-f", "--mixed"}, {"mkfs.btrfs"}},
        {"xfs", {"mkfs.xfs", "-q", "-f", "-m", "reflink=1"}, {"mkfs.xfs"}},
        {"xfs-noreflink", {"mkfs.xfs", "-q", "-f", "-m", "reflink=0"}, {"mkfs.xfs"}},
        {"exfat-fuse", {"mkfs.exfat"}, {"mkfs.exfat", "mount.exfat-fuse"}},
        {"fusefat", {"mkfs.vfat"}, {"mkfs.vfat", "fusefat"}},
        {"bindfs", {}, {"bindfs"}},
        {"bindfs-uncached", {}, {"bindfs"}},
        {"overlayfs", {}, {}},
    };
    KorvexTest::ChildResult unavailable;
    unavailable.exited = true;
    const auto missing = [&](const std::string& why)
    {
        unavailable.text = std::string(KorvexTest::SmallFileSystemUnavailable) + kind + ": " + why;
        return unavailable;
    };
    const Kind* chosen = nullptr;
    for (const Kind& k : kinds)
        if (kind == k.name)
            chosen = &k;
    if (chosen == nullptr)
        return missing("unknown kind");
    const bool bindfs = kind == "bindfs" || kind == "bindfs-uncached";
    const bool fuse = kind == "exfat-fuse" || kind == "fusefat" || bindfs;
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control") || (fuse && !fs::exists("/dev/fuse")))
        return missing("needs root, loop devices and /dev/fuse");
    for (const std::string& program : chosen->needs)
        if (!KorvexTest::HaveProgram(program))
            return missing(program + " is not installed (scripts/packages.txt)");
    KorvexTest::TempDir work;
    const std::string image = work.File("disk.img");
    const std::string folder = work.File("disk");
    const std::string real = work.File("real");
    fs::create_directory(folder);
    fs::create_directory(real);
    if (!chosen->make.empty())
    {
        WriteFileBytes(image, "");
        fs::resize_file(image, bytes);
        std::vector<std::string> make = chosen->make;
        make.push_back(image);
        const KorvexTest::CommandResult made = KorvexTest::RunCommand(make);
        if (made.exitCode != 0)
            return missing(made.output);
    }
    return KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string(KorvexTest::SmallFileSystemUnavailable) + "no mount namespace: " +
                       std::strerror(errno);
            std::vector<std::string> mount = {"mount", "-o", "loop", image, folder};
            if (kind == "exfat-fuse")
                mount = {"mount", "-o", "loop", "-t", "exfat-fuse", image, folder};
            else if (kind == "fusefat")
                mount = {"fusefat", "-o", "rw+", image, folder};
            else if (bindfs || kind == "overlayfs")
            {
                const std::string size = "size=" + std::to_string(bytes);
                if (::mount("tmpfs", real.c_str(), "tmpfs", 0, size.c_str()) != 0)
                    return std::string(KorvexTest::SmallFileSystemUnavailable) + "no tmpfs: " + std::strerror(errno);
                mount = {"bindfs", real, folder};
                if (kind == "bindfs-uncached")
                    mount = {"bindfs", "-o", "attr_timeout=0,entry_timeout=0", real, folder};
                if (kind == "overlayfs")
                {
                    for (const char* layer : {"/lower", "/upper", "/work"})
                        fs::create_directory(real + layer);
                    const std::string layers =
                        "lowerdir=" + real + "/lower,upperdir=" + real + "/upper,workdir=" + real + "/work";
                    mount = {"mount", "-t", "overlay", "overlay", "-o", layers, folder};
                }
            }
            const KorvexTest::CommandResult mounted = KorvexTest::RunCommand(mount);
            if (mounted.exitCode != 0)
                return std::string(KorvexTest::SmallFileSystemUnavailable) + kind + ": " + mounted.output;
            std::string text;
            try
            {
                text = body(folder);
            }
            catch (const std::exception& e)
            {
                text = std::string("threw: ") + e.what();
            }
            // The FUSE daemon ends with its mount.
            if (KorvexTest::RunCommand({"umount", folder}).exitCode != 0)
                ::umount2(folder.c_str(), MNT_DETACH);
            return text;
        });
}

bool Unavailable(const KorvexTest::ChildResult& result)
{
    return result.text.compare(0, std::strlen(KorvexTest::SmallFileSystemUnavailable),
                               KorvexTest::SmallFileSystemUnavailable) == 0;
}

// Fills the folder's file system and gives back the given room: a file of that size is
// written first, the rest filled (in large steps where the file system takes room without
// writing, so that one of hundreds of megabytes fills at once) and the first file removed
// (btrfs cannot even cut a file short once it is full).
bool LeaveFreeQuickly(const std::string& folder, off_t bytes)
{
    const std::string reserve = folder + "/reserve";
    WriteFileBytes(reserve, std::string(static_cast<size_t>(bytes), 'r'));
    ::sync();
    const std::string filler = folder + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    off_t at = 0;
    for (off_t step = off_t(1) << 30; step >= 64 * 1024;)
    {
        if (::fallocate(fd, 0, at, step) == 0)
            at += step;
        else if (errno == ENOSPC)
            step /= 2;
        else
            break;
    }
    const std::string block(64 * 1024, 'f');
    int error = 0;
    for (size_t size = block.size(); size > 0; size = size > 1 ? size / 2 : 0)
    {
        for (ssize_t n; (n = ::pwrite(fd, block.data(), size, at)) > 0;)
            at += n;
        error = errno;
    }
    ::close(fd);
    const bool left = error == ENOSPC && ::unlink(reserve.c_str()) == 0;
    ::sync();
    return left;
}

// Whether the folder's file system takes no fallocate of any kind (a scratch file's).
bool TakesNoFallocate(const std::string& folder)
{
    const std::string scratch = folder + "/scratch";
    const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool none = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) != 0 &&
                      (errno == EOPNOTSUPP || errno == ENOSYS) && ::fallocate(fd, 0, 0, 4096) != 0 &&
                      (errno == EOPNOTSUPP || errno == ENOSYS);
    ::close(fd);
    ::unlink(scratch.c_str());
    return none;
}

// A copy over a file with other names on file systems that do not write a file's blocks in
// place (btrfs copies on write; XFS shares blocks), have no fallocate (ext2), or pass the work
// on to another (bindfs through FUSE, overlayfs's upper layer): the copy either gives every
// name the new bytes whole, or answers false and leaves every name byte for byte as it was.
// btrfs and XFS give the file the staged copy's blocks in one step, so a copy whose staged
// copy fits is done even where writing over the old bytes would find no room; XFS without
// shared blocks, nearly full, takes the room it already has; ext2 takes the room of the
// target's holes before its bytes change; through FUSE and overlayfs the file system
// underneath takes the room when asked, as cp finds it. Each refusal is for want of room.
TEST_F(FilesAndFolders, ACopyIntoAFileWithOtherNamesIsWholeOrRefusedOnEveryFileSystem)
{
    constexpr off_t MiB = 1024 * 1024;
    const std::string source = Path("source");
    WriteFileBytes(source, std::string(4 * MiB, 'n'));
    struct Case
    {
        const char* fileSystem;
        size_t size;
        bool sparse; // the target: 4 MiB with bytes at both ends and a hole between
        off_t free;
        const char* expected;
    };
    const Case cases[] = {
        {"btrfs", 64 * MiB, false, 6 * MiB, "copied"},
        {"btrfs", 64 * MiB, false, 40 * MiB, "copied"},
        {"btrfs", 64 * MiB, false, MiB, "refused: no room"},
        {"xfs", 300 * MiB, false, 6 * MiB, "copied"},
        {"xfs", 300 * MiB, true, 6 * MiB, "copied"},
        {"xfs-noreflink", 300 * MiB, false, 5 * MiB, "copied"},
        {"xfs-noreflink", 300 * MiB, true, 6 * MiB, "refused: no room"},
        {"ext2", 32 * MiB, true, 6 * MiB, "refused: no room"},
        {"ext2", 32 * MiB, true, 12 * MiB, "copied"},
        {"ext2", 32 * MiB, false, 6 * MiB, "copied"},
        {"bindfs", 32 * MiB, true, 6 * MiB, "refused: no room"},
        {"bindfs", 32 * MiB, false, 12 * MiB, "copied"},
        {"overlayfs", 32 * MiB, true, 6 * MiB, "refused: no room"},
        {"overlayfs", 32 * MiB, false, 12 * MiB, "copied"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.fileSystem) + (c.sparse ? ", sparse" : ", whole") + ", free " +
                     std::to_string(c.free / MiB) + " MiB");
        const KorvexTest::ChildResult result = RunOnFileSystem(
            c.fileSystem, c.size,
            [&](const std::string& folder) -> std::string
            {
                const std::string target = folder + "/target";
                const std::string other = folder + "/other";
                std::string old(4 * MiB, 'o');
                if (c.sparse)
                {
                    WriteFileBytes(target, "");
                    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
                    const bool written = fd >= 0 && ::pwrite(fd, "head", 4, 0) == 4 &&
                                         ::pwrite(fd, "tail", 4, 4 * MiB - 4) == 4 && ::close(fd) == 0;
                    if (!written)
                        return "cannot prepare";
                    old = "head" + std::string(4 * MiB - 8, '\0') + "tail";
                }
                else
                    WriteFileBytes(target, old);
                if (::link(target.c_str(), other.c_str()) != 0 || !LeaveFreeQuickly(folder, c.free))
                    return std::string("cannot prepare: ") + std::strerror(errno);
                const std::string identity = Identity(target);
                const int error = FileSystem::CopyFile(source, target, false);
                const bool copied = error == 0;
                const std::string expected = copied ? ReadFileBytes(source) : old;
                std::string seen = copied            ? "copied"
                                   : error == ENOSPC ? "refused: no room"
                                   : error == FileSystem::NoRoomKnownError
                                       ? "refused: room unknown"
                                       : "refused: " + std::string(std::strerror(error));
                for (const std::string& name : {target, other})
                    if (ReadFileBytes(name) != expected)
                        seen += ", " + fs::path(name).filename().string() + " changed";
                if (Identity(target) != identity || Identity(other) != identity)
                    seen += ", another file";
                const bool passesOn = std::string(c.fileSystem) == "bindfs";
                return seen + (passesOn && TakesNoFallocate(folder) ? "; no fallocate underneath" : "");
            });
        if (Unavailable(result))
        {
            std::cout << "[ SKIPPED  ] " << result.text << std::endl;
            continue;
        }
        // Some versions of bindfs pass no fallocate on: the room for the copy cannot be known.
        const std::string noFallocate = "; no fallocate underneath";
        EXPECT_EQ(result.text, result.text.find(noFallocate) == std::string::npos
                                   ? std::string(c.expected)
                                   : "refused: room unknown" + noFallocate);
    }
}

// Writers that must never replace a file, and writers that replace one keeping its mode, on
// file systems without RENAME_NOREPLACE and hard links (exFAT through FUSE), and without modes
// (FAT through FUSE, where chmod answers ENOSYS): a new file is made, one that is there stays,
// and a replacement takes the file's place; each reads back.
TEST_F(FilesAndFolders, NewFilesAndReplacementsWorkWithoutHardLinksOrModes)
{
    for (const char* kind : {"exfat-fuse", "fusefat"})
    {
        SCOPED_TRACE(kind);
        const KorvexTest::ChildResult result = RunOnFileSystem(
            kind, 16 * 1024 * 1024,
            [&](const std::string& folder) -> std::string
            {
                std::string seen;
                const auto check = [&seen](const char* what, bool held)
                { seen += std::string(held ? "" : " not") + " " + what + ";"; };
                const std::string fresh = folder + "/fresh.txt";
                check("new file", FileSystem::WriteNewFile(fresh, "fresh") == 0 && ReadFileBytes(fresh) == "fresh");
                check("kept", FileSystem::WriteNewFile(fresh, "other") == EEXIST && ReadFileBytes(fresh) == "fresh");
                WriteFileBytes(folder + "/source.txt", "copied");
                check("copy new", CUtils::CopyFileKX(W(folder + "/source.txt"), W(folder + "/copy.txt"), true) &&
                                      ReadFileBytes(folder + "/copy.txt") == "copied");
                check("copy kept", !CUtils::CopyFileKX(W(folder + "/source.txt"), W(fresh), true) &&
                                       ReadFileBytes(fresh) == "fresh");
                check("replaced", FileSystem::ReplaceFile(fresh, "replaced", FileSystem::NewFile::Document) == 0 &&
                                      ReadFileBytes(fresh) == "replaced");
                check("copied over", CUtils::CopyFileKX(W(folder + "/source.txt"), W(fresh), false) &&
                                         ReadFileBytes(fresh) == "copied");
                const std::wstring marked = CUtils::CreateMarkedTempDir(W(folder), L"marked-");
                check("marked folder", !marked.empty() && fs::is_directory(N(marked)));
                if (!marked.empty())
                    CUtils::RemoveMarkedTempDir(marked);
                std::vector<std::string> names = KorvexTest::FileNames(folder);
                std::sort(names.begin(), names.end());
                check("nothing else left", names == std::vector<std::string>{"copy.txt", "fresh.txt", "source.txt"});
                // A writer's turn, as the settings take it (its lock files stay).
                FileSystem::FilePlace place;
                bool turned = place.Open(fresh) == 0;
                if (turned)
                {
                    FileSystem::WriterTurn turn(place, 1000, [] { return false; });
                    turned = turn.Error() == 0 &&
                             FileSystem::ReplaceFile(place, "turned", FileSystem::NewFile::Private) == 0;
                }
                check("replaced in turn", turned && ReadFileBytes(fresh) == "turned");
                return seen;
            });
        if (Unavailable(result))
        {
            std::cout << "[ SKIPPED  ] " << result.text << std::endl;
            continue;
        }
        EXPECT_EQ(result.text, " new file; kept; copy new; copy kept; replaced; copied over; marked folder; nothing "
                               "else left; replaced in turn;");
    }
}

// Archives on file systems without modes or hard links (FAT and exFAT through FUSE): a new
// archive is saved, and saved again over itself in a writer's turn (whose lock files get the
// mount's mode and go); python's zipfile reads both entries and nothing else is left.
TEST_F(FilesAndFolders, ArchivesAreSavedAndRewrittenWithoutModesOrHardLinks)
{
    for (const char* kind : {"fusefat", "exfat-fuse"})
    {
        SCOPED_TRACE(kind);
        const KorvexTest::ChildResult result = RunOnFileSystem(
            kind, 16 * 1024 * 1024,
            [&](const std::string& folder) -> std::string
            {
                const std::string path = folder + "/archive.zip";
                std::string seen;
                {
                    ZipFile zip(W(path), nullptr, true, false, false);
                    zip.AddFile(L"a.txt", std::string("first"), false);
                    seen += "made " + std::to_string(zip.Close());
                }
                {
                    ZipFile zip(W(path), nullptr, false, false, false);
                    zip.AddFile(L"b.txt", std::string("second"), false);
                    seen += ", rewritten " + std::to_string(zip.Close());
                }
                seen += "; " + KorvexTest::RunCommand({"python3", "-c",
                                                       "import sys, zipfile\n"
                                                       "z = zipfile.ZipFile(sys.argv[1])\n"
                                                       "assert z.testzip() is None\n"
                                                       "print(*(z.read(n).decode() for n in z.namelist()))",
                                                       path})
                                   .output;
                for (const std::string& name : KorvexTest::FileNames(folder))
                    if (name != "archive.zip")
                        seen += "left " + name + "; ";
                return seen;
            });
        if (Unavailable(result))
        {
            std::cout << "[ SKIPPED  ] " << result.text << std::endl;
            continue;
        }
        EXPECT_EQ(result.text, "made 0, rewritten 0; first second\n");
    }
}

// Two programs writing settings at once on FAT through FUSE, which may give a file just
// renamed in as zeros for a moment: every key a write answered true for is in the file at
// the end (read by this library and by python's configparser), whatever writes were refused.
TEST_F(FilesAndFolders, SettingsWritersOnFatKeepEveryKeyTheyReportedWritten)
{
    constexpr int KeysPerWriter = 40;
    const KorvexTest::ChildResult result = RunOnFileSystem(
        "fusefat", 16 * 1024 * 1024,
        [&](const std::string& folder) -> std::string
        {
            const std::string path = folder + "/config.ini";
            WriteFileBytes(path, "[Zentrak]\n");
            std::vector<std::function<std::string()>> writers;
            for (const char* writer : {"a", "b"})
                writers.push_back(
                    [&path, writer]
                    {
                        std::string written;
                        for (int k = 0; k < KeysPerWriter; ++k)
                        {
                            const std::string key = std::string(writer) + std::to_string(k);
                            if (KorvexTest::FileConfig(path).SetProperty(key, std::string("v") + key))
                                written += key + " ";
                        }
                        return written;
                    });
            std::vector<std::string> reported;
            for (const KorvexTest::ChildResult& writer : KorvexTest::RunInChildProcesses(writers))
            {
                std::istringstream keys(writer.text);
                for (std::string key; keys >> key;)
                    reported.push_back(key);
            }
            if (reported.empty())
                return "no write was taken";
            std::string seen;
            const std::string text = ReadFileBytes(path);
            if (text.find('\0') != std::string::npos)
                seen += "NUL bytes in the file; ";
            KorvexTest::FileConfig config(path);
            std::vector<std::string> argv = {
                "python3", "-c",
                "import configparser, sys\n"
                "parser = configparser.ConfigParser(interpolation=None, strict=True)\n"
                "parser.read(sys.argv[1], encoding='utf-8')\n"
                "for key in sys.argv[2:]:\n"
                "    if parser['Zentrak'].get(key) != 'v' + key: print('python lost', key)\n",
                path};
            for (const std::string& key : reported)
            {
                argv.push_back(key);
                if (config.GetProperty(key) != W("v" + key))
                    seen += "lost " + key + "; ";
            }
            seen += KorvexTest::RunCommand(argv).output;
            return seen;
        });
    if (Unavailable(result))
    {
        std::cout << "[ SKIPPED  ] " << result.text << std::endl;
        return;
    }
    EXPECT_EQ(result.text, "");
}

// A live mark is held where others test it, on every file system a folder may be on: also
// through FUSE, where each name of a file may be a node of its own with locks of its own
// (bindfs), and where there are no hard links (exFAT). While its maker lives nobody takes it;
// once its maker has gone (killed without letting go), the next taker does; and a folder made
// marked in a shared folder stays while its maker lives, whoever cleans the folder.
TEST_F(FilesAndFolders, ALiveMarkIsHeldUnderItsNameOnEveryFileSystem)
{
    for (const char* kind : {"bindfs", "exfat-fuse", "ext2"})
    {
        SCOPED_TRACE(kind);
        const KorvexTest::ChildResult result = RunOnFileSystem(
            kind, 16 * 1024 * 1024,
            [&](const std::string& folder) -> std::string
            {
                std::string seen;
                const std::string path = folder + "/.work.lock";
                FileSystem::LiveMark held;
                FileSystem::LiveMark taker;
                seen += held.Make(path) == 0 ? "made" : "not made";
                seen += taker.TakeAbandoned(path, ::geteuid()) == EWOULDBLOCK ? ", held" : ", taken from its maker";
                held.Release();
                seen += taker.TakeAbandoned(path, ::geteuid()) == ENOENT ? ", released" : ", still there";
                const pid_t maker = ::fork();
                if (maker == 0)
                {
                    FileSystem::LiveMark mark;
                    ::_exit(mark.Make(path) == 0 ? 0 : 1); // gone without letting go
                }
                int status = 0;
                ::waitpid(maker, &status, 0);
                seen += WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                                taker.TakeAbandoned(path, ::geteuid()) == 0
                            ? ", taken once its maker had gone"
                            : ", not taken";
                taker.Release();
                const std::string live = N(CUtils::CreateMarkedTempDir(W(folder), L"live-"));
                WriteFileBytes(live + "/work.txt", "work");
                const std::string next = N(CUtils::CreateMarkedTempDir(W(folder), L"live-"));
                seen += ReadFileBytes(live + "/work.txt") == "work" && !next.empty() ? ", folder kept"
                                                                                    : ", folder lost";
                CUtils::RemoveMarkedTempDir(W(next));
                CUtils::RemoveMarkedTempDir(W(live));
                for (const std::string& name : KorvexTest::FileNames(folder))
                    if (name != "lost+found")
                        seen += ", left " + name;
                return seen;
            });
        if (Unavailable(result))
        {
            std::cout << "[ SKIPPED  ] " << result.text << std::endl;
            continue;
        }
        EXPECT_EQ(result.text, "made, held, released, taken once its maker had gone, folder kept");
    }
}

// The bindfs process serving the view of source at folder, found by its command line; 0 when
// there is none.
pid_t FuseServerOf(const std::string& source, const std::string& folder)
{
    const std::string ending = " " + source + " " + folder + " ";
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string line = ReadFileBytes("/proc/" + pid + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.rfind("bindfs ", 0) == 0 && line.size() > ending.size() &&
            line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
            return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

// Another process of the user works on a file system that does not answer (its FUSE server
// stopped, as a debugger or a stalled share leaves one): clearing the temporary folder, which
// looks at what every process holds, asks no such file system and ends, keeps what a live
// process holds and removes what older versions left loose.
TEST_F(FilesAndFolders, ClearingTheTemporaryFolderEndsBesideAFileSystemThatDoesNotAnswer)
{
    const std::string temp = TempFolder();
    const KorvexTest::ChildResult result = RunOnFileSystem(
        "bindfs-uncached", 16 * 1024 * 1024,
        [&](const std::string& folder) -> std::string
        {
            const pid_t server = FuseServerOf(fs::path(folder).parent_path().string() + "/real", folder);
            if (server == 0)
                return "no FUSE server found";
            WriteFileBytes(folder + "/held.txt", "held");
            const int held = ::open((folder + "/held.txt").c_str(), O_RDONLY | O_CLOEXEC);
            if (held < 0 || ::chdir(folder.c_str()) != 0)
                return "cannot work on the mount";
            CUtils::GetTempPathKX();
            WriteFileBytes(temp + "/old.tmp", "an older version's");
            WriteFileBytes(temp + "/in-use.tmp", "in use");
            const int inUse = ::open((temp + "/in-use.tmp").c_str(), O_RDONLY | O_CLOEXEC);
            int done[2];
            if (inUse < 0 || ::pipe2(done, O_CLOEXEC) != 0)
                return "no descriptors";
            // The mount keeps no attributes: every look at the held file asks the server.
            ::kill(server, SIGSTOP);
            const pid_t clearer = ::fork();
            if (clearer == 0)
            {
                CUtils::ClearTempDir();
                ::_exit(0);
            }
            ::close(done[1]);
            // Only a hang runs into this: the server then goes on, which releases the clearing.
            pollfd ended = {done[0], POLLIN, 0};
            const bool endedAlone = ::poll(&ended, 1, 120000) == 1;
            ::kill(server, SIGCONT);
            int status = 0;
            ::waitpid(clearer, &status, 0);
            ::close(done[0]);
            ::close(inUse);
            ::close(held);
            ::chdir("/");
            std::string seen = endedAlone ? "ended" : "waited for the stopped file system";
            seen += fs::exists(temp + "/old.tmp") ? ", left old.tmp" : "";
            seen += fs::exists(temp + "/in-use.tmp") ? ", kept in-use.tmp" : "";
            return seen;
        });
    if (Unavailable(result))
        GTEST_SKIP() << result.text;
    EXPECT_EQ(result.text, "ended, kept in-use.tmp");
}

// A mark counts only when it belongs to the owner of the folder it marks: another user's mark
// file put beside a user's unmarked folder in a shared folder makes no cleaning remove that
// folder, nor is it taken; the user's own abandoned mark still lets its folder go.
TEST_F(FilesAndFolders, AMarkOfAnotherUserBesideAFolderCountsForNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's mark needs root to give it away";
    constexpr uid_t OtherUser = 65534;
    KorvexTest::TempDir shared;
    ASSERT_EQ(0, ::chmod(shared.Path().c_str(), 01777));
    const std::string theirs = "viewshell-Ab12cd";
    fs::create_directory(shared.File(theirs));
    WriteFileBytes(shared.File(theirs + "/mine.txt"), "mine");
    const std::string planted = shared.File("." + theirs + ".lock");
    WriteFileBytes(planted, "");
    ASSERT_EQ(0, ::chown(planted.c_str(), OtherUser, OtherUser));
    FileSystem::LiveMark taker;
    EXPECT_EQ(taker.TakeAbandoned(planted, ::geteuid()), FileSystem::LiveMark::ForeignMarkError);

    const std::string made = N(CUtils::CreateMarkedTempDir(W(shared.Path()), L"viewshell-"));
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(ReadFileBytes(shared.File(theirs + "/mine.txt")), "mine");
    EXPECT_TRUE(fs::exists(planted));
    CUtils::RemoveMarkedTempDir(W(made));

    // The user's own mark, its maker gone, lets the folder go.
    const KorvexTest::ChildResult ended = KorvexTest::RunInChildProcess(
        [&] { return N(CUtils::CreateMarkedTempDir(W(shared.Path()), L"viewshell-")); });
    ASSERT_TRUE(fs::is_directory(ended.text));
    const std::string next = N(CUtils::CreateMarkedTempDir(W(shared.Path()), L"viewshell-"));
    EXPECT_FALSE(fs::exists(ended.text));
    EXPECT_TRUE(fs::exists(shared.File(theirs + "/mine.txt")));
    CUtils::RemoveMarkedTempDir(W(next));
}

// A copy killed while it writes over the bytes of a file with other names (here by the
// system, at the size this process may write, once the whole copy was staged) leaves the file
// part new, part old, and the whole new copy beside it (".NAME.kx-copy~" and six characters,
// private). Another copy stopped before its end leaves both; copying the kept copy over the
// file finishes the killed one (the kept copy, its source, stays); the next copy into the
// file, once the file is whole, removes it.
TEST_F(FilesAndFolders, ACopyKilledWhileItWritesOverAFileWithOtherNamesLeavesTheWholeCopyBesideIt)
{
    constexpr off_t KiB = 1024;
    const std::string folder = Path("linked");
    fs::create_directories(folder);
    const std::string target = folder + "/target";
    const std::string other = folder + "/other";
    const std::string fresh(512 * KiB, 'n');
    WriteFileBytes(Path("source"), fresh);
    WriteFileBytes(Path("later"), "later");
    WriteFileBytes(target, std::string(1024 * KiB, 'o'));
    ASSERT_EQ(0, ::link(target.c_str(), other.c_str()));
    const KorvexTest::ChildResult killed = KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            const struct rlimit noCore = {0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            std::signal(SIGXFSZ, SIG_DFL);
            int64_t staged = 0;
            const int error = FileSystem::CopyFile(Path("source"), target, false,
                                                   [&](int64_t bytes)
                                                   {
                                                       staged += bytes;
                                                       const struct rlimit fileSize = {256 * KiB, 256 * KiB};
                                                       if (staged == static_cast<int64_t>(fresh.size()))
                                                           ::setrlimit(RLIMIT_FSIZE, &fileSize);
                                                   });
            return "not killed: " + std::to_string(error);
        });
    ASSERT_EQ(killed.signal, SIGXFSZ) << killed.text;
    const std::string mixed = std::string(256 * KiB, 'n') + std::string(768 * KiB, 'o');
    EXPECT_TRUE(ReadFileBytes(target) == mixed && ReadFileBytes(other) == mixed);
    const auto beside = [&]
    {
        std::vector<std::string> names = KorvexTest::FileNames(folder);
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& name)
                                   { return name == "target" || name == "other"; }),
                    names.end());
        return names;
    };
    ASSERT_EQ(beside().size(), 1u);
    const std::string kept = folder + "/" + beside().front();
    EXPECT_EQ(beside().front().compare(0, 16, ".target.kx-copy~"), 0) << beside().front();
    EXPECT_EQ(beside().front().size(), 22u) << beside().front();
    EXPECT_TRUE(ReadFileBytes(kept) == fresh);
    EXPECT_EQ(ModeOf(kept), 0600u);

    EXPECT_THROW(FileSystem::CopyFile(Path("later"), target, false,
                                      [](int64_t) { throw std::runtime_error("stopped"); }),
                 std::runtime_error);
    EXPECT_EQ(beside(), std::vector<std::string>{fs::path(kept).filename().string()});
    EXPECT_TRUE(ReadFileBytes(target) == mixed);

    EXPECT_TRUE(CUtils::CopyFileKX(W(kept), W(target), false));
    EXPECT_TRUE(ReadFileBytes(target) == fresh && ReadFileBytes(other) == fresh);
    EXPECT_EQ(beside(), std::vector<std::string>{fs::path(kept).filename().string()});

    EXPECT_TRUE(CUtils::CopyFileKX(WPath("later"), W(target), false));
    EXPECT_EQ(ReadFileBytes(other), "later");
    EXPECT_TRUE(beside().empty()) << beside().front();
}

TEST_F(FilesAndFolders, CopyFileToPathOntoItsOwnFolderLeavesItAlone)
{
    WriteFileBytes(Path("f.txt"), "content");
    EXPECT_TRUE(CUtils::CopyFileToPath(WPath("f.txt"), W(m_dir.Path())));
    EXPECT_EQ("content", ReadFileBytes(Path("f.txt")));

    EXPECT_TRUE(CUtils::CopyFileToPath(WPath("f.txt"), WPath("new/folder")));
    EXPECT_EQ("content", ReadFileBytes(Path("new/folder/f.txt")));
}

TEST_F(FilesAndFolders, CopyFilesToPathWithoutOverwriteSkipsPresentTargets)
{
    fs::create_directories(Path("src"));
    fs::create_directories(Path("dst"));
    std::vector<std::wstring> files;
    for (const char* name : {"one", "two", "three"})
    {
        WriteFileBytes(Path(std::string("src/") + name), name);
        files.push_back(WPath(std::string("src/") + name));
    }
    WriteFileBytes(Path("dst/two"), "present");
    EXPECT_FALSE(CUtils::CopyFilesToPath(files, WPath("dst"), false));
    EXPECT_EQ("one", ReadFileBytes(Path("dst/one")));
    EXPECT_EQ("present", ReadFileBytes(Path("dst/two")));
    EXPECT_EQ("three", ReadFileBytes(Path("dst/three")));

    EXPECT_TRUE(CUtils::CopyFilesToPath(files, WPath("dst"), true));
    EXPECT_EQ("two", ReadFileBytes(Path("dst/two")));

    // Subfolders are not copied.
    fs::create_directories(Path("src/sub"));
    EXPECT_TRUE(CUtils::CopyDirectoryNonRecursive(WPath("src"), WPath("copy"), false));
    EXPECT_EQ("three", ReadFileBytes(Path("copy/three")));
    EXPECT_FALSE(fs::exists(Path("copy/sub")));
}

TEST_F(FilesAndFolders, RenameOntoExistingTargets)
{
    WriteFileBytes(Path("from"), "from");
    WriteFileBytes(Path("to"), "to");
    EXPECT_FALSE(CUtils::RenameFileKX(WPath("from"), WPath("to"), false));
    EXPECT_EQ("from", ReadFileBytes(Path("from")));
    EXPECT_EQ("to", ReadFileBytes(Path("to")));

    EXPECT_TRUE(CUtils::RenameFileKX(WPath("from"), WPath("to"), true));
    EXPECT_FALSE(fs::exists(Path("from")));
    EXPECT_EQ("from", ReadFileBytes(Path("to")));

    EXPECT_FALSE(CUtils::RenameFileKX(WPath("missing"), WPath("x"), true));

    // A folder as the target goes with its tree when replace is asked.
    fs::create_directories(Path("dir/sub"));
    WriteFileBytes(Path("dir/sub/f"), "x");
    EXPECT_FALSE(CUtils::RenameFileKX(WPath("to"), WPath("dir"), false));
    EXPECT_TRUE(fs::is_directory(Path("dir")));
    EXPECT_TRUE(CUtils::RenameFileKX(WPath("to"), WPath("dir"), true));
    EXPECT_EQ("from", ReadFileBytes(Path("dir")));

    // Folders move too.
    fs::create_directories(Path("folder/inner"));
    EXPECT_TRUE(CUtils::RenameFileKX(WPath("folder"), WPath("moved"), false));
    EXPECT_TRUE(fs::is_directory(Path("moved/inner")));
}

// A move or copy onto the file itself, however the target is spelled or reached (another
// path, a hard link, a link to it), succeeds and changes nothing.
TEST_F(FilesAndFolders, MovesAndCopiesOntoThemselvesChangeNothing)
{
    fs::create_directories(Path("w/d/sub"));
    WriteFileBytes(Path("w/a.txt"), "a");
    WriteFileBytes(Path("w/d/sub/s.txt"), "s");
    ASSERT_EQ(0, ::link(Path("w/a.txt").c_str(), Path("w/hard.txt").c_str()));
    fs::create_symlink(Path("w/a.txt"), Path("w/link.txt"));
    fs::create_symlink("d", Path("w/dlink"));
    const std::string before = TreeOf(Path("w"));
    const std::string w = Path("w");
    struct Case
    {
        const char* what;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"rename the same text", [&] { return CUtils::RenameFileKX(W(w + "/a.txt"), W(w + "/a.txt"), true); }},
        {"rename through .", [&] { return CUtils::RenameFileKX(W(w + "/a.txt"), W(w + "/./a.txt"), true); }},
        {"rename through //", [&] { return CUtils::RenameFileKX(W(w + "/a.txt"), W(w + "//a.txt"), true); }},
        {"rename through ..", [&] { return CUtils::RenameFileKX(W(w + "/a.txt"), W(w + "/d/../a.txt"), true); }},
        {"rename onto a hard link", [&] { return CUtils::RenameFileKX(W(w + "/a.txt"), W(w + "/hard.txt"), true); }},
        {"rename onto a link to it", [&] { return CUtils::RenameFileKX(W(w + "/a.txt"), W(w + "/link.txt"), true); }},
        {"rename its link onto it", [&] { return CUtils::RenameFileKX(W(w + "/link.txt"), W(w + "/a.txt"), true); }},
        {"rename a folder onto itself", [&] { return CUtils::RenameFileKX(W(w + "/d"), W(w + "/d"), true); }},
        {"rename a folder onto d/", [&] { return CUtils::RenameFileKX(W(w + "/d"), W(w + "/d/"), true); }},
        {"rename a folder onto d/.", [&] { return CUtils::RenameFileKX(W(w + "/d"), W(w + "/d/."), true); }},
        {"rename a folder onto its link", [&] { return CUtils::RenameFileKX(W(w + "/d"), W(w + "/dlink"), true); }},
        {"copy into its folder/.", [&] { return CUtils::CopyFileToPath(W(w + "/a.txt"), W(w + "/.")); }},
        {"copy into its folder//", [&] { return CUtils::CopyFileToPath(W(w + "/a.txt"), W(w + "//")); }},
        {"copy into d/..", [&] { return CUtils::CopyFileToPath(W(w + "/a.txt"), W(w + "/d/..")); }},
        {"copy onto a hard link", [&] { return CUtils::CopyFileKX(W(w + "/a.txt"), W(w + "/hard.txt"), false); }},
        {"copy onto a link to it", [&] { return CUtils::CopyFileKX(W(w + "/a.txt"), W(w + "/link.txt"), false); }},
        {"copy through ..", [&] { return CUtils::CopyFileKX(W(w + "/a.txt"), W(w + "/d/../a.txt"), false); }},
    };
    for (const Case& c : cases)
    {
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(before, TreeOf(w)) << c.what;
    }
}

// A folder is never moved into itself or onto a folder that holds it: refused before
// anything is deleted, whatever the spelling.
TEST_F(FilesAndFolders, FoldersNeverMoveIntoThemselvesOrOntoWhatHoldsThem)
{
    fs::create_directories(Path("w/p/child/inner"));
    fs::create_directories(Path("w/d/sub"));
    WriteFileBytes(Path("w/p/other.txt"), "other");
    WriteFileBytes(Path("w/p/child/inner/c.txt"), "c");
    WriteFileBytes(Path("w/p/file.txt"), "f");
    WriteFileBytes(Path("w/d/sub/s.txt"), "s");
    WriteFileBytes(Path("w/d/top.txt"), "t");
    fs::create_symlink("p", Path("w/plink"));
    const std::string before = TreeOf(Path("w"));
    const std::string w = Path("w");
    const std::pair<std::string, std::string> cases[] = {
        {"/p/child", "/p"},
        {"/p/file.txt", "/p"},
        {"/p/child/inner", "/p"},
        {"/p/child/inner/c.txt", "/p/./"},
        {"/p/child", "/plink"},
        {"/d", "/d/sub"},
        {"/d", "/d/sub/new"},
        {"/d", "/d/./sub"},
        {"/d", "/d/sub/../sub/s.txt"},
        {"/p", "/plink/child"},
    };
    for (const auto& [from, to] : cases)
    {
        EXPECT_FALSE(CUtils::RenameFileKX(W(w + from), W(w + to), true)) << from << " onto " << to;
        EXPECT_EQ(before, TreeOf(w)) << from << " onto " << to;
    }
}

// What a rename cannot replace at once (a folder, or a file where a folder goes) is put
// aside and removed only once the source has its place; a source that cannot take it
// (another file system) leaves both as they were. A read-only file is not replaced.
TEST_F(FilesAndFolders, ATargetIsReplacedOnlyWhenTheSourceTakesItsPlace)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::string&)> makeSource;
        std::function<void(const std::string&)> makeTarget;
        std::string moved; // the target's tree afterwards (relative to the target)
    };
    const auto file = [](const char* text) { return [text](const std::string& p) { WriteFileBytes(p, text); }; };
    const auto folder = [](const char* text)
    {
        return [text](const std::string& p)
        {
            fs::create_directories(p + "/sub");
            WriteFileBytes(p + "/sub/f.txt", text);
            WriteFileBytes(p + "/.hidden", text);
        };
    };
    const Case cases[] = {
        {"file onto file", file("new"), file("old"), "new"},
        {"file onto folder", file("new"), folder("old"), "new"},
        {"folder onto file", folder("new"), file("old"), "[.hidden,sub,sub/f.txt]new"},
        {"folder onto folder", folder("new"), folder("old"), "[.hidden,sub,sub/f.txt]new"},
        {"folder onto an empty folder", folder("new"), [](const std::string& p) { fs::create_directories(p); },
         "[.hidden,sub,sub/f.txt]new"},
    };
    const auto describe = [](const std::string& path)
    {
        if (fs::is_symlink(fs::symlink_status(path)))
            return std::string("link");
        if (!fs::is_directory(path))
            return fs::exists(path) ? ReadFileBytes(path) : std::string("missing");
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(path); it != fs::recursive_directory_iterator(); ++it)
            names.push_back(it->path().lexically_relative(path).string());
        std::sort(names.begin(), names.end());
        std::string text = "[";
        for (const auto& name : names)
            text += (text.size() > 1 ? "," : "") + name;
        return text + "]" + (fs::exists(path + "/sub/f.txt") ? ReadFileBytes(path + "/sub/f.txt") : "");
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string folderPath = Path("case" + std::to_string(n++));
        fs::create_directories(folderPath);
        c.makeSource(folderPath + "/from");
        c.makeTarget(folderPath + "/to");
        EXPECT_TRUE(CUtils::RenameFileKX(W(folderPath + "/from"), W(folderPath + "/to"), true)) << c.what;
        EXPECT_EQ(c.moved, describe(folderPath + "/to")) << c.what;
        // Nothing else is left in the folder: neither the source nor what was put aside.
        EXPECT_EQ(1, std::distance(fs::directory_iterator(folderPath), fs::directory_iterator())) << c.what;

        // Where the source cannot go (another file system), nothing changes.
        const std::string mount = folderPath + "/mnt";
        fs::create_directories(mount);
        c.makeSource(folderPath + "/from");
        const auto crossed = RunOnPrivateTmpfs(mount, false,
                                               [&]
                                               {
                                                   c.makeTarget(mount + "/to");
                                                   const std::string before = describe(mount + "/to");
                                                   const bool done = CUtils::RenameFileKX(
                                                       W(folderPath + "/from"), W(mount + "/to"), true);
                                                   return std::string(done ? "moved" : "refused") +
                                                          (describe(mount + "/to") == before ? ", kept" : ", lost");
                                               });
        EXPECT_EQ("refused, kept", crossed.text) << c.what;
        EXPECT_NE("missing", describe(folderPath + "/from")) << c.what;
    }

    // A link in the target's place is replaced as a link; what it leads to stays.
    WriteFileBytes(Path("shared.txt"), "shared");
    WriteFileBytes(Path("src.txt"), "src");
    fs::create_symlink(Path("shared.txt"), Path("dst.txt"));
    EXPECT_TRUE(CUtils::RenameFileKX(WPath("src.txt"), WPath("dst.txt"), true));
    EXPECT_EQ("src", ReadFileBytes(Path("dst.txt")));
    EXPECT_FALSE(fs::is_symlink(Path("dst.txt")));
    EXPECT_EQ("shared", ReadFileBytes(Path("shared.txt")));

    // A read-only file is not replaced by a move or a copy.
    WriteFileBytes(Path("ro.txt"), "read-only");
    ASSERT_EQ(0, ::chmod(Path("ro.txt").c_str(), 0444));
    WriteFileBytes(Path("new.txt"), "new");
    EXPECT_FALSE(CUtils::RenameFileKX(WPath("new.txt"), WPath("ro.txt"), true));
    EXPECT_FALSE(CUtils::CopyFileKX(WPath("new.txt"), WPath("ro.txt"), false));
    EXPECT_EQ("read-only", ReadFileBytes(Path("ro.txt")));
    EXPECT_EQ("new", ReadFileBytes(Path("new.txt")));
}

TEST_F(FilesAndFolders, CreateAndDeleteFiles)
{
    WriteFileBytes(Path("f"), "content");
    EXPECT_TRUE(CUtils::CreateFileKX(WPath("f")));
    EXPECT_EQ("", ReadFileBytes(Path("f")));
    EXPECT_TRUE(CUtils::DeleteFileKX(WPath("f")));
    EXPECT_FALSE(fs::exists(Path("f")));
    EXPECT_FALSE(CUtils::DeleteFileKX(WPath("f")));
    EXPECT_FALSE(CUtils::CreateFileKX(WPath("no/such/folder/f")));

    fs::create_directories(Path("folder"));
    EXPECT_FALSE(CUtils::DeleteFileKX(WPath("folder")));
    EXPECT_TRUE(fs::is_directory(Path("folder")));
}

// Numbered names: the extension is the file name's last one, a leading dot starts none.
TEST_F(FilesAndFolders, NumberedFileNamesKeepTheExtension)
{
    const struct
    {
        const wchar_t* name;
        int number;
        const wchar_t* numbered;
    } cases[] = {
        {L"same.bin", 0, L"same.bin"},          {L"same.bin", 1, L"same (1).bin"},
        {L"archive.tar.gz", 2, L"archive.tar (2).gz"}, {L"README", 3, L"README (3)"},
        {L".profile", 1, L".profile (1)"},      {L"dot.", 1, L"dot (1)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CUtils::NumberedFileName(c.name, c.number), c.numbered) << N(c.name) << " " << c.number;
}

// Every maker gets a name nobody had: the name itself, then the numbered ones, also for two
// processes making files of one name at once; nothing there is overwritten, a link at a name
// is not followed, and a name that is a path makes nothing.
TEST_F(FilesAndFolders, NumberedFilesAreMadeUnderNamesNobodyHas)
{
    const std::wstring folder = WPath("") + L"/";
    WriteFileBytes(Path("same.bin"), "there before");
    fs::create_symlink(Path("elsewhere.bin"), Path("same (1).bin"));
    EXPECT_EQ(CUtils::CreateNumberedFileKX(folder, L"same.bin"), folder + L"same (2).bin");
    EXPECT_EQ(ReadFileBytes(Path("same.bin")), "there before");
    EXPECT_FALSE(fs::exists(Path("elsewhere.bin")));
    EXPECT_EQ(ModeOf(Path("same (2).bin")), 0600u);
    for (const wchar_t* name : {L"", L".", L"..", L"../up.bin", L"sub/in.bin"})
        EXPECT_TRUE(CUtils::CreateNumberedFileKX(folder, name).empty()) << N(name);
    EXPECT_TRUE(CUtils::CreateNumberedFileKX(WPath("missing") + L"/", L"a.bin").empty());

    constexpr int PerProcess = 40;
    const auto make = [&]
    {
        std::string made;
        for (int i = 0; i < PerProcess; ++i)
            made += N(CUtils::CreateNumberedFileKX(folder, L"race.txt")) + "\n";
        return made;
    };
    const std::vector<KorvexTest::ChildResult> makers = KorvexTest::RunInChildProcesses({make, make});
    std::vector<std::string> names;
    for (const KorvexTest::ChildResult& maker : makers)
        for (size_t at = 0, end; (end = maker.text.find('\n', at)) != std::string::npos; at = end + 1)
            names.push_back(fs::path(maker.text.substr(at, end - at)).filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name made twice";
    ASSERT_EQ(names.size(), 2u * PerProcess);
    EXPECT_EQ(names.front(), "race (1).txt");
    EXPECT_EQ(names.back(), "race.txt");
}

// Names at and past what the file system takes (255 bytes), in letters of one byte and of
// three (CJK) and four (emoji), and of letters written with combining accents, flags and
// emoji sequences (one letter of several characters): the temporary file, and a numbered
// file made twice, are made under the name cut to fit, its extension and number kept, never
// inside a character nor between a letter and its marks; a name that fits stays as it is.
TEST_F(FilesAndFolders, LongNamesAreCutToFitKeepingTheirExtensionAndNumber)
{
    const std::string cjk = "\xE6\xBC\xA2";        // three bytes
    const std::string emoji = "\xF0\x9F\x98\x80"; // four bytes, two UTF-16 units
    const std::string accented = "e\xCC\x81";       // e and U+0301: one letter, three bytes
    const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xBF"; // two regional indicators
    // A family: three emoji joined by two U+200D, 18 bytes.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const auto repeat = [](const std::string& piece, size_t times)
    {
        std::string text;
        for (size_t i = 0; i < times; ++i)
            text += piece;
        return text;
    };
    struct Case
    {
        const char* label;
        std::string name;
        // The letter (grapheme cluster) the stem repeats after its first lead bytes; empty:
        // letters of one character, whose whole characters are checked alone.
        std::string letter = std::string();
        size_t lead = 0;
    };
    const Case cases[] = {
        {"ascii 239", repeat("a", 235) + ".txt"},
        {"ascii 240", repeat("a", 236) + ".txt"},
        {"ascii 255", repeat("a", 251) + ".txt"},
        {"ascii 256", repeat("a", 252) + ".txt"},
        {"cjk 239", repeat(cjk, 78) + "x.txt"},
        {"cjk 240", repeat(cjk, 78) + "xy.txt"},
        {"cjk 244", repeat(cjk, 80) + ".txt"},
        {"cjk 255", repeat(cjk, 82) + "xyz.txt"},
        {"cjk 256", repeat(cjk, 84) + ".txt"},
        {"cjk 316", repeat(cjk, 104) + ".csv"},
        {"emoji 258", repeat(emoji, 63) + "ab.txt"},
        {"no extension", repeat(cjk, 100)},
        {"dot first", "." + repeat(cjk, 100)},
        // Cut by characters, each of these would end in half a letter.
        {"accents 256", repeat(accented, 84) + ".txt", accented},
        {"accents 255", "ab" + repeat(accented, 83) + ".txt", accented, 2},
        {"accents, no extension", "a" + repeat(accented, 100), accented, 1},
        {"flags 267", "abcdefg" + repeat(flag, 32) + ".txt", flag, 7},
        {"family 256", repeat(family, 14) + ".txt", family},
    };
    const std::wstring temp = CUtils::GetTempPathKX();
    const std::wstring folder = WPath("") + L"/";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::wstring name = W(c.name);
        const auto keeps = [&](const std::string& made, size_t limit, const std::string& number)
        {
            EXPECT_LE(made.size(), limit) << made;
            // Whole characters: the name reads back as the same text, no byte of one lost.
            EXPECT_EQ(N(W(made)), made);
            const size_t dot = c.name.rfind('.');
            const bool extension = dot != std::string::npos && dot != 0 && c.name.size() - dot < 200;
            const std::string stemEnd = extension ? c.name.substr(dot) : std::string();
            ASSERT_GE(made.size(), number.size() + stemEnd.size());
            EXPECT_EQ(made.substr(made.size() - stemEnd.size()), stemEnd);
            const std::string stem = made.substr(0, made.size() - stemEnd.size() - number.size());
            EXPECT_EQ(made.substr(stem.size(), number.size()), number);
            EXPECT_EQ(c.name.rfind(stem, 0), 0u) << stem;
            // Whole letters: the stem ends where one of its letters ends.
            if (!c.letter.empty())
            {
                ASSERT_GE(stem.size(), c.lead) << stem;
                EXPECT_EQ((stem.size() - c.lead) % c.letter.size(), 0u) << "a letter cut in two: " << stem;
            }
            const size_t room = c.letter.empty() ? 4 : c.letter.size();
            if (c.name.size() + number.size() <= limit)
                EXPECT_EQ(stem.size() + stemEnd.size(), c.name.size()) << "a name that fits is cut";
            else
                EXPECT_GT(stem.size() + room + number.size() + stemEnd.size(), limit) << "cut more than needed";
        };
        const std::wstring path = CUtils::CreateTempFileKX(name);
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(path.rfind(temp, 0), 0u);
        EXPECT_TRUE(fs::is_regular_file(N(path)));
        keeps(N(path.substr(temp.size() + 16)), 255 - 16, "");
        EXPECT_TRUE(CUtils::DeleteFileKX(path));

        const std::wstring first = CUtils::CreateNumberedFileKX(folder, name);
        const std::wstring second = CUtils::CreateNumberedFileKX(folder, name);
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(second.empty());
        EXPECT_NE(first, second);
        keeps(N(first.substr(folder.size())), 255, "");
        keeps(N(second.substr(folder.size())), 255, " (1)");
        EXPECT_TRUE(fs::is_regular_file(N(second)));
        EXPECT_TRUE(CUtils::DeleteFileKX(first));
        EXPECT_TRUE(CUtils::DeleteFileKX(second));
    }
}

// ---- Reading and writing whole files ----------------------------------------------------

TEST_F(FilesAndFolders, Utf16WriteStartsWithTheMarkAndReadsBack)
{
    // A letter outside the basic plane travels as a surrogate pair.
    const std::wstring text = W("P\xC5\x99\xC3\xADli\xC5\xA1 \xF0\x9F\x98\x80 end\nline");
    CUtils::WriteStringToFile(WPath("u16.txt"), text, std::locale(), true);
    const std::string bytes = ReadFileBytes(Path("u16.txt"));
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(std::string("\xFE\xFF\x00P", 4), bytes.substr(0, 4));
    EXPECT_EQ(2 + 2 * text.size(), bytes.size());
    EXPECT_EQ(text, CUtils::LoadUTF16FileToWString(WPath("u16.txt")));
    EXPECT_TRUE(CUtils::FileContainsString(WPath("u16.txt"), W("\xF0\x9F\x98\x80 end")));
    EXPECT_FALSE(CUtils::FileContainsString(WPath("u16.txt"), L"absent"));

    std::locale locale;
    bool wasUtf16 = false;
    EXPECT_EQ(text, CUtils::LoadFileToWString(WPath("u16.txt"), locale, wasUtf16));
    EXPECT_TRUE(wasUtf16);
}

TEST_F(FilesAndFolders, Utf16ReadingFollowsTheMark)
{
    struct Case
    {
        std::string bytes;
        std::wstring expected;
    };
    const Case cases[] = {
        {std::string("\xFF\xFEh\0i\0", 6), L"hi"}, // little-endian mark
        {std::string("\xFE\xFF\0h\0i", 6), L"hi"}, // big-endian mark
        {std::string("\0h\0i", 4), L"hi"},         // no mark: big-endian
        {std::string("\0h\0i\0", 5), L"hi"},       // odd last byte dropped
        {std::string("\0a\xDC\x00\0b", 6), L"a"},  // lone low surrogate ends the text
        {std::string("\xFE\xFF\xFE\xFF\0a", 6), std::wstring(L"\xFEFF") + L"a"}, // only one mark is taken
    };
    for (const auto& c : cases)
    {
        WriteFileBytes(Path("case"), c.bytes);
        EXPECT_EQ(c.expected, CUtils::LoadUTF16FileToWString(WPath("case"))) << c.bytes.size();
    }
    EXPECT_EQ(L"", CUtils::LoadUTF16FileToWString(WPath("missing")));
}

TEST_F(FilesAndFolders, Utf8ReadingKeepsTheMarkAndJoinsCrLf)
{
    WriteFileBytes(Path("bom.txt"), "\xEF\xBB\xBFline1\r\nline2\rline3");
    const std::wstring text = CUtils::LoadFileToWString(WPath("bom.txt"));
    EXPECT_EQ(std::wstring(L"\xFEFF") + L"line1\nline2\rline3", text);
    EXPECT_EQ(text, CUtils::LoadFileToWStream(WPath("bom.txt")).str());
    EXPECT_EQ(L"", CUtils::LoadFileToWString(WPath("missing")));
    EXPECT_EQ(L"", CUtils::LoadFileToWStream(WPath("missing")).str());

    // A line that is not UTF-8 reads as an empty line; the others read.
    WriteFileBytes(Path("broken.txt"), "good\nbad\xFF"
                                       "bad\nlast");
    EXPECT_EQ(L"good\n\nlast", CUtils::LoadFileToWString(WPath("broken.txt")));

    std::locale locale;
    bool wasUtf16 = true;
    EXPECT_EQ(std::wstring(L"\xFEFF") + L"line1\nline2\rline3",
              CUtils::LoadFileToWString(WPath("bom.txt"), locale, wasUtf16));
    EXPECT_FALSE(wasUtf16);
    wasUtf16 = true;
    EXPECT_EQ(L"", CUtils::LoadFileToWString(WPath("missing"), locale, wasUtf16));
    EXPECT_FALSE(wasUtf16);
}

// A byte that is no UTF-8 costs its own line and nothing else (the line reads empty, its
// line end stays, the file's bad lines are logged); a file is read as UTF-16 only for its
// byte-order mark or the pattern of its zero bytes, never because UTF-8 failed.
TEST_F(FilesAndFolders, TextFilesLoseAtMostTheirBadLines)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        std::wstring text;
        bool utf16;
        bool logged;
    };
    const std::string le = std::string("p\0r\0o\0x\0y\0=\0a\0\n\0l\0a\0n\0g\0=\0c\0s\0", 30);
    const std::string be = std::string("\0p\0r\0o\0x\0y\0=\0a\0\n\0l\0a\0n\0g\0=\0c\0s", 30);
    const Case cases[] = {
        {"a bad byte in a comment", "[Zentrak]\r\n; caf\xE9\r\nproxy=a\r\nlang=cs\r\n", L"[Zentrak]\n\nproxy=a\nlang=cs\n",
         false, true},
        {"a bad value", "note=Caf\xE9\nproxy=http://p:8080\nfolder=/data\n", L"\nproxy=http://p:8080\nfolder=/data\n",
         false, true},
        {"the first byte bad", "\xFFpath M 0 0 L 10 10\nM 1 1\n", L"\nM 1 1\n", false, true},
        {"a bad last line without its end", "one\ntwo\xC3", L"one\n", false, true},
        {"a cut sequence inside", "a\xE2\x82\nb\n", L"\nb\n", false, true},
        {"an encoded surrogate", "x\xED\xA0\x80y\nz", L"\nz", false, true},
        {"clean UTF-8 with a mark", "\xEF\xBB\xBFk\xC3\xA9=1\n", L"\xFEFFk\xE9=1\n", false, false},
        {"UTF-16LE by its mark", "\xFF\xFE" + le, L"proxy=a\nlang=cs", true, false},
        {"UTF-16BE by its mark", "\xFE\xFF" + be, L"proxy=a\nlang=cs", true, false},
        {"UTF-16LE by its zero bytes", le, L"proxy=a\nlang=cs", true, false},
        {"UTF-16BE by its zero bytes", be, L"proxy=a\nlang=cs", true, false},
        {"UTF-16 with a lone surrogate", "\xFF\xFE" + std::string("a\0\x00\xDC" "b\0\n\0c\0", 10), L"\nc", true, true},
        {"empty", "", L"", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        WriteFileBytes(Path("text"), c.bytes);
        LoggerTestAccess::CaptureConsole();
        std::locale locale;
        bool wasUtf16 = !c.utf16;
        EXPECT_EQ(c.text, CUtils::LoadFileToWString(WPath("text"), locale, wasUtf16));
        EXPECT_EQ(c.utf16, wasUtf16);
        if (!c.utf16)
        {
            EXPECT_EQ(c.text, CUtils::LoadFileToWString(WPath("text")));
            EXPECT_EQ(c.text, CUtils::LoadFileToWStream(WPath("text")).str());
        }
        const std::wstring log = CKXLoggerTestAccess::ConsoleBuffer();
        EXPECT_EQ(c.logged, log.find(L"and were skipped") != std::wstring::npos) << N(log);
        if (c.logged)
        {
            EXPECT_NE(std::wstring::npos, log.find(WPath("text"))) << N(log);
        }
    }
    LoggerTestAccess::Drop();
}

// Files of real size whose bad bytes fall at every offset of a line: every good line reads.
TEST_F(FilesAndFolders, LargeTextFilesKeepEveryGoodLine)
{
    std::string bytes;
    std::wstring expected;
    for (int line = 0; line < 200000; ++line)
    {
        std::string text = "v " + std::to_string(line) + " " + std::to_string(line * 7 % 1000) + " \xC5\xBE";
        if (line % 997 == 0)
        {
            text.insert(static_cast<size_t>(line) % text.size(), "\xFF");
            expected += L"\n";
        }
        else
            expected += W(text) + L"\n";
        bytes += text + "\n";
    }
    WriteFileBytes(Path("mesh.txt"), bytes);
    EXPECT_EQ(expected, CUtils::LoadFileToWString(WPath("mesh.txt")));
}

TEST_F(FilesAndFolders, Utf8WriteReplacesTheFileWhole)
{
    WriteFileBytes(Path("u8.txt"), "a much longer old content");
    CUtils::WriteStringToFile(WPath("u8.txt"), W("\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD\n"), std::locale(),
                              false);
    EXPECT_EQ("\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD\n", ReadFileBytes(Path("u8.txt")));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(m_dir.Path()), fs::directory_iterator()));
}

// Writes killed before their end leave their temporary files, whatever mode those had
// reached; the next write of the same file, whole or streamed, removes those of its own
// pattern that no writer holds any more. The file of a writer still at work stays, and so
// do files of the user's that merely look alike.
TEST_F(FilesAndFolders, WritesRemoveStaleTemporariesOfTheirOwnFile)
{
    const std::vector<std::function<void(const std::string&)>> writers = {
        [](const std::string& path)
        { EXPECT_EQ(FileSystem::ReplaceFile(path, "new", FileSystem::NewFile::Document), 0); },
        [](const std::string& path)
        {
            ReplacingFileOutputStream stream;
            ASSERT_EQ(stream.Open(W(path)), 0);
            stream.Write("new", 3);
            stream.Commit();
        },
    };
    for (size_t writer = 0; writer < writers.size(); ++writer)
    {
        SCOPED_TRACE(writer);
        const std::string folder = Path("w" + std::to_string(writer));
        fs::create_directory(folder);
        const std::string target = folder + "/data.ini";
        WriteFileBytes(target, "old");
        const auto make = [&](const std::string& name, mode_t mode = 0600)
        {
            WriteFileBytes(folder + "/" + name, "left");
            ::chmod((folder + "/" + name).c_str(), mode);
        };
        make(".data.ini.kx~Ab3xY9");       // stale: goes
        make(".data.ini.kx~Zz0000");       // stale, left a moment ago: goes
        make(".data.ini.kx~Given1", 0644); // given its final mode before the kill: goes
        make(".data.ini.kx~Held01");       // a writer still at work holds it: stays
        make(".data.ini.kx~Ab3xY");        // another pattern: stays
        make(".data.ini.kx-old~Ab3xY9");   // put aside by a move: stays
        make(".other.ini.kx~Ab3xY9");      // another file's: stays
        make("data.ini.backup");           // the user's: stays
        make("data.ini.Ab3xY9");           // the user's: stays
        make("outside");
        fs::create_symlink(folder + "/outside", folder + "/.data.ini.kx~Link12");
        std::vector<std::string> kept = {".data.ini.kx-old~Ab3xY9", ".data.ini.kx~Ab3xY",  ".data.ini.kx~Held01",
                                         ".data.ini.kx~Link12",     ".other.ini.kx~Ab3xY9", "data.ini",
                                         "data.ini.Ab3xY9",         "data.ini.backup",      "outside"};
        if (::geteuid() == 0)
        {
            // Another user's file of the pattern is never this writer's.
            make(".data.ini.kx~Other1");
            ASSERT_EQ(0, ::chown((folder + "/.data.ini.kx~Other1").c_str(), 4321, 4321));
            kept.insert(kept.begin() + 4, ".data.ini.kx~Other1");
        }
        const int held = ::open((folder + "/.data.ini.kx~Held01").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(0, ::flock(held, LOCK_EX));
        writers[writer](target);
        ::close(held);
        EXPECT_EQ(KorvexTest::FileNames(folder), kept);
        EXPECT_EQ(ReadFileBytes(target), "new");
    }
}

// Writers killed before their end, one of them after its temporary file had its final mode,
// leave files that the next write of the same file and a cleaning of the folder remove,
// while the file of a writer still at work stays; no listing shows any of them.
// Writers that replace a file only while it is of the version they read take turns at
// lock files beside it, their user's own (".NAME.kx-lock-UID") and the one shared with other
// users who write the file (".NAME.kx-lock"), which go with their write. Another user's lock
// file at the shared name that no process holds (its writer was killed) is taken, and goes
// with the write. Whatever else stands there in a folder without the sticky bit (a link, a
// FIFO, a folder), where whoever put it there may replace the file too, is waited out as a
// turn another holds: the write is refused once the wait runs out, the file as it was, and
// goes through once that thing has gone.
TEST_F(FilesAndFolders, ReplacementsTakeTurnsAtAPrivateLockFile)
{
    constexpr uid_t OtherUser = 65534;
    const std::string target = Path("f.bin");
    const std::string lock = Path(".f.bin.kx-lock");
    const auto othersLockFile = [&](mode_t mode)
    {
        WriteFileBytes(lock, "");
        return ::chmod(lock.c_str(), mode) == 0 && ::chown(lock.c_str(), OtherUser, OtherUser) == 0;
    };
    const struct
    {
        const char* what;
        std::function<bool()> make;
        bool asRoot; // another user's file needs root to make
        bool taken;  // a lock file nobody holds, else waited out
    } cases[] = {
        {"another user's private lock file", [&] { return othersLockFile(0600); }, true, true},
        {"another user's lock file open to others", [&] { return othersLockFile(0666); }, true, true},
        {"a link", [&] { return ::symlink("f.bin", lock.c_str()) == 0; }, false, false},
        {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0600) == 0; }, false, false},
        {"a folder", [&] { return ::mkdir(lock.c_str(), 0700) == 0; }, false, false},
    };
    const auto replace = [&](const std::string& bytes) { return ReplaceAsRead(target, bytes, 200); };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.asRoot && ::geteuid() != 0)
            continue;
        WriteFileBytes(target, "old");
        ASSERT_TRUE(c.make());
        if (!c.taken)
        {
            EXPECT_EQ(EWOULDBLOCK, replace("refused"));
            EXPECT_EQ("old", ReadFileBytes(target));
            fs::remove(lock);
        }
        EXPECT_EQ(0, replace("new"));
        EXPECT_EQ("new", ReadFileBytes(target));
        EXPECT_EQ(KorvexTest::FileNames(m_dir.Path()), std::vector<std::string>{"f.bin"});
    }
    // The user's own lock file, left by a writer killed in its turn, is taken and goes.
    WriteFileBytes(lock, "");
    EXPECT_EQ(0, replace("after a killed writer"));
    EXPECT_EQ(KorvexTest::FileNames(m_dir.Path()), std::vector<std::string>{"f.bin"});
}

// In a folder every user may write (mode 1777), only the file's owner, the folder's owner and
// root may replace a file: what another user puts at the lock names there is no writer's turn.
// Another user's file, link, FIFO or folder at the shared name holds up no write (the user's
// own lock keeps the turn), nor at the user's own name (the shared lock keeps it), nor at
// both (the file itself is then the turn). What they put there stays. The
// file's owner holding the shared turn, though, holds root's write up until it lets go.
TEST_F(FilesAndFolders, OtherUsersThingsAtTheLockNamesOfASharedFolderHoldUpNoWrite)
{
    if (::geteuid() != 0 || !KorvexTest::HaveProgram("setpriv"))
        GTEST_SKIP() << "another user's files need root and setpriv";
    constexpr uid_t OtherUser = 65534;
    constexpr uid_t Owner = 65533;
    ASSERT_EQ(0, ::chmod(m_dir.Path().c_str(), 0755));
    const std::string shared = Path("shared");
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
    const std::string target = shared + "/f.bin";
    const std::string sharedLock = shared + "/.f.bin.kx-lock";
    const std::string ownLock = shared + "/.f.bin.kx-lock-" + std::to_string(::geteuid());
    const auto others = [&](const std::string& path, const std::function<int(const char*)>& make)
    { return make(path.c_str()) == 0 && ::lchown(path.c_str(), OtherUser, OtherUser) == 0; };
    const struct
    {
        const char* what;
        std::function<int(const char*)> make;
    } kinds[] = {
        {"a private file", [](const char* path) { return ::close(::open(path, O_CREAT | O_WRONLY, 0600)); }},
        {"a file open to others", [](const char* path) { return ::close(::open(path, O_CREAT | O_WRONLY, 0666)); }},
        {"a link", [&](const char* path) { return ::symlink(target.c_str(), path); }},
        {"a FIFO", [](const char* path) { return ::mkfifo(path, 0666); }},
        {"a folder", [](const char* path) { return ::mkdir(path, 0777); }},
    };
    // Long enough that a write held up would be seen to fail.
    const auto replace = [&](const std::string& bytes) { return ReplaceAsRead(target, bytes, 60000); };
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.what);
        WriteFileBytes(target, "old");
        for (const std::string& lock : {sharedLock, ownLock})
        {
            ASSERT_TRUE(others(lock, kind.make));
            EXPECT_EQ(0, replace("new at " + lock));
            EXPECT_EQ("new at " + lock, ReadFileBytes(target));
            EXPECT_EQ(std::vector<std::string>({fs::path(lock).filename().string(), "f.bin"}), KorvexTest::FileNames(shared));
            fs::remove(lock);
        }
        ASSERT_TRUE(others(sharedLock, kind.make) && others(ownLock, kind.make));
        EXPECT_EQ(0, replace("new at both"));
        EXPECT_EQ("new at both", ReadFileBytes(target));
        EXPECT_EQ(std::vector<std::string>({fs::path(sharedLock).filename().string(),
                                            fs::path(ownLock).filename().string(), "f.bin"}),
                  KorvexTest::FileNames(shared));
        fs::remove(sharedLock);
        fs::remove(ownLock);
    }

    // A file of the owner's: the owner's writer in its turn, as the owner's process holds it.
    ASSERT_EQ(0, ::chown(target.c_str(), Owner, Owner));
    KorvexTest::TempDir logs;
    {
        KorvexTest::BackgroundProcess holder({"setpriv", "--reuid=" + std::to_string(Owner),
                                              "--regid=" + std::to_string(Owner), "--clear-groups", "flock", "-x",
                                              sharedLock, "sh", "-c", "echo held; exec cat"},
                                             logs.File("holder.txt"), true);
        ASSERT_TRUE(holder.WaitForOutput("held")) << holder.Output();
        const auto held = [&]
        {
            FileSystem::FileVersion read;
            EXPECT_EQ(0, FileSystem::GetVersion(target, read));
            FileSystem::FileReplacement file;
            EXPECT_EQ(0, file.Open(target, FileSystem::NewFile::Document));
            file.RequireVersion(read, 200);
            return file.Commit();
        };
        EXPECT_EQ(EWOULDBLOCK, held());
    }
    EXPECT_EQ(0, replace("after the owner's turn"));
    EXPECT_EQ("after the owner's turn", ReadFileBytes(target));
    struct stat replaced = {};
    ASSERT_EQ(0, ::stat(target.c_str(), &replaced));
    EXPECT_EQ(Owner, replaced.st_uid);
    EXPECT_EQ(std::vector<std::string>{"f.bin"}, KorvexTest::FileNames(shared));
}

// Runs body in a child process of the user, a member of the group alone, with the umask of
// a group that shares its files (002).
KorvexTest::ChildResult AsGroupMember(uid_t user, gid_t group, const std::function<std::string()>& body)
{
    return KorvexTest::RunInChildProcess(
        [&]() -> std::string
        {
            const gid_t groups[] = {group};
            if (::setgroups(1, groups) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
                return std::string("not the user: ") + std::strerror(errno);
            ::umask(002);
            return body();
        });
}

// In a folder a group shares (mode 2775), the lock file a writer of one member left when it was
// killed in its turn holds up no other writer of the file: another member's write (and root's,
// and the member's own) takes it over, whether an earlier release made it private to its writer
// or this one made it readable by the group, and it goes with the write. A lock file that a
// live writer holds is waited out by every one of them, the file as it was, until it lets go.
TEST_F(FilesAndFolders, ALockFileAKilledWriterLeftHoldsUpNoWriterOfTheGroup)
{
    if (::geteuid() != 0 || !KorvexTest::HaveProgram("setpriv") || !KorvexTest::HaveProgram("flock"))
        GTEST_SKIP() << "the group's members need root, setpriv and flock";
    constexpr uid_t First = 65531;
    constexpr uid_t Second = 65532;
    constexpr gid_t Group = 65530;
    ASSERT_EQ(0, ::chmod(m_dir.Path().c_str(), 0755));
    const std::string shared = Path("group");
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, ::chown(shared.c_str(), First, Group));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 02775));
    const std::string target = shared + "/f.bin";
    const std::string lock = shared + "/.f.bin.kx-lock";
    KorvexTest::TempDir logs;
    const struct
    {
        const char* what;
        mode_t mode;   // of the first member's lock file
        bool held;     // by a writer of the first member's that is still at work
        uid_t writer;  // who writes then
        int expected;
    } cases[] = {
        {"an earlier release's private lock file, another member writing", 0600, false, Second, 0},
        {"this release's lock file, another member writing", 0640, false, Second, 0},
        {"a private lock file held by a writer at work, another member writing", 0600, true, Second, EWOULDBLOCK},
        {"this release's lock file held by a writer at work, another member writing", 0640, true, Second, EWOULDBLOCK},
        {"a private lock file, its own user writing", 0600, false, First, 0},
        {"a private lock file, root writing", 0600, false, 0, 0},
        {"a private lock file held by a writer at work, root writing", 0600, true, 0, EWOULDBLOCK},
    };
    const auto replace = [&](uid_t writer, const std::string& bytes)
    {
        if (writer == 0)
            return std::to_string(ReplaceAsRead(target, bytes, 200));
        return AsGroupMember(writer, Group, [&] { return std::to_string(ReplaceAsRead(target, bytes, 200)); }).text;
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        WriteFileBytes(target, "old");
        ASSERT_EQ(0, ::chown(target.c_str(), First, Group));
        ASSERT_EQ(0, ::chmod(target.c_str(), 0664));
        WriteFileBytes(lock, "");
        ASSERT_EQ(0, ::chown(lock.c_str(), First, Group));
        ASSERT_EQ(0, ::chmod(lock.c_str(), c.mode));
        {
            std::unique_ptr<KorvexTest::BackgroundProcess> holder;
            if (c.held)
            {
                holder = std::make_unique<KorvexTest::BackgroundProcess>(
                    std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(First), "--regid=" + std::to_string(First),
                                             "--groups=" + std::to_string(Group), "flock", "-x", lock, "sh", "-c",
                                             "echo held; exec cat"},
                    logs.File("holder.txt"), true);
                ASSERT_TRUE(holder->WaitForOutput("held")) << holder->Output();
            }
            EXPECT_EQ(std::to_string(c.expected), replace(c.writer, "new"));
            if (c.expected != 0)
            {
                EXPECT_EQ("old", ReadFileBytes(target));
                EXPECT_EQ(std::vector<std::string>({".f.bin.kx-lock", "f.bin"}), KorvexTest::FileNames(shared));
            }
        }
        // Once no writer holds it, it is taken.
        if (c.expected != 0)
        {
            EXPECT_EQ("0", replace(c.writer, "new"));
        }
        EXPECT_EQ("new", ReadFileBytes(target));
        EXPECT_EQ(std::vector<std::string>{"f.bin"}, KorvexTest::FileNames(shared));
    }
}

TEST_F(FilesAndFolders, KilledWritersLeaveNoTemporaryFileForEver)
{
    const std::string target = Path("big.bin");
    WriteFileBytes(target, "old");
    const auto temporaries = [this]
    {
        std::vector<std::string> names;
        for (const std::string& name : KorvexTest::FileNames(m_dir.Path()))
            if (FileSystem::IsTemporaryName(name))
                names.push_back(name);
        return names;
    };
    // Writers that have written their content and wait (to be killed), each holding its
    // temporary file, which is then given the final mode of the file, as a writer killed
    // just before its rename leaves it.
    struct Writers
    {
        std::vector<pid_t> running;
        void Kill(pid_t child)
        {
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            running.erase(std::find(running.begin(), running.end(), child));
        }
        ~Writers()
        {
            while (!running.empty())
                Kill(running.back());
        }
    } writers;
    for (int writer = 0; writer < 6; ++writer)
    {
        int report[2];
        ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
        const std::vector<std::string> before = temporaries();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            FileSystem::FileReplacement file;
            const std::string content(1 << 20, 'n');
            if (file.Open(target, FileSystem::NewFile::Document) != 0 || file.Write(content.data(), content.size()) != 0)
                std::_Exit(1);
            (void)!::write(report[1], "w", 1);
            for (;;)
                ::pause();
        }
        writers.running.push_back(child);
        ::close(report[1]);
        char byte = 0;
        const ssize_t reported = ::read(report[0], &byte, 1);
        ::close(report[0]);
        ASSERT_EQ(1, reported) << "the writer did not write";
        for (const std::string& name : temporaries())
        {
            const bool isNew = std::find(before.begin(), before.end(), name) == before.end();
            if (isNew)
            {
                EXPECT_EQ(0, ::chmod((m_dir.Path() + "/" + name).c_str(), 0644));
            }
        }
    }
    ASSERT_EQ(6u, temporaries().size());
    const pid_t working = writers.running.back();
    while (writers.running.size() > 1)
        writers.Kill(writers.running.front());
    std::vector<DirEntry> listed;
    CUtils::GetEntriesInDirectory(listed, W(m_dir.Path()));
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ(L"big.bin", listed[0].name);

    EXPECT_EQ(0, FileSystem::ReplaceFile(target, "new", FileSystem::NewFile::Document));
    EXPECT_EQ("new", ReadFileBytes(target));
    EXPECT_EQ(1u, temporaries().size()) << "the working writer's file stays";
    writers.Kill(working);
    FileSystem::RemoveStaleTemporaries(m_dir.Path());
    EXPECT_EQ(KorvexTest::FileNames(m_dir.Path()), std::vector<std::string>{"big.bin"});
}

// Every writer that replaces a file whole writes the file a link leads to (the link stays a
// link, also a relative one and a chain of them) in that file's own folder, and refuses a
// read-only file, leaving it as it was.
TEST_F(FilesAndFolders, WritersUpdateALinksTargetAndRefuseReadOnlyFiles)
{
    struct Writer
    {
        const char* what;
        std::function<bool(const std::string& path, const std::string& text)> write;
        std::function<std::string(const std::string& path)> read;
    };
    const auto plain = [](const std::string& path) { return ReadFileBytes(path); };
    const std::string key(32, 'k');
    const Writer writers[] = {
        {"ReplaceFile",
         [](const std::string& p, const std::string& t)
         { return FileSystem::ReplaceFile(p, t, FileSystem::NewFile::Document) == 0; },
         plain},
        {"ReplacingFileOutputStream",
         [](const std::string& p, const std::string& t)
         {
             ReplacingFileOutputStream stream;
             if (stream.Open(W(p)) != 0)
                 return false;
             stream.Write(t.data(), t.size());
             stream.Commit();
             return true;
         },
         plain},
        {"CopyFileKX",
         [this](const std::string& p, const std::string& t)
         {
             WriteFileBytes(Path("copy-source"), t);
             return CUtils::CopyFileKX(WPath("copy-source"), W(p), false);
         },
         plain},
        {"WriteBytesToFile", [](const std::string& p, const std::string& t) { return CUtils::WriteBytesToFile(W(p), t, false); },
         plain},
        {"WriteEncryptedFile",
         [key](const std::string& p, const std::string& t)
         {
             try
             {
                 KXCrypt::WriteEncryptedFile(W(p), key, t, KXCrypt::EncryptionMethod_AES256, true, "");
                 return true;
             }
             catch (const KXException&)
             {
                 return false;
             }
         },
         [key](const std::string& p)
         {
             KXCrypt::EncryptionResult result;
             return KXCrypt::ReadEncryptedFile(W(p), key, result);
         }},
    };
    for (const Writer& writer : writers)
    {
        SCOPED_TRACE(writer.what);
        const std::string folder = Path(writer.what);
        fs::create_directories(folder + "/team");
        fs::create_directories(folder + "/mine");
        ASSERT_TRUE(writer.write(folder + "/team/target.txt", "first"));
        fs::create_symlink(folder + "/team/target.txt", folder + "/mine/absolute.txt");
        fs::create_symlink("../team/target.txt", folder + "/mine/relative.txt");
        fs::create_symlink("relative.txt", folder + "/mine/chain.txt");
        for (const char* link : {"absolute.txt", "relative.txt", "chain.txt"})
        {
            const std::string path = folder + "/mine/" + link;
            EXPECT_TRUE(writer.write(path, std::string("through ") + link)) << link;
            EXPECT_TRUE(fs::is_symlink(path)) << link;
            EXPECT_EQ(std::string("through ") + link, writer.read(folder + "/team/target.txt")) << link;
        }
        // Nothing was left beside either the links or the target.
        EXPECT_EQ(3, std::distance(fs::directory_iterator(folder + "/mine"), fs::directory_iterator()));
        EXPECT_EQ(1, std::distance(fs::directory_iterator(folder + "/team"), fs::directory_iterator()));

        // A read-only file, directly and through a link.
        ASSERT_EQ(0, ::chmod((folder + "/team/target.txt").c_str(), 0444));
        const std::string before = ReadFileBytes(folder + "/team/target.txt");
        EXPECT_FALSE(writer.write(folder + "/team/target.txt", "overwritten"));
        EXPECT_FALSE(writer.write(folder + "/mine/chain.txt", "overwritten"));
        EXPECT_EQ(before, ReadFileBytes(folder + "/team/target.txt"));
        EXPECT_EQ(0444u, ModeOf(folder + "/team/target.txt"));
    }
    // A loop of links is no file to write.
    fs::create_symlink("loop-b", Path("loop-a"));
    fs::create_symlink("loop-a", Path("loop-b"));
    EXPECT_EQ(ELOOP, FileSystem::ReplaceFile(Path("loop-a"), "x", FileSystem::NewFile::Document));
}

namespace
{
// The writers that replace a file whole, each reporting whether it wrote.
struct Rewriter
{
    const char* what;
    std::function<bool(const std::string& path)> write;
};

const Rewriter kRewriters[] = {
    {"ReplaceFile", [](const std::string& p) { return FileSystem::ReplaceFile(p, "new", FileSystem::NewFile::Private) == 0; }},
    {"ReplacingFileOutputStream",
     [](const std::string& p)
     {
         ReplacingFileOutputStream stream;
         if (stream.Open(W(p)) != 0)
             return false;
         stream.Write("new", 3);
         stream.Commit();
         return true;
     }},
    {"WriteBytesToFile", [](const std::string& p) { return CUtils::WriteBytesToFile(W(p), "new", false); }},
    {"CopyFileKX",
     [](const std::string& p)
     {
         KorvexTest::TempDir elsewhere;
         const std::string source = elsewhere.File("source");
         WriteFileBytes(source, "new");
         return ::chmod(source.c_str(), 0755) == 0 && CUtils::CopyFileKX(W(source), W(p), false);
     }},
    {"settings file",
     [](const std::string& p) { return KorvexTest::FileConfig(p).SetProperty(std::string("proxy"), std::string("x")); }},
};

std::string ShellOutput(const std::vector<std::string>& argv)
{
    const auto result = KorvexTest::RunCommand(argv);
    return std::to_string(result.exitCode) + ": " + result.output;
}
} // namespace

// A rewrite (a copy over the file too) keeps what the replaced file carried: its permission
// bits, owner and group, its ACL (of which the mode's group bits show only the mask) and its
// extended attributes; a file that had no ACL takes none from its folder's default one. Read
// back with getfacl and getfattr.
TEST_F(FilesAndFolders, ARewriteKeepsTheFilesAclAndExtendedAttributes)
{
    if (!KorvexTest::HaveProgram("setfacl") || !KorvexTest::HaveProgram("getfattr"))
        GTEST_SKIP() << "acl or attr is missing (scripts/setup installs them)";
    for (const Rewriter& writer : kRewriters)
    {
        SCOPED_TRACE(writer.what);
        const std::string folder = Path(writer.what);
        fs::create_directory(folder);
        const std::string file = folder + "/kept";
        WriteFileBytes(file, "");
        ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
        ASSERT_EQ("0: ", ShellOutput({"setfacl", "-m", "u:1000:rw", file}));
        ASSERT_EQ("0: ", ShellOutput({"setfattr", "-n", "user.origin", "-v", "kept", file}));
        const std::string acl = ShellOutput({"getfacl", "-c", "-n", file});
        ASSERT_NE(std::string::npos, acl.find("user:1000:rw-")) << acl;
        const mode_t mode = ModeOf(file);
        EXPECT_EQ(0660u, mode) << "the group bits show the ACL's mask";
        // Another user's file, as the administrator writes it.
        const bool asAdministrator = ::geteuid() == 0;
        if (asAdministrator)
        {
            ASSERT_EQ(0, ::chown(file.c_str(), 1000, 100));
        }

        ASSERT_TRUE(writer.write(file));
        EXPECT_NE("", ReadFileBytes(file));
        struct stat owner = {};
        ASSERT_EQ(0, ::stat(file.c_str(), &owner));
        EXPECT_EQ(asAdministrator ? 1000u : ::geteuid(), owner.st_uid);
        EXPECT_EQ(asAdministrator ? 100u : ::getegid(), owner.st_gid);
        EXPECT_EQ(acl, ShellOutput({"getfacl", "-c", "-n", file}));
        EXPECT_EQ("0: kept", ShellOutput({"getfattr", "--absolute-names", "-n", "user.origin", "--only-values", file}));
        EXPECT_EQ(mode, ModeOf(file));

        // A file without an ACL, in a folder whose default ACL a new file would take.
        const std::string plain = folder + "/plain";
        WriteFileBytes(plain, "");
        ASSERT_EQ(0, ::chmod(plain.c_str(), 0640));
        ASSERT_EQ("0: ", ShellOutput({"setfacl", "-d", "-m", "u:1000:rwx", folder}));
        ASSERT_TRUE(writer.write(plain));
        EXPECT_EQ(std::string::npos, ShellOutput({"getfacl", "-c", "-n", plain}).find("user:1000")) << "no ACL gained";
        EXPECT_EQ(0640u, ModeOf(plain));
    }
}

// Only a regular file (or a new one) is replaced: a FIFO, a device and links to them are
// refused by every writer, and neither the link nor what it leads to changes, nor is anything
// made beside them; the settings writer, which reads its file first, neither waits for a
// FIFO's writer.
TEST_F(FilesAndFolders, WritersRefuseDevicesAndFifos)
{
    ASSERT_EQ(0, ::mkfifo(Path("fifo").c_str(), 0644));
    fs::create_symlink("fifo", Path("fifo-link"));
    std::vector<std::string> targets = {"fifo", "fifo-link"};
    // A device of the folder's own (only the system's administrator may make one).
    if (::mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    {
        fs::create_symlink(Path("null"), Path("null-link"));
        targets.insert(targets.end(), {"null", "null-link"});
    }
    const auto kinds = [this]
    {
        std::string text;
        for (const std::string& name : KorvexTest::FileNames(m_dir.Path()))
        {
            const fs::file_status status = fs::symlink_status(Path(name));
            text += name + "=" + std::to_string(static_cast<int>(status.type())) + "\n";
        }
        return text;
    };
    for (const std::string& target : targets)
    {
        SCOPED_TRACE(target);
        EXPECT_EQ(FileSystem::NotRegularFileError,
                  FileSystem::ReplaceFile(Path(target), "x", FileSystem::NewFile::Document));
        const std::string before = kinds();
        for (const Rewriter& writer : kRewriters)
        {
            EXPECT_FALSE(writer.write(Path(target))) << writer.what;
            // Nor does the settings writer make a lock file beside what it does not write.
            EXPECT_EQ(before, kinds()) << writer.what;
        }
    }
}

// Names up to the system's limit of 255 bytes are written as cp writes them: the temporary
// file beside such a file takes a shorter name where its own would pass the limit, and a
// killed writer's one of that name is cleaned as any other.
TEST_F(FilesAndFolders, NamesUpTo255BytesAreWritten)
{
    for (const size_t length : {size_t(245), size_t(254), size_t(255)})
    {
        // Plain letters, and two-byte letters whose cut must fall between two of them.
        const std::string twoByte = std::string(length % 2, 'a') + [&]
        {
            std::string text;
            while (text.size() + 2 <= length - length % 2)
                text += "\xC5\xBE";
            return text;
        }();
        for (const std::string& name : {std::string(length, 'n'), twoByte})
        {
            SCOPED_TRACE(std::to_string(length) + " " + name.substr(0, 4));
            ASSERT_EQ(length, name.size());
            const std::string folder = Path(std::to_string(length) + "-" + std::to_string(name[0] == 'n'));
            fs::create_directory(folder);
            const std::string path = folder + "/" + name;
            // What a writer killed before its end left, under the shortened name.
            const std::string stale = folder + "/." + name.substr(0, 244) + ".kx~Zz0000";
            if (name[0] == 'n')
                WriteFileBytes(stale, "left");
            EXPECT_EQ(0, FileSystem::ReplaceFile(path, "first", FileSystem::NewFile::Document));
            EXPECT_EQ("first", ReadFileBytes(path));
            for (const Rewriter& writer : kRewriters)
                EXPECT_TRUE(writer.write(path)) << writer.what;
            EXPECT_EQ(L"x", KorvexTest::FileConfig(path).GetProperty(std::string("proxy"))) << "the settings read back";
            // Besides the file, the settings' writers' lock file, or where its name has no room,
            // their second one under the name cut short (".<start of the name>.kx-turn").
            const std::string turnMark = ".kx-turn";
            const auto isTurnFile = [&](const std::string& left)
            {
                return name.size() + 5 > 255 && left.size() > turnMark.size() + 1 && left[0] == '.' &&
                       left.compare(left.size() - turnMark.size(), turnMark.size(), turnMark) == 0 &&
                       name.rfind(left.substr(1, left.size() - turnMark.size() - 1), 0) == 0;
            };
            for (const std::string& left : KorvexTest::FileNames(folder))
                EXPECT_TRUE(left == name || left == name + ".lock" || isTurnFile(left)) << left;
            EXPECT_FALSE(fs::exists(stale));
        }
    }
}

// A write is reported done only once it is on the disk: the new file is flushed before it
// takes the old one's place and the folder after it, so that a power cut keeps what was
// reported written. Watched with strace for each writer that replaces a file.
TEST_F(FilesAndFolders, ReplacedFilesAndTheirFoldersAreFlushed)
{
    if (!KorvexTest::HaveProgram("strace"))
        GTEST_SKIP() << "strace is missing (scripts/setup installs it)";
    WriteFileBytes(Path("copy-source"), "copied");
    {
        ZipFile zip(WPath("archive.zip"), nullptr, true, false, false);
        zip.AddFile(L"first.txt", std::string("first"), false);
    }
    const std::vector<std::vector<std::string>> writes = {
        {"replace", Path("replaced.txt"), "new"},
        {"replace", Path("replaced.txt"), "newer"},
        {"copy", Path("copy-source"), Path("replaced.txt")},
        {"zip", Path("archive.zip"), "pending.txt", "pending"},
        {"zip-stream", Path("archive.zip"), "streamed.txt", "streamed"},
    };
    for (const auto& write : writes)
    {
        SCOPED_TRACE(write[0] + " " + write[1]);
        const std::string log = Path("trace.log");
        // LeakSanitizer stops a program's threads through ptrace at its end, which the tracer
        // already holds: in the sanitizer build the traced writer runs without it (the writers
        // it calls are leak-checked by the other tests of this program).
        std::vector<std::string> argv = {"strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                                         "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", log, KORVEX_FILE_WRITER};
        argv.insert(argv.end(), write.begin(), write.end());
        const auto run = KorvexTest::RunCommand(argv);
        ASSERT_EQ(0, run.exitCode) << run.output;
        const std::string target = fs::path(write[0] == "copy" ? write[2] : write[1]).filename().string();
        const std::string calls = ReadFileBytes(log);
        const size_t renamed = calls.find(", \"" + target + "\"");
        ASSERT_NE(std::string::npos, renamed) << calls;
        const size_t fileFlushed = calls.rfind("fsync(", renamed);
        ASSERT_NE(std::string::npos, fileFlushed) << calls;
        EXPECT_NE(std::string::npos, calls.find("/." + target + ".kx~", fileFlushed)) << "the new file, before its rename: " << calls;
        EXPECT_NE(std::string::npos, calls.find("<" + m_dir.Path() + ">)", renamed)) << "the folder, after: " << calls;
    }
    ZipFile reread(WPath("archive.zip"), nullptr, false, false, false);
    EXPECT_EQ(3, reread.GetEntriesCount());
}

// New documents (text files, streamed files) get the user's umask, as the user's other
// files do; secrets, keys and task files stay private to their owner. A file that is
// replaced keeps its own permissions either way.
TEST_F(FilesAndFolders, NewDocumentsFollowTheUmaskAndSecretsStayPrivate)
{
    struct Maker
    {
        const char* what;
        bool document;
        std::function<void(const std::string& path)> make;
        bool replaces = true;
    };
    const Maker makers[] = {
        {"WriteStringToFile", true,
         [](const std::string& p) { CUtils::WriteStringToFile(W(p), L"text", std::locale(), false); }},
        {"WriteStringToFile UTF-16", true,
         [](const std::string& p) { CUtils::WriteStringToFile(W(p), L"text", std::locale(), true); }},
        {"WriteBytesToFile", true, [](const std::string& p) { CUtils::WriteBytesToFile(W(p), "bytes", false); }},
        {"ReplacingFileOutputStream", true,
         [](const std::string& p)
         {
             ReplacingFileOutputStream stream;
             stream.Open(W(p));
             stream.Write("x", 1);
             stream.Commit();
         }},
        {"ReplaceFile Document", true,
         [](const std::string& p) { FileSystem::ReplaceFile(p, "x", FileSystem::NewFile::Document); }},
        {"encrypted file", false,
         [](const std::string& p)
         {
             KXCrypt::WriteEncryptedFile(W(p), std::string(32, 'k'), "secret", KXCrypt::EncryptionMethod_AES256, true,
                                         "");
         }},
        {"new encrypted file", false,
         [](const std::string& p)
         {
             KXCrypt::WriteEncryptedFile(W(p), std::string(32, 'k'), "secret", KXCrypt::EncryptionMethod_AES256, false,
                                         "");
         },
         false},
        {"settings file", false,
         [](const std::string& p) { KorvexTest::FileConfig(p).SetProperty(std::string("proxy"), std::string("x")); }},
        {"ReplaceFile Private", false,
         [](const std::string& p) { FileSystem::ReplaceFile(p, "x", FileSystem::NewFile::Private); }},
        {"WriteNewFile", false, [](const std::string& p) { FileSystem::WriteNewFile(p, "x"); }, false},
    };
    const mode_t masks[] = {022, 002, 077, 027};
    std::vector<std::function<std::string()>> children;
    for (const mode_t mask : masks)
        children.push_back(
            [&, mask]
            {
                ::umask(mask);
                std::string modes;
                int n = 0;
                for (const Maker& maker : makers)
                {
                    const std::string path = Path(std::to_string(mask) + "-" + std::to_string(n++));
                    maker.make(path);
                    struct stat st
                    {
                    };
                    const bool made = ::stat(path.c_str(), &st) == 0;
                    // Replaced, a file keeps the mode it had.
                    ::chmod(path.c_str(), 0640);
                    if (maker.replaces)
                        maker.make(path);
                    struct stat again
                    {
                    };
                    ::stat(path.c_str(), &again);
                    char text[64];
                    std::snprintf(text, sizeof text, "%s %o %o\n", made ? "made" : "missing",
                                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(again.st_mode & 07777));
                    modes += text;
                }
                return modes;
            });
    const auto results = KorvexTest::RunInChildProcesses(children);
    for (size_t m = 0; m < results.size(); ++m)
    {
        std::string expected;
        for (const Maker& maker : makers)
        {
            char text[64];
            std::snprintf(text, sizeof text, "made %o 640\n",
                          maker.document ? static_cast<unsigned>(0666 & ~masks[m]) : 0600u);
            expected += text;
        }
        EXPECT_EQ(expected, results[m].text) << "umask " << std::oct << masks[m];
    }
}

TEST_F(FilesAndFolders, WriteAndAppendBytesAsTheyAre)
{
    const std::string bytes("a\r\nb\n\0c", 7);
    EXPECT_TRUE(CUtils::WriteBytesToFile(WPath("b.bin"), bytes, false));
    EXPECT_TRUE(CUtils::WriteBytesToFile(WPath("b.bin"), "++", true));
    EXPECT_EQ(bytes + "++", ReadFileBytes(Path("b.bin")));
    EXPECT_TRUE(CUtils::WriteBytesToFile(WPath("b.bin"), "new", false));
    EXPECT_EQ("new", ReadFileBytes(Path("b.bin")));
    EXPECT_FALSE(CUtils::WriteBytesToFile(WPath("no/folder/b.bin"), "x", false));

    EXPECT_TRUE(CUtils::AppendStringToFile(WPath("log.txt"), "one\n"));
    CUtils::AppendStringToFile(Path("log.txt"), "two\n");
    EXPECT_EQ("one\ntwo\n", ReadFileBytes(Path("log.txt")));
    fs::create_directories(Path("folder"));
    EXPECT_FALSE(CUtils::AppendStringToFile(WPath("folder"), "x"));
}

// ---- Search and order -------------------------------------------------------------------

TEST_F(FilesAndFolders, FileContainsStringSearchesLineByLine)
{
    WriteFileBytes(Path("lines.txt"),
                   "first line\r\nsecond\rthird \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD\nlast");
    struct Case
    {
        std::wstring text;
        bool found;
    };
    const Case cases[] = {
        {L"first line", true},
        {L"second", true},
        {W("\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD"), true},
        {L"last", true},
        {L"line\nsecond", false},
        {L"second\nthird", false},
        {L"Second", false},
        {L"", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.found, CUtils::FileContainsString(WPath("lines.txt"), c.text)) << N(c.text);
    EXPECT_FALSE(CUtils::FileContainsString(WPath("missing"), L"x"));
}

TEST_F(FilesAndFolders, ReadableByAllKeepsWritingToTheOwner)
{
    struct Case
    {
        mode_t before;
        mode_t after;
    };
    for (const Case c : {Case{0600, 0644}, Case{0666, 0644}, Case{0777, 0744}, Case{0200, 0644}})
    {
        WriteFileBytes(Path("shared"), "x");
        ASSERT_EQ(::chmod(Path("shared").c_str(), c.before), 0);
        EXPECT_EQ(FileSystem::MakeReadableByAll(Path("shared")), 0);
        struct stat status = {};
        ASSERT_EQ(::stat(Path("shared").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.after) << std::oct << c.before;
    }
    EXPECT_EQ(FileSystem::MakeReadableByAll(Path("missing")), ENOENT);
}

TEST(SortFileNamesByExtensions, GroupsByExtensionThenNamesWithoutOne)
{
    struct Case
    {
        std::vector<std::wstring> names;
        std::vector<std::wstring> expected;
    };
    const Case cases[] = {
        {{L"b.txt", L"a.TXT", L"c", L"a.doc", L"d."}, {L"a.TXT", L"a.doc", L"b.txt", L"c", L"d."}},
        {{L"z.b.a", L"y.a", L"x.b"}, {L"y.a", L"z.b.a", L"x.b"}},
        {{L"b", L"a.", L"c"}, {L"a.", L"b", L"c"}},
        {{}, {}},
    };
    for (auto c : cases)
    {
        CUtils::SortFileNamesByExtensions(c.names);
        EXPECT_EQ(c.expected, c.names);
    }
}
} // namespace
