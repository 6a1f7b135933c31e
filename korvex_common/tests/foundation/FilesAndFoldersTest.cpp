#include "CUtils.h"
#include "DirEntry.h"
#include "ReplacingFileOutputStream.h"
#include "platform/FileSystem.h"
#include "platform/UserInterface.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(FilesAndFolders, ShortFolderPathsAreRefusedWithoutEndingTheProcess)
{
    // Paths of three characters or fewer name a root, never a folder of ours.
    for (const std::wstring path : {L"/", L"/a", L"/ab", L""})
    {
        UserInterface::Reset();
        EXPECT_FALSE(CUtils::RemoveDirectoryKX(path, true, true, false));
        std::vector<std::wstring> folders{L"old"};
        CUtils::GetSubdirectoriesInDirectory(folders, path);
        EXPECT_EQ(std::vector<std::wstring>{L"old"}, folders);
        std::vector<DirEntry> entries;
        CUtils::GetEntriesInDirectory(entries, path);
        EXPECT_TRUE(entries.empty());

        const auto boxes = Boxes();
        ASSERT_EQ(3u, boxes.size());
        for (const auto& box : boxes)
        {
            EXPECT_EQ(L"Alert", box.title);
            EXPECT_EQ(UserInterface::Icon::Warning, box.icon);
        }
        EXPECT_EQ(L"ERROR: RemoveDirectoryKX tried to delete the directory " + path + L".\n Aborted.",
                  boxes[0].text);
        const std::wstring listing =
            L"ERROR: GetSubdirectoriesInDirectory tried to obtain the directory " + path + L".\n Aborted.";
        EXPECT_EQ(listing, boxes[1].text);
        EXPECT_EQ(listing, boxes[2].text);
    }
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

TEST_F(FilesAndFolders, TempFolderIsUnderTheProductFolderAndPrivate)
{
    EXPECT_EQ(W(TempFolder() + "/"), CUtils::GetTempPathKX());
    EXPECT_TRUE(fs::is_directory(TempFolder()));
    EXPECT_EQ(0700u, ModeOf(TempFolder()));
    EXPECT_EQ(01777u, ModeOf(SharedTempFolder()));

    // A folder left open to everyone is closed again; a shared one that an older version
    // made private is opened to the other users.
    ASSERT_EQ(0, ::chmod(TempFolder().c_str(), 0777));
    ASSERT_EQ(0, ::chmod(SharedTempFolder().c_str(), 0700));
    CUtils::GetTempPathKX();
    EXPECT_EQ(0700u, ModeOf(TempFolder()));
    EXPECT_EQ(01777u, ModeOf(SharedTempFolder()));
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

TEST_F(FilesAndFolders, CreateTempFileKeepsOnlyTheNamePart)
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
    EXPECT_EQ(L"", CUtils::CreateTempFileKX(L"a..b"));
}

TEST_F(FilesAndFolders, CreateTempFileRefusesATempFolderThatIsALink)
{
    KorvexTest::TempDir elsewhere;
    fs::create_directories(m_root.Path() + "/Korvex");
    fs::create_directory_symlink(elsewhere.Path(), SharedTempFolder());
    EXPECT_EQ(L"", CUtils::CreateTempFileKX(L"x.txt"));
    EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
    fs::remove(SharedTempFolder());
    fs::create_directories(SharedTempFolder());
    fs::create_directory_symlink(elsewhere.Path(), TempFolder());
    EXPECT_EQ(L"", CUtils::CreateTempFileKX(L"x.txt"));
    EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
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

    // Permission bits travel with the copy; no temporary file is left behind.
    ASSERT_EQ(0, ::chmod(Path("src").c_str(), 0640));
    EXPECT_TRUE(CUtils::CopyFileKX(WPath("src"), WPath("dst"), false));
    EXPECT_EQ(0640u, ModeOf(Path("dst")));
    EXPECT_EQ(3, std::distance(fs::directory_iterator(m_dir.Path()), fs::directory_iterator()));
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

    // Decoding stops at the first byte that is not UTF-8.
    WriteFileBytes(Path("broken.txt"), "good\xFF"
                                       "bad");
    EXPECT_EQ(L"good", CUtils::LoadFileToWString(WPath("broken.txt")));

    std::locale locale;
    bool wasUtf16 = true;
    EXPECT_EQ(std::wstring(L"\xFEFF") + L"line1\nline2\rline3",
              CUtils::LoadFileToWString(WPath("bom.txt"), locale, wasUtf16));
    EXPECT_FALSE(wasUtf16);
    wasUtf16 = true;
    EXPECT_EQ(L"", CUtils::LoadFileToWString(WPath("missing"), locale, wasUtf16));
    EXPECT_FALSE(wasUtf16);
}

TEST_F(FilesAndFolders, Utf8WriteReplacesTheFileWhole)
{
    WriteFileBytes(Path("u8.txt"), "a much longer old content");
    CUtils::WriteStringToFile(WPath("u8.txt"), W("\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD\n"), std::locale(),
                              false);
    EXPECT_EQ("\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD\n", ReadFileBytes(Path("u8.txt")));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(m_dir.Path()), fs::directory_iterator()));
}

// Writes killed before their end leave their temporary files; the next write of the same
// file, whole or streamed, removes those of its own pattern that are a minute old.
TEST_F(FilesAndFolders, WritesRemoveStaleTemporariesOfTheirOwnFile)
{
    const std::vector<std::function<void(const std::string&)>> writers = {
        [](const std::string& path) { EXPECT_EQ(FileSystem::ReplaceFile(path, "new"), 0); },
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
        const auto make = [&](const std::string& name, bool old)
        {
            WriteFileBytes(folder + "/" + name, "left");
            if (old)
            {
                const timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
                ::utimensat(AT_FDCWD, (folder + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
        };
        make("data.ini.Ab3xY9", true);  // stale: goes
        make("data.ini.Zz0000", true);  // stale: goes
        make("data.ini.Fresh1", false); // a write still going: stays
        make("data.ini.Ab3xY", true);   // another pattern: stays
        make("data.ini.Ab3xY99", true); // another pattern: stays
        make("other.ini.Ab3xY9", true); // another file's: stays
        make("outside", false);
        fs::create_symlink(folder + "/outside", folder + "/data.ini.Link12");
        writers[writer](target);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"data.ini", "data.ini.Ab3xY", "data.ini.Ab3xY99", "data.ini.Fresh1",
                                                  "data.ini.Link12", "other.ini.Ab3xY9", "outside"}));
        EXPECT_EQ(ReadFileBytes(target), "new");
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
