// Reading archives made by other tools: zip, 7z and python's zipfile.

#include "ConfigTestHelpers.h"
#include "ZipTestHelpers.h"
#include "streams/FileStreams.h"
#include "streams/StringStreams.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

using namespace ZipTest;
using KorvexTest::ReadFileBytes;
using KorvexTest::TempDir;
using KorvexTest::WriteFileBytes;

namespace
{
// A folder of sample files for the archiving tools.
void MakeSampleTree(const TempDir& dir)
{
    RunIn(dir.Path(), "mkdir -p src/sub src/empty_dir");
    WriteFileBytes(dir.File("src/a.txt"), SampleText(1, 50000));
    WriteFileBytes(dir.File("src/sub/b.bin"), std::string("\0\1\2\3\xff binary", 13));
    WriteFileBytes(dir.File("src/empty.txt"), "");
}

const char* const kSampleNames[] = {"a.txt", "sub/b.bin", "empty.txt"};
} // namespace

TEST(ZipReadingTest, ArchiveOfZipToolReadsBackByteEqual)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("zip"));
    TempDir dir;
    MakeSampleTree(dir);
    ASSERT_EQ(RunIn(dir.File("src"), "zip -q -r ../plain.zip . && zip -q -0 -r ../stored.zip .").exitCode, 0);
    for (const char* archive : {"plain.zip", "stored.zip"})
    {
        ZipFile zip(W(dir.File(archive)), nullptr, false, false, false);
        for (const char* name : kSampleNames)
            EXPECT_EQ(ReadEntry(zip, W(name)), ReadFileBytes(dir.File(std::string("src/") + name)))
                << archive << " " << name;
        TZipFileEntry folder;
        ASSERT_EQ(zip.FindEntry(L"empty_dir/", folder, false), 0);
        EXPECT_EQ(folder.attributes & 0x10, 0x10u);
    }
}

TEST(ZipReadingTest, TraditionalEncryptionOfZipTool)
{
    TempDir dir;
    MakeSampleTree(dir);
    ASSERT_EQ(RunIn(dir.File("src"), "zip -q -r -P secret ../enc.zip a.txt sub").exitCode, 0);
    FixedPasswordCache right(L"secret", 1);
    ZipFile zip(W(dir.File("enc.zip")), &right, false, false, false);
    EXPECT_EQ(ReadEntry(zip, L"a.txt"), ReadFileBytes(dir.File("src/a.txt")));
    EXPECT_EQ(ReadEntry(zip, L"sub/b.bin"), ReadFileBytes(dir.File("src/sub/b.bin")));
    EXPECT_FALSE(right.accepted.empty());

    // The header's check byte tells a wrong password (a fixture, because one password
    // in 256 passes that check by chance).
    FixedPasswordCache wrong(L"guess", 1);
    ZipFile fixture(W(KorvexTest::DataFile("zip/traditional_password_secret.zip")), &wrong, false, false,
                    false);
    EXPECT_EQ(ErrorCodeOf([&] { ReadEntry(fixture, L"t.txt"); }), -1380001);
    FixedPasswordCache fixtureRight(L"secret", 1);
    ZipFile readable(W(KorvexTest::DataFile("zip/traditional_password_secret.zip")), &fixtureRight, false,
                     false, false);
    EXPECT_EQ(ReadEntry(readable, L"t.txt").substr(0, 30), "traditional encryption sample\n");
}

TEST(ZipReadingTest, AesArchivesOf7zReadBackAndRefuseWrongPasswordsAndTampering)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("7z"));
    TempDir dir;
    MakeSampleTree(dir);
    for (const char* strength : {"AES256", "AES192", "AES128"})
    {
        const std::string archive = std::string("aes_") + strength + ".zip";
        ASSERT_EQ(RunIn(dir.File("src"), "7z a -tzip -mem=$1 -psecret ../$2 a.txt sub >/dev/null",
                        {strength, archive})
                      .exitCode,
                  0);
        FixedPasswordCache right(L"secret", 1);
        ZipFile zip(W(dir.File(archive)), &right, false, false, false);
        EXPECT_EQ(ReadEntry(zip, L"a.txt"), ReadFileBytes(dir.File("src/a.txt"))) << strength;
        EXPECT_EQ(ReadEntry(zip, L"sub/b.bin"), ReadFileBytes(dir.File("src/sub/b.bin"))) << strength;

        FixedPasswordCache wrong(L"Secret", 1);
        ZipFile other(W(dir.File(archive)), &wrong, false, false, false);
        EXPECT_EQ(ErrorCodeOf([&] { ReadEntry(other, L"a.txt"); }), -1380001) << strength;
    }

    // One flipped byte of cipher text shows when the member's end is reached.
    const std::string path = dir.File("aes_AES256.zip");
    std::string bytes = ReadFileBytes(path);
    ZipFile probe(W(path), nullptr, false, false, false);
    TZipFileEntry entry;
    ASSERT_EQ(probe.FindEntry(L"a.txt", entry, false), 0);
    probe.Close();
    const size_t nameEnd = bytes.find("a.txt") + 5; // the first local header's name
    const size_t dataByte = nameEnd + 11 /* AES extra */ + 18 /* salt, verifier */ + 100;
    bytes[dataByte] = static_cast<char>(bytes[dataByte] ^ 0x01);
    WriteFileBytes(path, bytes);
    FixedPasswordCache right(L"secret", 1);
    ZipFile zip(W(path), &right, false, false, false);
    ASSERT_EQ(zip.FindEntry(L"a.txt", entry, false), 0);
    std::unique_ptr<InputStream> data(entry.GetUncompressedData());
    char buffer[100];
    EXPECT_EQ(data->Read(buffer, sizeof buffer), 100); // nothing is noticed before the end
    std::string message;
    EXPECT_EQ(ErrorCodeOf(
                  [&]
                  {
                      char rest[4096];
                      while (data->Read(rest, sizeof rest) >= 0)
                      {
                      }
                  },
                  &message),
              -1380003);
    EXPECT_EQ(message, "Authentication failed");
}

TEST(ZipReadingTest, PasswordRequestsAndTheirLimits)
{
    TempDir dir;
    MakeSampleTree(dir);
    ASSERT_EQ(RunIn(dir.File("src"), "7z a -tzip -mem=AES256 -psecret ../aes.zip a.txt >/dev/null").exitCode,
              0);
    ASSERT_EQ(
        RunIn(dir.File("src"), "7z a -tzip -mem=AES256 -pkvzp ../default.zip a.txt >/dev/null").exitCode, 0);
    const std::string plain = ReadFileBytes(dir.File("src/a.txt"));

    // A provider that keeps saying "try again" is asked a bounded number of times.
    FixedPasswordCache stubborn(L"wrong", 2);
    ZipFile zip(W(dir.File("aes.zip")), &stubborn, false, false, false);
    EXPECT_EQ(ErrorCodeOf([&] { ReadEntry(zip, L"a.txt"); }), -1380001);
    EXPECT_EQ(stubborn.passwordRequests, 3);
    EXPECT_EQ(stubborn.lastEntryName, L"a.txt");
    EXPECT_FALSE(stubborn.lastArchiveLevel);

    FixedPasswordCache none(L"", 0);
    ZipFile noPassword(W(dir.File("aes.zip")), &none, false, false, false);
    EXPECT_EQ(ErrorCodeOf([&] { ReadEntry(noPassword, L"a.txt"); }), -1380007);
    FixedPasswordCache tooLong(L"x", 3);
    ZipFile longPassword(W(dir.File("aes.zip")), &tooLong, false, false, false);
    EXPECT_EQ(ErrorCodeOf([&] { ReadEntry(longPassword, L"a.txt"); }), -6);

    // Without a cache the configured default password ("kvzp" unless set) is used.
    ZipFile withDefault(W(dir.File("default.zip")), nullptr, false, false, false);
    EXPECT_EQ(ReadEntry(withDefault, L"a.txt"), plain);
    ZipFile otherPassword(W(dir.File("aes.zip")), nullptr, false, false, false);
    EXPECT_EQ(ErrorCodeOf([&] { ReadEntry(otherPassword, L"a.txt"); }), -1380001);

    // The setting replaces the built-in default.
    KorvexTest::ServedSettings settings(dir.File("config.ini"), "[Zentrak]\nZipDefaultPassword=secret\n");
    ZipFile configured(W(dir.File("aes.zip")), nullptr, false, false, false);
    EXPECT_EQ(ReadEntry(configured, L"a.txt"), plain);
    ZipFile notDefault(W(dir.File("default.zip")), nullptr, false, false, false);
    EXPECT_EQ(ErrorCodeOf([&] { ReadEntry(notDefault, L"a.txt"); }), -1380001);
}

TEST(ZipReadingTest, DamagedPlainEntriesFailTheirCrcCheck)
{
    TempDir dir;
    const std::string text = SampleText(3, 4000);
    WriteFileBytes(dir.File("a.txt"), text);
    ASSERT_EQ(RunIn(dir.Path(), "zip -q -0 stored.zip a.txt && zip -q -9 deflated.zip a.txt").exitCode, 0);
    // A flipped bit in stored data, and a directory CRC that no longer matches
    // deflated data: neither is delivered as if it were right.
    std::string stored = ReadFileBytes(dir.File("stored.zip"));
    const size_t data = stored.find("a.txt") + 5;
    stored[data + 2000] = static_cast<char>(stored[data + 2000] ^ 0x20);
    WriteFileBytes(dir.File("stored.zip"), stored);
    std::string deflated = ReadFileBytes(dir.File("deflated.zip"));
    const size_t central = deflated.find(std::string("PK\1\2", 4));
    deflated[central + 16] = static_cast<char>(deflated[central + 16] ^ 0x01);
    WriteFileBytes(dir.File("deflated.zip"), deflated);
    for (const char* archive : {"stored.zip", "deflated.zip"})
    {
        ZipFile zip(W(dir.File(archive)), nullptr, false, false, false);
        std::string message;
        EXPECT_EQ(ErrorCodeOf([&] { ReadEntry(zip, L"a.txt"); }, &message), -1380004) << archive;
        EXPECT_EQ(message, "Verification failed");
    }
}

TEST(ZipReadingTest, ManyEntriesOfPythonZipfile)
{
    TempDir dir;
    const std::string path = dir.File("many.zip");
    const auto made = Python("import zipfile,sys\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                             "    for i in range(70000):\n"
                             "        z.writestr('d%d/f%05d.txt' % (i % 7, i), '' if i % 3 else str(i))\n",
                             {path});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ZipFile zip(W(path), nullptr, false, false, false);
    EXPECT_EQ(zip.GetEntriesCount(), 70000);
    EXPECT_EQ(ReadEntry(zip, L"d6/f69999.txt"), "69999");
    EXPECT_EQ(ReadEntry(zip, L"d1/f00001.txt"), "");
}

// zip writes its own ZIP64 end record and locator once an archive passes 65535 entries.
// It rewrites an archive it adds to, so the many entries need no files on disk.
TEST(ZipReadingTest, ManyEntriesOfZipTool)
{
    TempDir dir;
    const std::string path = dir.File("many.zip");
    const auto seeded = Python("import zipfile,sys\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                               "    for i in range(65539):\n"
                               "        z.writestr('f%05d' % i, str(i) if i % 5000 == 0 else '')\n",
                               {path});
    ASSERT_EQ(seeded.exitCode, 0) << seeded.output;
    WriteFileBytes(dir.File("added.txt"), SampleText(7, 3000));
    const auto made = RunIn(dir.Path(), "zip -q many.zip added.txt");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.compare(bytes.size() - 22 - 20 - 56, 4, "PK\6\6"), 0) << "zip's ZIP64 end record";
    ASSERT_EQ(bytes[bytes.size() - 22 - 20 - 56 + 13], 3) << "written by zip (Unix), not python";

    ZipFile zip(W(path), nullptr, false, false, false);
    EXPECT_EQ(zip.GetEntriesCount(), 65540);
    EXPECT_EQ(ReadEntry(zip, L"f65000"), "65000");
    EXPECT_EQ(ReadEntry(zip, L"f65538"), "");
    EXPECT_EQ(ReadEntry(zip, L"added.txt"), SampleText(7, 3000));
}

TEST(ZipReadingTest, RecordsThatDoNotAddUp)
{
    TempDir dir;
    // No end record at all, and a file shorter than one.
    WriteFileBytes(dir.File("junk.zip"), std::string(5000, 'x'));
    WriteFileBytes(dir.File("short.zip"), "PK");
    for (const char* name : {"junk.zip", "short.zip"})
        EXPECT_EQ(ErrorCodeOf([&] { ZipFile zip(W(dir.File(name)), nullptr, false, false, false); }), -18)
            << name;

    // With deleteOnOpenError it is deleted first.
    WriteFileBytes(dir.File("junk2.zip"), std::string(100, 'y'));
    EXPECT_EQ(ErrorCodeOf([&] { ZipFile zip(W(dir.File("junk2.zip")), nullptr, false, true, false); }), -18);
    EXPECT_FALSE(CUtils::FileExists(W(dir.File("junk2.zip"))));

    // A missing file reports the system error.
    std::string message;
    EXPECT_EQ(
        ErrorCodeOf([&] { ZipFile zip(W(dir.File("missing.zip")), nullptr, false, false, false); }, &message),
        ENOENT);
    EXPECT_EQ(message, "Failed to read file info");

    // An end record alone is an empty archive; a comment longer than the file is cut.
    std::string end("PK\5\6\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
    WriteFileBytes(dir.File("empty.zip"), end + std::string("\0\0", 2));
    WriteFileBytes(dir.File("comment.zip"), end + std::string("\x50\0", 2) + "hello");
    ZipFile empty(W(dir.File("empty.zip")), nullptr, false, false, false);
    EXPECT_EQ(empty.GetEntriesCount(), 0);
    ZipFile commented(W(dir.File("comment.zip")), nullptr, false, false, false);
    EXPECT_EQ(commented.GetArchiveComment(), "hello");
}

// Counts and sizes of the end records must fit into the archive before they size
// anything: each crafted archive is refused with -18, over a file and over a stream.
TEST(ZipReadingTest, DirectoryCountsAndSizesBeyondTheArchiveAreRefused)
{
    TempDir dir;
    const std::string zip64Finding =
        ReadFileBytes(KorvexTest::DataFile("fuzz/zip/zip64_directory_size_beyond_archive.bin"));
    // End records: directory size, offset and total entries (16 or 64 bits).
    const auto end = [](uint16_t entries, uint32_t size, uint32_t offset)
    {
        std::string record("PK\5\6\0\0\0\0", 8);
        for (uint64_t value : {uint64_t{entries}, uint64_t{entries}})
            record += std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
        for (uint32_t value : {size, offset})
            for (int shift = 0; shift < 32; shift += 8)
                record += static_cast<char>((value >> shift) & 0xFF);
        return record + std::string("\0\0", 2);
    };
    struct Case
    {
        const char* what;
        std::string bytes;
    } const cases[] = {
        {"ZIP64 directory size and count of the fuzz finding", zip64Finding},
        {"more entries than the directory holds", end(0xFFFF, 0, 0)},
        {"directory larger than the archive", end(1, 0x7FFFFFFF, 0)},
        {"directory offset beyond the archive", end(0, 0, 1000)},
    };
    for (const Case& c : cases)
    {
        const std::string path = dir.File("crafted.zip");
        WriteFileBytes(path, c.bytes);
        EXPECT_EQ(ErrorCodeOf([&] { ZipFile zip(W(path), nullptr, false, false, false); }), -18) << c.what;
        StringInputStream stream(c.bytes);
        EXPECT_EQ(ErrorCodeOf([&] { ZipFile zip(stream, nullptr); }), -18) << c.what;
    }
}

TEST(ZipReadingTest, NamesExtraFieldsAndLimits)
{
    TempDir dir;
    const std::string path = dir.File("names.zip");
    // A 257-byte name, a folder entry, a file with a bad Unicode path field (wrong CRC)
    // and an extra field whose declared size runs past the extra area: every one is listed.
    const auto made = Python(
        "import zipfile,sys,struct\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('x' * 257, 'long')\n"
        "    z.writestr('dir/', '')\n"
        "    i = zipfile.ZipInfo('bad_unicode.txt'); i.extra = struct.pack('<HHBI', 0x7075, 9, 1, 0) + "
        "b'evil'\n"
        "    z.writestr(i, 'u')\n"
        "    j = zipfile.ZipInfo('overlong_extra.txt'); j.extra = struct.pack('<HH', 0x7075, 200) + b'abc'\n"
        "    z.writestr(j, 'o')\n"
        "    z.writestr('f.txt', 'F', compress_type=zipfile.ZIP_BZIP2)\n",
        {path});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ZipFile zip(W(path), nullptr, false, false, false);
    EXPECT_EQ(zip.GetEntriesCount(), 5);
    EXPECT_EQ(ReadEntry(zip, W(std::string(257, 'x'))), "long");
    TZipFileEntry entry;
    ASSERT_EQ(zip.FindEntry(L"dir/", entry, false), 0);
    EXPECT_EQ(entry.attributes, 0x10u);
    EXPECT_EQ(ReadEntry(zip, L"bad_unicode.txt"), "u");
    EXPECT_EQ(ReadEntry(zip, L"overlong_extra.txt"), "o");

    // Lookups: the archive path as a prefix, backslashes, a leading slash, exact case.
    EXPECT_EQ(zip.FindEntry(W(path) + L"\\f.txt", entry, true), 0);
    EXPECT_EQ(zip.FindEntry(L"/f.txt", entry, false), 0);
    EXPECT_EQ(zip.FindEntry(L"F.TXT", entry, false), -1);
    std::string message;
    EXPECT_EQ(ErrorCodeOf([&] { ReadEntry(zip, L"f.txt"); }, &message), -1380005);
    EXPECT_EQ(message, "Unsupported compression algorithm");
}

// A stored name reads as its writer meant it, as the other readers read it: UTF-8 under the
// UTF-8 flag or through a Unicode path field over its bytes (as this library has written names
// beyond ASCII: the field, later the flag too), else the format's code page 437 where the
// writer's system keeps names in it (MS-DOS, NTFS) or where the bytes are no UTF-8, and the
// bytes' UTF-8 from a Unix writer (as Info-ZIP's zip stores them). Each case is checked by the
// reader whose rule it is: python's zipfile takes code page 437 without the flag, whatever the
// host; unzip converts names of MS-DOS hosts from it (to Latin-1; under the UTF-8 flag too)
// and reads the Unicode path.
TEST(ZipReadingTest, NamesReadInTheCodePageTheirWriterUsed)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("unzip"));
    TempDir dir;
    const std::string mueller437("M\x81ller.txt");           // "Müller.txt" in code page 437
    const std::string boxes437("\xC3\xBC.txt");              // "├╝.txt" in code page 437, valid UTF-8 too
    const std::string zlut("žluť.txt");
    const std::string odon("Ödön.txt");
    struct Case
    {
        const char* what;
        std::string stored;
        const char* flags;
        int host;
        std::string extra;
        const char* expected; // UTF-8
        bool python;          // python's zipfile lists the same name
        bool unzip;           // unzip lists the same name
    } const cases[] = {
        {"code page 437 of an MS-DOS writer", mueller437, "0", 0, "", "Müller.txt", true, true},
        {"code page 437 of a Unix writer (no UTF-8)", mueller437, "0", 3, "", "Müller.txt", true, false},
        {"code page 437 of an NTFS writer that reads as UTF-8 too", boxes437, "0", 11, "",
         "├╝.txt", true, false},
        {"UTF-8 of a Unix writer without the flag (zip)", zlut, "0", 3, "", "žluť.txt", false, true},
        {"UTF-8 under the flag", zlut, "800", 3, "", "žluť.txt", true, true},
        {"UTF-8 under the flag of an MS-DOS writer", zlut, "800", 0, "", "žluť.txt", true, false},
        {"Unicode path field without the flag (earlier versions)", odon, "0", 0, "upath=" + Hex(odon), "Ödön.txt",
         false, true},
        {"Unicode path field and the flag (this writer)", odon, "800", 0, "upath=" + Hex(odon),
         "Ödön.txt", true, true},
        {"Unicode path field over other bytes", mueller437, "0", 0, "badupath=" + Hex("Wrong.txt"),
         "Müller.txt", true, true},
        {"bytes that are no UTF-8 under the flag", mueller437, "800", 3, "", "Müller.txt", false, false},
    };
    // One archive per case: python refuses a whole archive over the last one's name.
    const auto pathOf = [&](const Case& c) { return dir.File("names" + std::to_string(&c - cases) + ".zip"); };
    std::vector<std::string> specs;
    for (const Case& c : cases)
    {
        specs.push_back("@" + pathOf(c));
        specs.push_back(Hex(c.stored) + "," + c.flags + "," + std::to_string(c.host) + "," + c.extra + ",,data");
    }
    const auto written = Python(kPythonEntryWriter, specs);
    ASSERT_EQ(0, written.exitCode) << written.output;
    std::vector<std::string> paths;
    for (const Case& c : cases)
        paths.push_back(pathOf(c));
    std::istringstream pythonNames(Python("import sys, zipfile\n"
                                          "for path in sys.argv[1:]:\n"
                                          "    try: print(*zipfile.ZipFile(path).namelist())\n"
                                          "    except Exception: print('refused')\n",
                                          paths)
                                       .output);

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = pathOf(c);
        ZipFile zip(W(path), nullptr, false, false, false);
        TZipFileIteratorEntry entry;
        std::unique_ptr<TZipFileEntryIterator> iterator(zip.IterateEntries(L"", TZipFileEntryIterator::Flag_Files));
        ASSERT_TRUE(iterator->NextEntry(entry));
        EXPECT_EQ(c.expected, CUtils::WstringToStringUTF8(entry.dir + entry.name));
        EXPECT_EQ("data", ReadEntry(zip, W(c.expected)));
        std::string pythonName;
        std::getline(pythonNames, pythonName);
        if (c.python)
        {
            EXPECT_EQ(c.expected, pythonName);
        }
        if (c.unzip)
        {
            // Names of MS-DOS writers come converted from code page 437 to Latin-1.
            std::string listed = RunIn(dir.Path(), "LC_ALL=C.UTF-8 unzip -Z1 \"$1\" 2>/dev/null", {path}).output;
            if (c.host == 0 && std::string(c.flags) == "0" && c.extra.compare(0, 6, "upath=") != 0)
                listed = CUtils::WstringToStringUTF8(std::wstring(reinterpret_cast<const unsigned char*>(listed.data()),
                                                                  reinterpret_cast<const unsigned char*>(listed.data()) +
                                                                      listed.size()));
            EXPECT_EQ(std::string(c.expected) + "\n", listed);
        }
    }
}

TEST(ZipReadingTest, EntryDataRunningPastTheArchiveIsRefused)
{
    TempDir dir;
    const std::string path = dir.File("cut.zip");
    ASSERT_EQ(Python("import zipfile,sys\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                     "    z.writestr('a.txt', 'A' * 100)\n",
                     {path})
                  .exitCode,
              0);
    std::string bytes = ReadFileBytes(path);
    // The central compressed size grows beyond the file.
    const size_t central = bytes.find(std::string("PK\1\2", 4));
    bytes[central + 21] = 0x10;
    WriteFileBytes(path, bytes);
    ZipFile zip(W(path), nullptr, false, false, false);
    EXPECT_EQ(ErrorCodeOf([&] { ReadEntry(zip, L"a.txt"); }), -18);
}

TEST(ZipReadingTest, ResetReadsTheSameBytesAndVerifiesAgain)
{
    TempDir dir;
    WriteFileBytes(dir.File("a.txt"), SampleText(4, 20000));
    ASSERT_EQ(
        RunIn(dir.Path(), "zip -q d.zip a.txt && 7z a -tzip -mem=AES256 -psecret e.zip a.txt >/dev/null")
            .exitCode,
        0);
    FixedPasswordCache cache(L"secret", 1);
    for (const char* archive : {"d.zip", "e.zip"})
    {
        ZipFile zip(W(dir.File(archive)), &cache, false, false, false);
        TZipFileEntry entry;
        ASSERT_EQ(zip.FindEntry(L"a.txt", entry, false), 0);
        std::unique_ptr<InputStream> data(entry.GetUncompressedData());
        std::string first, second;
        char buffer[777];
        for (int64_t got; (got = data->Read(buffer, sizeof buffer)) >= 0;)
            first.append(buffer, static_cast<size_t>(got));
        data->Reset();
        for (int64_t got; (got = data->Read(buffer, sizeof buffer)) >= 0;)
            second.append(buffer, static_cast<size_t>(got));
        EXPECT_EQ(first, ReadFileBytes(dir.File("a.txt"))) << archive;
        EXPECT_EQ(second, first) << archive;
    }
}

TEST(ZipReadingTest, ArchiveOverACallersStreamIsReadOnly)
{
    TempDir dir;
    WriteFileBytes(dir.File("a.txt"), "abc");
    ASSERT_EQ(RunIn(dir.Path(), "zip -q s.zip a.txt").exitCode, 0);
    const std::string bytes = ReadFileBytes(dir.File("s.zip"));
    StringInputStream stream(bytes);
    ZipFile zip(stream, nullptr);
    TZipFileEntry entry;
    ASSERT_EQ(zip.FindEntry(L"a.txt", entry, false), 0);
    std::string message;
    ErrorCodeOf([&] { ReadEntry(entry); }, &message);
    EXPECT_EQ(message, "Standalone file data stream is not possible for readonly zip");
    EXPECT_EQ(ErrorCodeOf([&] { zip.AddFile(L"b.txt", nullptr, nullptr); }), -5);
    EXPECT_EQ(zip.Close(), 0);
    TZipFileEntry unset;
    ErrorCodeOf([&] { unset.GetUncompressedData(); }, &message);
    EXPECT_EQ(message, "Not initialized");
}

// Entry streams read the archive's one open file (positioned reads): opening many of them
// opens no file, they read side by side, and they keep working after the archive closes.
TEST(ZipReadingTest, EntryStreamsShareTheArchivesOpenFile)
{
    TempDir dir;
    const std::string path = dir.File("shared.zip");
    std::vector<std::string> contents;
    {
        ZipFile zip(W(path), nullptr, true, false, false);
        for (int i = 0; i < 20; ++i)
        {
            // Small entries come with their header; the larger ones are read from the file.
            std::string bytes;
            for (int j = 0; j < (i % 2 == 0 ? 40 : 20000); ++j)
                bytes += static_cast<char>((j * 7919 + i * 104729) >> 3);
            contents.push_back(bytes);
            zip.AddFile(W("e" + std::to_string(100 + i)), bytes, false);
        }
    }
    const auto openFiles = []
    {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    ZipFile zip(W(path), nullptr, false, false, false);
    const auto before = openFiles();
    std::vector<std::unique_ptr<InputStream>> streams;
    for (int i = 0; i < 20; ++i)
    {
        TZipFileEntry entry;
        ASSERT_EQ(zip.FindEntry(W("e" + std::to_string(100 + i)), entry, false), 0);
        streams.emplace_back(entry.GetUncompressedData());
    }
    EXPECT_EQ(openFiles(), before) << "no entry opened the archive file again";
    zip.Close();
    std::vector<std::string> read(streams.size());
    for (bool more = true; more;)
    {
        more = false;
        for (size_t i = 0; i < streams.size(); ++i)
        {
            char buffer[1000];
            const int64_t got = streams[i]->Read(buffer, sizeof buffer);
            if (got >= 0)
            {
                read[i].append(buffer, static_cast<size_t>(got));
                more = true;
            }
        }
    }
    for (size_t i = 0; i < streams.size(); ++i)
        EXPECT_TRUE(read[i] == contents[i]) << "entry " << i;
}

TEST(ZipReadingTest, DosTimesAreLocalTimes)
{
    const int64_t converted = ZipFile::DosTimeToTime(static_cast<int64_t>(0x5821) << 16 | 0x6000);
    std::tm expected = {};
    expected.tm_year = 124;
    expected.tm_mon = 0;
    expected.tm_mday = 1;
    expected.tm_hour = 12;
    expected.tm_isdst = -1;
    EXPECT_EQ(converted, static_cast<int64_t>(std::mktime(&expected)));
    EXPECT_EQ(ZipFile::TimeToDosTime(converted), static_cast<int64_t>(0x5821) << 16 | 0x6000);
}

// Times of one day are counted from its converted midnight; days with a clock change, and
// out-of-range fields, go through the C runtime each time. Checked in a zone with summer
// time, in a child process (the zone is process-wide).
TEST(ZipReadingTest, DosTimesAgreeWithTheRuntimeAroundClockChanges)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        setenv("TZ", "Europe/Prague", 1);
        tzset();
        struct Day
        {
            int year, month, day;
        } const days[] = {{2024, 3, 30}, {2024, 3, 31}, {2024, 4, 1}, {2024, 10, 27}, {2024, 10, 26}, {1980, 0, 0}};
        int mismatches = 0;
        for (const Day& d : days)
        {
            const unsigned date = static_cast<unsigned>((d.year - 1980) << 9 | d.month << 5 | d.day);
            for (unsigned hour : {0u, 1u, 2u, 3u, 12u, 23u, 25u})
                for (unsigned minute : {0u, 30u, 59u, 63u})
                {
                    const unsigned time = hour << 11 | minute << 5 | 7u;
                    std::tm expected = {};
                    expected.tm_year = 80 + static_cast<int>(date >> 9);
                    expected.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
                    expected.tm_mday = static_cast<int>(date & 31);
                    expected.tm_hour = static_cast<int>(hour);
                    expected.tm_min = static_cast<int>(minute);
                    expected.tm_sec = 14;
                    expected.tm_isdst = -1;
                    if (ZipFile::DosTimeToTime(static_cast<int64_t>(date) << 16 | time) !=
                        static_cast<int64_t>(std::mktime(&expected)))
                        ++mismatches;
                }
        }
        _exit(mismatches == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "conversions differ from mktime";
}
