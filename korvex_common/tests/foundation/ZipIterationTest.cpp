// Walking archives with TZipFileEntryIterator, and extracting them with CUtils::UnzipFile.

#include "ZipTestHelpers.h"

using namespace ZipTest;
using KorvexTest::ReadFileBytes;
using KorvexTest::TempDir;

namespace
{
// These tests build small archives in a temporary folder, then walk them with an iterator or
// extract them and compare what comes out. Walk drains an iterator into Report copies, which
// outlast the entry that is refilled on each step. MakeDocs supplies the archive of the first
// three tests, where each file's content is its own name. The last two tests store names that
// point outside the target or plant links in it, and expect UnzipFile to return false while still
// writing the remaining entries.
struct Report
{
    std::wstring dir;
    std::wstring name;
    // -1 in a folder report, which stands for no single entry.
    int64_t index;
    uint32_t attributes;
};

// Starts at the iterator's current position and leaves it at the end, so a caller must Reset it
// before reading again.
std::vector<Report> Walk(TZipFileEntryIterator& iterator)
{
    std::vector<Report> reports;
    TZipFileIteratorEntry entry;
    while (iterator.NextEntry(entry))
        reports.push_back({entry.dir, entry.name, entry.index, entry.attributes});
    return reports;
}

// docs/, docs/readme.txt, docs/img/a.png, docs/img/b.png, top.txt, and pending z/late.txt.
void MakeDocs(const std::string& path)
{
    // The third argument is true where a test creates an archive and false where it opens an
    // existing one.
    ZipFile zip(W(path), nullptr, true, false, false);
    for (const char* name : {"docs/readme.txt", "docs/img/a.png", "docs/img/b.png", "top.txt"})
        zip.AddFile(W(name), std::string(name), false);
    zip.AddFile(L"docs/", std::string(), false);
}
} // namespace

TEST(ZipIterationTest, FoldersAndFilesBelowAPrefix)
{
    TempDir dir;
    MakeDocs(dir.File("d.zip"));
    ZipFile zip(W(dir.File("d.zip")), nullptr, false, false, false);
    // The archive stays open and unclosed during the walks below, so this entry is still pending
    // when they meet it.
    zip.AddFile(L"z/late.txt", std::string("late"), false);

    // Flag 1 without prefix: every file once, sorted, committed before pending.
    std::unique_ptr<TZipFileEntryIterator> files(zip.IterateEntries(L"", 1));
    std::vector<std::wstring> names;
    for (const Report& report : Walk(*files))
        names.push_back(report.dir + report.name);
    // A folder's own files come before those of its subfolders: docs/readme.txt precedes
    // docs/img/a.png, although plain string order would put "img" first.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"top.txt", L"docs/readme.txt", L"docs/img/a.png",
                                                L"docs/img/b.png", L"z/late.txt"}));

    // Flag 2 with "docs": the prefix becomes "docs/"; img is one folder report.
    std::unique_ptr<TZipFileEntryIterator> folders(zip.IterateEntries(L"docs", 2));
    const std::vector<Report> reports = Walk(*folders);
    // Both images collapse into the one img report, and top.txt and z/late.txt lie outside the
    // prefix. The size is asserted because the lines below index the vector.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].name, L"readme.txt") << "files of the prefix folder itself";
    EXPECT_EQ(reports[1].name, L"img");
    // A folder report's dir already ends with its own name, so dir + name gives a path only for
    // file reports.
    EXPECT_EQ(reports[1].dir, L"docs/img/");
    EXPECT_EQ(reports[1].index, -1);
    EXPECT_EQ(reports[1].attributes, 0x10u);

    // A folder report has no data.
    folders->Reset();
    TZipFileIteratorEntry entry;
    // The first call yields readme.txt, the second leaves the img folder in entry.
    ASSERT_TRUE(folders->NextEntry(entry));
    ASSERT_TRUE(folders->NextEntry(entry));
    EXPECT_EQ(ErrorCodeOf([&] { entry.GetUncompressedData(); }), -6);

    // Case-blind prefixes.
    std::unique_ptr<TZipFileEntryIterator> blind(zip.IterateEntries(L"DOCS\\IMG", 1 | 4));
    // 1 selects files and 4 ignores case. The backslash matches the stored slash, so a.png and
    // b.png are counted.
    EXPECT_EQ(blind->Count(), 2);
}

TEST(ZipIterationTest, CountContinuesFromThePosition)
{
    TempDir dir;
    MakeDocs(dir.File("d.zip"));
    ZipFile zip(W(dir.File("d.zip")), nullptr, false, false, false);
    std::unique_ptr<TZipFileEntryIterator> iterator(zip.IterateEntries(L"", 1));
    TZipFileIteratorEntry entry;
    ASSERT_TRUE(iterator->NextEntry(entry));
    ASSERT_TRUE(iterator->NextEntry(entry));
    // Count consumes what it counts: two of the four files were read, so it returns 2 and leaves
    // the position at the end, where the next call returns 0.
    EXPECT_EQ(iterator->Count(), 2);
    EXPECT_EQ(iterator->Count(), 0);
    iterator->Reset();
    EXPECT_EQ(iterator->Count(), 4);
    // File reports read their entry's data.
    iterator->Reset();
    ASSERT_TRUE(iterator->NextEntry(entry));
    EXPECT_EQ(ReadEntry(entry), "top.txt");
}

TEST(ZipIterationTest, UnzipFileExtractsEverything)
{
    TempDir dir;
    MakeDocs(dir.File("d.zip"));
    const std::string target = dir.File("out");
    ASSERT_TRUE(CUtils::CreateDirectories(W(target + "/stale"), false));
    // With true as the last argument, what the target held before is removed, so the stale folder
    // must be gone afterwards.
    EXPECT_TRUE(CUtils::UnzipFile(W(dir.File("d.zip")), W(target), true));
    EXPECT_FALSE(CUtils::FileExists(W(target + "/stale")));
    for (const char* name : {"docs/readme.txt", "docs/img/a.png", "docs/img/b.png", "top.txt"})
        EXPECT_EQ(ReadFileBytes(target + "/" + name), name);
    EXPECT_FALSE(CUtils::UnzipFile(W(dir.File("missing.zip")), W(target), false));

    // An entry whose folder is a file of the same archive cannot be written: reported.
    {
        // The inner scope destroys the writer before UnzipFile opens the archive by its path.
        ZipFile clash(W(dir.File("clash.zip")), nullptr, true, false, false);
        clash.AddFile(L"a", std::string("file"), false);
        clash.AddFile(L"a/b.txt", std::string("inside"), false);
    }
    EXPECT_FALSE(CUtils::UnzipFile(W(dir.File("clash.zip")), W(dir.File("clash")), false));
    EXPECT_EQ(ReadFileBytes(dir.File("clash/a")), "file");
}

TEST(ZipIterationTest, UnzipFileRefusesEntriesOutsideTheTarget)
{
    TempDir dir;
    const std::string path = dir.File("slip.zip");
    const auto made = Python("import zipfile,sys\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                             "    for n in sys.argv[2:]:\n"
                             "        i = zipfile.ZipInfo('x'); i.filename = n; z.writestr(i, 'evil ' + n)\n"
                             "    z.writestr('good/ok.txt', 'ok')\n",
                             {path, "../up.txt", "/abs.txt", "a/../../up2.txt", "C:/drive.txt",
                              "a\\..\\..\\bs.txt", "..", "sub/.."});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // The target lies two levels down so that escapes stay visible: "../up.txt" would land in
    // t/up.txt, still inside the temporary folder that find searches.
    const std::string target = dir.File("t/out");
    EXPECT_FALSE(CUtils::UnzipFile(W(path), W(target), false)) << "refused entries are reported";
    EXPECT_EQ(ReadFileBytes(target + "/good/ok.txt"), "ok");
    // Listing the whole temporary folder also shows that no refused name was written under a
    // changed name inside the target.
    const auto found = RunIn(dir.Path(), "find . -type f | sort");
    EXPECT_EQ(found.output, "./slip.zip\n./t/out/good/ok.txt\n");

    // A link planted in the target folder does not lead outside either.
    ASSERT_EQ(RunIn(dir.Path(), "mkdir -p t2 elsewhere && ln -s ../elsewhere t2/good").exitCode, 0);
    // The refused names alone make this false; the absence of elsewhere/ok.txt is what shows that
    // the link was not followed.
    EXPECT_FALSE(CUtils::UnzipFile(W(path), W(dir.File("t2")), false));
    EXPECT_FALSE(CUtils::FileExists(W(dir.File("elsewhere/ok.txt"))));
}

// Links planted in the target, at each step of an entry's path: nothing is created
// outside (no folder, no file), the entry is refused, the other entries are extracted.
TEST(ZipIterationTest, UnzipFileCreatesNothingThroughLinksInTheTarget)
{
    TempDir dir;
    const std::string path = dir.File("deep.zip");
    {
        // One entry two folders deep for the folder links, one at the top for the file link, and
        // one that no link touches and that must always be extracted.
        ZipFile zip(W(path), nullptr, true, false, false);
        zip.AddFile(L"a/b/c.txt", std::string("deep"), false);
        zip.AddFile(L"f.txt", std::string("file"), false);
        zip.AddFile(L"ok/fine.txt", std::string("fine"), false);
    }
    struct Case
    {
        const char* what;
        const char* plant; // run in the target folder; "../outside" is the folder outside
    } const cases[] = {
        {"first folder is a link to a folder outside", "ln -s ../outside a"},
        {"second folder is a link to a folder outside", "mkdir a && ln -s ../../outside a/b"},
        {"the file is a link to a file outside", "ln -s ../outside/f.txt f.txt && ln -s ../outside/c.txt c.txt"},
        {"a dangling link where a folder goes", "ln -s ../outside/new a"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string target = dir.File("target");
        // Both folders are rebuilt for each case, so outside starts empty and anything written
        // through a link shows up in the find below.
        ASSERT_EQ(RunIn(dir.Path(), "rm -rf target outside && mkdir target outside && cd target && " +
                                        std::string(c.plant))
                      .exitCode,
                  0);
        EXPECT_FALSE(CUtils::UnzipFile(W(path), W(target), false)) << "the refused entry is reported";
        EXPECT_EQ(RunIn(dir.Path(), "find outside | sort").output, "outside\n") << "nothing made outside";
        EXPECT_EQ(ReadFileBytes(target + "/ok/fine.txt"), "fine");
    }
}
