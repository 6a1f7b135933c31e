// Writing archives: streamed entries, entries committed through "<path>.temp", ZIP64
// records, names and encryption, checked by unzip, 7z and python's zipfile.

#include "BackgroundProcess.h"
#include "KorvexBuiltPaths.h"
#include "LoggerTestAccess.h"
#include "ZipTestHelpers.h"
#include "crypto/KXCrypt.h"
#include "streams/CountingOutputStream.h"
#include "streams/StdInputStream.h"
#include "zip/ZipFileMemberOutputStream.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ZipTest;
using KorvexTest::N;
using KorvexTest::ReadFileBytes;
using KorvexTest::TempDir;
using KorvexTest::WriteFileBytes;

namespace
{
const char* const kPythonTest = "import zipfile,sys\n"
                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                "assert z.testzip() is None\n"
                                "print(len(z.namelist()))\n";

void WriteStreamed(ZipFile& zip, const std::wstring& name, const std::string& bytes)
{
    RefPtr<OutputStream> stream = zip.AddFile(name, nullptr, nullptr);
    stream->Write(bytes.data(), bytes.size());
    dynamic_cast<ZipFileMemberOutputStream&>(*stream).Finish();
}

uint32_t Le32(const std::string& bytes, size_t at)
{
    return CUtils::GetLittleEndian32(reinterpret_cast<const unsigned char*>(bytes.data() + at));
}

uint16_t Le16(const std::string& bytes, size_t at)
{
    return CUtils::GetLittleEndian16(reinterpret_cast<const unsigned char*>(bytes.data() + at));
}

std::string Noise(size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
    return bytes;
}

// An input that fails half way.
class FailingInputStream : public InputStream
{
public:
    int64_t Read(void* buffer, size_t count) override
    {
        if (m_calls++ > 0)
            throw KXException("source broke");
        std::memset(buffer, 'x', count);
        return static_cast<int64_t>(count);
    }

private:
    int m_calls = 0;
};
} // namespace

TEST(ZipWritingTest, TwoStreamedEntriesMakeAValidArchive)
{
    TempDir dir;
    const std::string path = dir.File("new/dir/s.zip");
    const std::string first = SampleText(1, 100000);
    const std::string second = "second entry";
    {
        ZipFile zip(W(path), nullptr, true, false, false);
        WriteStreamed(zip, L"one.txt", first);
        // The second one is completed by releasing the stream.
        RefPtr<OutputStream> stream = zip.AddFile(L"sub\\two.txt", nullptr, nullptr);
        stream->Write(second.data(), second.size());
    }
    EXPECT_EQ(RunIn(dir.File("new/dir"), "unzip -tq s.zip").exitCode, 0);
    const auto checked = Python(kPythonTest, {path});
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_EQ(checked.output, "2\n");

    // Each local header holds flag 8 and zero CRC and sizes; a descriptor follows.
    const std::string bytes = ReadFileBytes(path);
    EXPECT_EQ(Le32(bytes, 0), 0x04034b50u);
    EXPECT_EQ(Le16(bytes, 6), 8);
    EXPECT_EQ(Le32(bytes, 14), 0u);
    EXPECT_EQ(Le32(bytes, 18), 0u);
    EXPECT_NE(bytes.find(std::string("PK\7\x08", 4)), std::string::npos);

    ZipFile again(W(path), nullptr, false, false, false);
    EXPECT_EQ(again.GetEntriesCount(), 2);
    EXPECT_EQ(ReadEntry(again, L"one.txt"), first);
    EXPECT_EQ(ReadEntry(again, L"sub/two.txt"), second);
}

// How many times a byte string occurs.
size_t Occurrences(const std::string& bytes, const std::string& what)
{
    size_t count = 0;
    for (size_t at = bytes.find(what); at != std::string::npos; at = bytes.find(what, at + 1))
        ++count;
    return count;
}

TEST(ZipWritingTest, EncryptedStreamedEntriesPassOtherTools)
{
    TempDir dir;
    // Every AES strength asked for is written as 256-bit keys, in both headers and the data.
    const std::string aes256Field("\x01\x99\x07\x00\x02\x00"
                                  "AE\x03\x08\x00",
                                  11);
    struct Case
    {
        int mode;
        const char* check;
        const char* extract;
    } const cases[] = {
        {2, "7z t -psecret aes.zip", "7z x -so -psecret aes.zip a.txt"},
        {3, "7z t -psecret aes.zip", "7z x -so -psecret aes.zip a.txt"},
        {4, "7z t -psecret aes.zip", "7z x -so -psecret aes.zip a.txt"},
        {1, "unzip -tq -P secret aes.zip", "unzip -p -P secret aes.zip a.txt"},
    };
    for (const Case& c : cases)
    {
        const std::string path = dir.File("aes.zip");
        std::remove(path.c_str());
        const std::string text = SampleText(c.mode, 30000);
        FixedPasswordCache cache(L"secret", 1, c.mode);
        {
            ZipFile zip(W(path), &cache, true, false, false);
            WriteStreamed(zip, L"a.txt", text);
            WriteStreamed(zip, L"b.txt", "bbb");
            zip.AddFile(L"plain.txt", std::string("not encrypted"), false);
        }
        EXPECT_EQ(cache.modeRequests, 1) << "the mode is asked once per archive";
        EXPECT_TRUE(cache.lastArchiveLevel);
        const auto checked = RunIn(dir.Path(), c.check);
        EXPECT_EQ(checked.exitCode, 0) << c.mode << checked.output;
        const auto extracted = RunIn(dir.Path(), c.extract);
        EXPECT_EQ(extracted.exitCode, 0) << c.mode;
        EXPECT_TRUE(extracted.output == text) << c.mode << ": extracted bytes differ";
        // The input form stays unencrypted: python reads it without a password.
        EXPECT_EQ(Python("import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).read('plain.txt').decode())",
                         {path})
                      .output,
                  "not encrypted\n");
        const std::string bytes = ReadFileBytes(path);
        if (c.mode != 1)
        {
            EXPECT_EQ(Le16(bytes, 8), 99) << "method 99 in the local header";
            EXPECT_EQ(Occurrences(bytes, aes256Field), 4u) << c.mode << ": local and central fields of a and b";
        }
        FixedPasswordCache reader(L"secret", 1);
        ZipFile zip(W(path), &reader, false, false, false);
        EXPECT_EQ(ReadEntry(zip, L"a.txt"), text) << c.mode;
        EXPECT_EQ(ReadEntry(zip, L"b.txt"), "bbb") << c.mode;
    }
}

// 7-Zip stores AES entries without compression (inner method 0) and adds NTFS times to
// the central headers: both survive when the library adds an entry and rewrites the
// archive. The archive is one 7-Zip wrote once (a later 7-Zip may write other fields).
TEST(ZipWritingTest, RewriteKeepsAesStoredEntriesAndForeignFieldsOf7Zip)
{
    TempDir dir;
    std::filesystem::copy_file(KorvexTest::DataFile("zip/aes_stored_ntfs_times_7zip.zip"), dir.File("x.zip"));
    const char* const listExtras = "import zipfile,sys\n"
                                   "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                   "    print(i.filename, i.compress_type, i.extra.hex())\n";
    const auto before = Python(listExtras, {dir.File("x.zip")});
    ASSERT_NE(before.output.find("0a002000"), std::string::npos) << "7-Zip's NTFS times: " << before.output;
    const std::string text = RunIn(dir.Path(), "7z x -so -psecret x.zip a.txt").output;
    const std::string binary = RunIn(dir.Path(), "7z x -so -psecret x.zip b.bin").output;
    ASSERT_EQ(text.size(), 20333u);
    ASSERT_EQ(binary.size(), 5000u);

    FixedPasswordCache cache(L"secret", 1, 0);
    {
        ZipFile zip(W(dir.File("x.zip")), &cache, false, false, false);
        zip.AddFile(L"added.txt", std::string("added later"), false);
    }
    const auto checked = RunIn(dir.Path(), "7z t -psecret x.zip");
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_TRUE(RunIn(dir.Path(), "7z x -so -psecret x.zip a.txt").output == text);
    EXPECT_TRUE(RunIn(dir.Path(), "7z x -so -psecret x.zip b.bin").output == binary);
    EXPECT_EQ(RunIn(dir.Path(), "7z x -so -psecret x.zip added.txt").output, "added later");
    const auto after = Python(listExtras, {dir.File("x.zip")});
    for (const char* name : {"a.txt", "b.bin"})
    {
        const auto line = [&](const std::string& listing)
        {
            const size_t at = listing.find(name);
            return at == std::string::npos ? std::string() : listing.substr(at, listing.find('\n', at) - at);
        };
        EXPECT_EQ(line(after.output), line(before.output)) << "the central extra fields stay as 7-Zip wrote them";
    }
}

// Extra fields the library does not know (python lets a caller set them) survive a rewrite
// in the local and the central header.
TEST(ZipWritingTest, RewriteKeepsExtraFieldsOfOtherTools)
{
    TempDir dir;
    const std::string path = dir.File("x.zip");
    ASSERT_EQ(Python("import zipfile,sys\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                     "    i = zipfile.ZipInfo('kept.txt')\n"
                     "    i.extra = bytes.fromhex('feca0400deadbeef')\n"
                     "    z.writestr(i, 'kept data')\n",
                     {path})
                  .exitCode,
              0);
    {
        ZipFile zip(W(path), nullptr, false, false, false);
        zip.AddFile(L"new.txt", std::string("new"), false);
    }
    const auto listed = Python("import zipfile,sys\n"
                               "z = zipfile.ZipFile(sys.argv[1])\n"
                               "assert z.testzip() is None\n"
                               "i = z.getinfo('kept.txt')\n"
                               "f = open(sys.argv[1], 'rb'); f.seek(i.header_offset); h = f.read(30)\n"
                               "local = f.read(int.from_bytes(h[26:28], 'little') + int.from_bytes(h[28:30], 'little'))\n"
                               "print(i.extra.hex(), local[len('kept.txt'):].hex(), z.read('kept.txt').decode())\n",
                               {path});
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_EQ(listed.output, "feca0400deadbeef feca0400deadbeef kept data\n");
}

TEST(ZipWritingTest, PendingEntriesAreCommittedThroughTheTempFile)
{
    TempDir dir;
    const std::string path = dir.File("p.zip");
    ZipFile zip(W(path), nullptr, true, false, false);
    zip.AddFile(L"b.txt", std::string("bee"), false);
    zip.AddFile(L"a.txt", std::string(""), false);
    EXPECT_EQ(zip.GetEntriesCount(), 2);
    TZipFileEntry pending;
    ASSERT_EQ(zip.FindEntry(L"b.txt", pending, false), 0);
    EXPECT_NE(pending.index & 0x40000000, 0);
    EXPECT_EQ(zip.Close(), 0);
    EXPECT_FALSE(CUtils::FileExists(W(path + ".temp")));
    EXPECT_EQ(RunIn(dir.Path(), "unzip -tq p.zip").exitCode, 0);
    EXPECT_EQ(Python(kPythonTest, {path}).output, "2\n");

    // The empty entry, stored after b.txt as it was added after it: no data bytes, CRC 0.
    const std::string bytes = ReadFileBytes(path);
    const size_t central = bytes.find(std::string("PK\1\2", 4), bytes.find(std::string("PK\1\2", 4)) + 4);
    ASSERT_EQ("a.txt", bytes.substr(central + 46, 5));
    EXPECT_EQ(Le16(bytes, central + 10), 0) << "stored";
    EXPECT_EQ(Le32(bytes, central + 16), 0u);
    EXPECT_EQ(Le32(bytes, central + 20), 0u);
    EXPECT_EQ(ReadEntry(zip, L"a.txt"), "");
    EXPECT_EQ(ReadEntry(zip, L"b.txt"), "bee");
}

TEST(ZipWritingTest, ReplacingAnEntryKeepsTheOldOneUntilCommitted)
{
    TempDir dir;
    const std::string path = dir.File("r.zip");
    {
        ZipFile zip(W(path), nullptr, true, false, false);
        zip.AddFile(L"a.txt", std::string("old"), false);
        zip.AddFile(L"keep.txt", std::string("keep"), false);
    }
    ZipFile zip(W(path), nullptr, false, false, false);
    FailingInputStream broken;
    EXPECT_ANY_THROW(zip.AddFile(L"a.txt", broken, false));
    zip.AddFile(L"a.txt", std::string("new"), false);
    // Nothing is committed yet: the file still holds the old entry.
    EXPECT_EQ(Python("import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).read('a.txt').decode())", {path})
                  .output,
              "old\n");
    EXPECT_EQ(zip.GetEntriesCount(), 2);
    EXPECT_EQ(zip.Close(), 0);
    EXPECT_EQ(ReadEntry(zip, L"a.txt"), "new");
    EXPECT_EQ(ReadEntry(zip, L"keep.txt"), "keep");

    // A streamed replacement: the old entry goes only with the new directory.
    WriteStreamed(zip, L"keep.txt", "streamed");
    EXPECT_EQ(RunIn(dir.Path(), "unzip -tq r.zip").exitCode, 0);
    EXPECT_EQ(Python(kPythonTest, {path}).output, "2\n");
    EXPECT_EQ(ReadEntry(zip, L"keep.txt"), "streamed");
}

TEST(ZipWritingTest, FailedCommitLeavesTheArchiveAlone)
{
    TempDir dir;
    const std::string path = dir.File("c.zip");
    {
        ZipFile zip(W(path), nullptr, true, false, false);
        zip.AddFile(L"a.txt", std::string("first"), false);
    }
    const std::string before = ReadFileBytes(path);
    const auto result = KorvexTest::RunInChildProcess(
        [&]
        {
            // A file size limit stands in for a full disk: the new archive cannot be written
            // whole, and the commit fails.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(before.size()), RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
            ZipFile zip(W(path), nullptr, false, false, false);
            zip.AddFile(L"b.txt", SampleText(3, 5000), false);
            std::string text = std::to_string(zip.Close()) + ",";
            text += ReadFileBytes(path) == before ? "unchanged," : "changed,";
            // The pending entry stays in memory: once the disk has room it is committed.
            text += std::to_string(zip.GetEntriesCount()) + ",";
            limit.rlim_cur = RLIM_INFINITY;
            setrlimit(RLIMIT_FSIZE, &limit);
            text += std::to_string(zip.Close()) + ",";
            text += ReadEntry(zip, L"b.txt") == SampleText(3, 5000) ? "committed" : "lost";
            return text;
        });
    EXPECT_EQ("14,unchanged,2,0,committed", result.text);
    EXPECT_EQ(RunIn(dir.Path(), "unzip -tq c.zip").exitCode, 0);
    // Nothing but the archive is left in the folder.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()));
}

// A new archive that cannot be saved leaves nothing: no empty file that does not open as an
// archive, whether the save failed (Close) or the object went without one (an exception broke
// off its writer). Saved later, it is made as new; a user's own empty file stays.
TEST(ZipWritingTest, ANewArchiveThatCannotBeSavedLeavesNothing)
{
    TempDir dir;
    const std::string path = dir.File("new.zip");
    const auto result = KorvexTest::RunInChildProcess(
        [&]
        {
            // A file size limit stands in for a full disk.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{16, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::string text;
            {
                ZipFile zip(W(path), nullptr, true, false, false);
                zip.AddFile(L"a.txt", SampleText(1, 5000), false);
                text += std::to_string(zip.Close()) + ",";
                text += std::filesystem::exists(path) ? "left," : "nothing,";
                limit.rlim_cur = RLIM_INFINITY;
                setrlimit(RLIMIT_FSIZE, &limit);
                text += std::to_string(zip.Close()) + ",";
            }
            {
                ZipFile saved(W(path), nullptr, false, false, false);
                text += ReadEntry(saved, L"a.txt") == SampleText(1, 5000) ? "saved," : "lost,";
            }
            std::filesystem::remove(path);
            try
            {
                ZipFile zip(W(path), nullptr, true, false, false);
                zip.AddFile(L"b.txt", std::string("b"), false);
                throw std::runtime_error("broken off");
            }
            catch (const std::runtime_error&)
            {
            }
            text += std::filesystem::exists(path) ? "left" : "nothing";
            return text;
        });
    EXPECT_EQ("14,nothing,0,saved,nothing", result.text);
    EXPECT_EQ(0, std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()));

    // An empty file of the user's is kept when no archive is saved in its place.
    WriteFileBytes(path, "");
    {
        const auto kept = KorvexTest::RunInChildProcess(
            [&]
            {
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit limit{16, RLIM_INFINITY};
                setrlimit(RLIMIT_FSIZE, &limit);
                ZipFile zip(W(path), nullptr, true, false, false);
                zip.AddFile(L"a.txt", SampleText(1, 5000), false);
                return std::to_string(zip.Close());
            });
        EXPECT_EQ("14", kept.text);
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ("", ReadFileBytes(path));
}

// A save that failed and was answered so is final: the archive's end, once the way would be
// free (the disk has room again), saves nothing its caller was told had failed; a new archive
// leaves nothing, an existing one stays as it was. The caller's own later Close still saves
// (above).
TEST(ZipWritingTest, TheEndOfAnArchiveNeverSavesWhatAFailedCloseRefused)
{
    TempDir dir;
    const std::string existing = dir.File("old.zip");
    {
        ZipFile zip(W(existing), nullptr, true, false, false);
        zip.AddFile(L"a.txt", std::string("first"), false);
    }
    const std::string before = ReadFileBytes(existing);
    for (const bool isNew : {true, false})
    {
        SCOPED_TRACE(isNew ? "a new archive" : "an existing archive");
        const std::string path = isNew ? dir.File("new.zip") : existing;
        const auto result = KorvexTest::RunInChildProcess(
            [&]
            {
                // A file size limit stands in for a full disk.
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit limit{static_cast<rlim_t>(before.size()), RLIM_INFINITY};
                setrlimit(RLIMIT_FSIZE, &limit);
                std::string text;
                {
                    ZipFile zip(W(path), nullptr, true, false, false);
                    zip.AddFile(L"b.txt", SampleText(2, 5000), false);
                    text += std::to_string(zip.Close());
                    limit.rlim_cur = RLIM_INFINITY;
                    setrlimit(RLIMIT_FSIZE, &limit);
                }
                return text;
            });
        EXPECT_EQ(result.text, "14");
        if (isNew)
            EXPECT_FALSE(std::filesystem::exists(path));
        else
            EXPECT_EQ(ReadFileBytes(path), before);
    }
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.Path()),
                               std::filesystem::directory_iterator()));
}

TEST(ZipWritingTest, StreamedEntryCompletionErrorIsReportedAndTheArchiveRestored)
{
    TempDir dir;
    const std::string path = dir.File("full.zip");
    {
        ZipFile zip(W(path), nullptr, true, false, false);
        zip.AddFile(L"old.txt", SampleText(9, 3000), false);
    }
    const int64_t size = static_cast<int64_t>(ReadFileBytes(path).size());
    for (bool explicitFinish : {true, false})
    {
        // A file size limit stands in for a full disk: the entry's data fits into the
        // write buffer and only its completion reaches the limit.
        const auto child = KorvexTest::RunInChildProcess(
            [&]() -> std::string
            {
                std::signal(SIGXFSZ, SIG_IGN);
                ZipFile zip(W(path), nullptr, false, false, false);
                RefPtr<OutputStream> stream = zip.AddFile(L"new.bin", nullptr, nullptr);
                std::string noise(20000, '\0');
                for (size_t i = 0; i < noise.size(); ++i)
                    noise[i] = static_cast<char>((i * 2654435761u) >> 13);
                stream->Write(noise.data(), noise.size());
                rlimit limit = {static_cast<rlim_t>(size + 1000), static_cast<rlim_t>(size + 1000)};
                setrlimit(RLIMIT_FSIZE, &limit);
                if (!explicitFinish)
                {
                    stream.Release(); // only logged
                    return "released";
                }
                const int code =
                    ErrorCodeOf([&] { dynamic_cast<ZipFileMemberOutputStream&>(*stream).Finish(); });
                return "finish:" + std::to_string(code);
            });
        ASSERT_TRUE(child.exited) << child.signal;
        EXPECT_EQ(child.text, explicitFinish ? "finish:15" : "released");
        // The previous directory was put back.
        EXPECT_EQ(RunIn(dir.Path(), "unzip -tq full.zip").exitCode, 0) << explicitFinish;
        ZipFile zip(W(path), nullptr, false, false, false);
        EXPECT_EQ(zip.GetEntriesCount(), 1);
        EXPECT_EQ(ReadEntry(zip, L"old.txt"), SampleText(9, 3000));
    }
}

// More entries than the 16-bit counts hold: the ZIP64 records, which Info-ZIP, python and
// the library all read.
TEST(ZipWritingTest, ManyPendingEntriesGetTheZip64Records)
{
    TempDir dir;
    const std::string path = dir.File("many.zip");
    constexpr int count = 70000;
    {
        ZipFile zip(W(path), nullptr, true, false, false);
        wchar_t name[32];
        for (int i = 0; i < count; ++i)
        {
            swprintf(name, 32, L"f%05d.txt", i);
            zip.AddFile(name, std::string(i % 1000 == 0 ? "x" : ""), false);
        }
    }
    const std::string bytes = ReadFileBytes(path);
    const size_t end = bytes.size() - 22;
    ASSERT_EQ(Le32(bytes, end), 0x06054b50u);
    EXPECT_EQ(Le16(bytes, end + 8), 0xFFFF);
    EXPECT_EQ(Le16(bytes, end + 10), 0xFFFF);
    EXPECT_EQ(Le32(bytes, end - 20), 0x07064b50u) << "the ZIP64 locator";
    EXPECT_EQ(Le32(bytes, end - 20 + 16), 1u) << "total number of disks";
    EXPECT_EQ(Le32(bytes, end - 20 - 56), 0x06064b50u) << "the ZIP64 end record";
    EXPECT_EQ(Le16(bytes, end - 20 - 56 + 14), 45) << "version needed";
    const auto tested = RunIn(dir.Path(), "unzip -tq many.zip");
    EXPECT_EQ(tested.exitCode, 0) << tested.output.substr(0, 500);
    const auto listed = Python(kPythonTest, {path});
    EXPECT_EQ(listed.output, std::to_string(count) + "\n");
    ZipFile zip(W(path), nullptr, false, false, false);
    EXPECT_EQ(zip.GetEntriesCount(), count);
    EXPECT_EQ(ReadEntry(zip, L"f65000.txt"), "x");
}

// A name beyond ASCII is stored as UTF-8 with the UTF-8 flag and a Unicode path field, so that
// readers of either (unzip, python) list the name written; an ASCII name carries neither.
TEST(ZipWritingTest, NonAsciiNamesCarryAUnicodePathField)
{
    TempDir dir;
    const std::string path = dir.File("u.zip");
    const std::string name = "žluťoučký.txt";
    {
        ZipFile zip(W(path), nullptr, true, false, false);
        zip.AddFile(W(name), std::string("kůň"), false);
        zip.AddFile(L"ascii.txt", std::string("a"), false);
    }
    // Entries are stored in the order they were added: ascii.txt comes second and carries no
    // extra field.
    const std::string bytes = ReadFileBytes(path);
    const size_t first = bytes.find(std::string("PK\1\2", 4));
    const size_t central = bytes.find(std::string("PK\1\2", 4), first + 4);
    ASSERT_EQ("ascii.txt", bytes.substr(central + 46, 9));
    EXPECT_EQ(Le16(bytes, central + 8) & 0x800, 0) << "no UTF-8 flag for an ASCII name";
    EXPECT_EQ(Le16(bytes, central + 30), 0);
    EXPECT_EQ(Le16(bytes, first + 8) & 0x800, 0x800) << "the UTF-8 flag of a name beyond ASCII";
    const size_t nameLength = Le16(bytes, first + 28);
    ASSERT_EQ(bytes.substr(first + 46, nameLength), name);
    const size_t extra = first + 46 + nameLength;
    EXPECT_EQ(Le16(bytes, extra), 0x7075);
    EXPECT_EQ(Le16(bytes, extra + 2), name.size() + 5);
    EXPECT_EQ(bytes[extra + 4], 1);
    EXPECT_EQ(Le32(bytes, extra + 5), KXCrypt::Crc32(name));
    // unzip writes a name as its locale can show it: a UTF-8 one, whatever the login has.
    const auto listed = RunIn(dir.Path(), "LC_ALL=C.UTF-8 unzip -l u.zip");
    EXPECT_NE(listed.output.find(name), std::string::npos) << listed.output;
    EXPECT_EQ(Python("import zipfile,sys; print(*sorted(n.encode().hex() for n in zipfile.ZipFile(sys.argv[1]).namelist()))",
                     {path})
                  .output,
              Hex("ascii.txt") + " " + Hex(name) + "\n");
    ZipFile zip(W(path), nullptr, false, false, false);
    EXPECT_EQ(ReadEntry(zip, W(name)), "kůň");
}

namespace
{
// Each entry of an archive as stored, one line each: its central header (with the place of its
// local header zeroed) and its local record from the local header through the data and the
// data descriptor, as python finds them.
const char* const kPythonEntryBytes =
    "import sys, struct, zipfile\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "z = zipfile.ZipFile(sys.argv[1])\n"
    "at = z.start_dir\n"
    "for info in z.infolist():\n"
    "    n, e, c = struct.unpack('<HHH', data[at + 28:at + 34])\n"
    "    central = bytearray(data[at:at + 46 + n + e + c])\n"
    "    central[42:46] = bytes(4)\n"
    "    at += len(central)\n"
    "    h = info.header_offset\n"
    "    flags, = struct.unpack('<H', data[h + 6:h + 8])\n"
    "    ln, le = struct.unpack('<HH', data[h + 26:h + 30])\n"
    "    end = h + 30 + ln + le + info.compress_size\n"
    "    if flags & 8:\n"
    "        end += 16 if data[end:end + 4] == b'PK\\x07\\x08' else 12\n"
    "    print(central.hex(), data[h:end].hex())\n";

std::vector<std::string> SortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// What the other tools list: python's names, unzip's and 7z's paths.
std::string ListedByOthers(const std::string& folder, const std::string& path)
{
    return Python("import sys, zipfile; print(*zipfile.ZipFile(sys.argv[1]).namelist(), sep='\\n')", {path}).output +
           RunIn(folder, "LC_ALL=C.UTF-8 unzip -Z1 \"$1\"", {path}).output +
           RunIn(folder, "LC_ALL=C.UTF-8 7z l -slt \"$1\" | grep '^Path = '", {path}).output;
}
} // namespace

// A commit keeps every entry it does not change byte for byte, as another tool wrote it: its
// local header, name, extra fields, data and data descriptor, and its central header with the
// name, flags, host system, attributes, extra fields and comment; only its place is new. So
// names other tools stored (UTF-8 under the flag by 7z, UTF-8 without it by Info-ZIP's zip,
// code page 437 of a Windows tool, a Unicode path field over them) read as before in every
// reader, ours included, and a data descriptor stays where zip wrote one.
TEST(ZipWritingTest, ACommitKeepsOtherToolsEntriesByteForByte)
{
    if (!KorvexTest::HaveProgram("7z") || !KorvexTest::HaveProgram("zip") || !KorvexTest::HaveProgram("unzip"))
        GTEST_SKIP() << "7z, zip or unzip is missing (scripts/setup installs them)";
    TempDir dir;
    const std::string path = dir.File("tools.zip");
    WriteFileBytes(dir.File("7z-ü.txt"), "seven");
    WriteFileBytes(dir.File("zip64.txt"), SampleText(1, 3000));
    WriteFileBytes(dir.File("descriptor.txt"), SampleText(2, 5000));
    // 7z's name under the flag with its NTFS times; zip's ZIP64 fields for all and a data
    // descriptor; then python's entries with names and fields of other writers.
    ASSERT_EQ(0, RunIn(dir.Path(), "export LC_ALL=C.UTF-8; 7z a -tzip tools.zip 7z-*.txt >/dev/null && "
                                    "zip -q -fz tools.zip zip64.txt && zip -q -fd tools.zip descriptor.txt")
                     .exitCode);
    const std::string mueller437("M\x81ller.txt");
    const auto added = Python(kPythonEntryWriter,
                              {"@+" + path, Hex(mueller437) + ",0,0,feca0400deadbeef,Kommentar,cp437 of a Windows tool",
                               Hex("žluť.txt") + ",0,3,,,utf-8 of zip",
                               Hex("d/Ödön.txt") + ",0,0,upath=" + Hex("d/Ödön.txt") + ",,unicode path",
                               Hex("été.txt") + ",800,3,,comment,utf-8 under the flag"});
    ASSERT_EQ(0, added.exitCode) << added.output;
    const std::string entriesBefore = Python(kPythonEntryBytes, {path}).output;
    const std::string listedBefore = ListedByOthers(dir.Path(), path);
    ASSERT_NE(std::string::npos, listedBefore.find("Müller.txt")) << listedBefore;

    const char* const names[] = {"7z-ü.txt", "zip64.txt", "descriptor.txt", "Müller.txt",
                                 "žluť.txt", "d/Ödön.txt", "été.txt"};
    {
        ZipFile zip(W(path), nullptr, false, false, false);
        EXPECT_EQ(7, zip.GetEntriesCount());
        for (const char* name : names)
        {
            TZipFileEntry entry;
            EXPECT_EQ(0, zip.FindEntry(W(name), entry, false)) << name;
        }
        zip.AddFile(L"neu.txt", std::string("new"), false);
        ASSERT_EQ(0, zip.Close());
    }

    // The old entries as they were, and the new one.
    std::vector<std::string> before = SortedLines(entriesBefore);
    const std::vector<std::string> after = SortedLines(Python(kPythonEntryBytes, {path}).output);
    ASSERT_EQ(before.size() + 1, after.size());
    std::vector<std::string> kept;
    std::set_intersection(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(kept));
    EXPECT_EQ(before, kept);
    // Every reader lists the same names, and the data reads back.
    std::vector<std::string> listedAfter = SortedLines(ListedByOthers(dir.Path(), path));
    std::vector<std::string> expectedListing = SortedLines(listedBefore);
    for (const char* line : {"neu.txt", "neu.txt", "Path = neu.txt"})
        expectedListing.push_back(line);
    std::sort(expectedListing.begin(), expectedListing.end());
    EXPECT_EQ(expectedListing, listedAfter);
    EXPECT_EQ("8\n", Python(kPythonTest, {path}).output);
    EXPECT_EQ(0, RunIn(dir.Path(), "unzip -tq tools.zip").exitCode);
    EXPECT_EQ(0, RunIn(dir.Path(), "7z t tools.zip").exitCode);
    ZipFile zip(W(path), nullptr, false, false, false);
    EXPECT_EQ("cp437 of a Windows tool", ReadEntry(zip, W("Müller.txt")));
    EXPECT_EQ(SampleText(2, 5000), ReadEntry(zip, L"descriptor.txt"));
    EXPECT_EQ("new", ReadEntry(zip, L"neu.txt"));
}

// A kept entry whose header holds its place in its ZIP64 field gets its new place there, and
// one whose time a read updated gets the new time: the rest of its header stays.
TEST(ZipWritingTest, AKeptEntryGetsItsNewPlaceWhereItsHeaderKeepsIt)
{
    TempDir dir;
    const std::string path = dir.File("moved.zip");
    std::string zed;
    for (int i = 0; i < 100; ++i)
        zed += "zed";
    const auto made = Python("import sys, struct, zipfile\n"
                             "path = sys.argv[1]\n"
                             "with zipfile.ZipFile(path, 'w') as z:\n"
                             "    z.writestr('first.txt', 'first')\n"
                             "    z.writestr(zipfile.ZipInfo('z.txt', (2001, 2, 3, 4, 5, 6)), 'zed' * 100)\n"
                             "d = bytearray(open(path, 'rb').read())\n"
                             "at = zipfile.ZipFile(path).start_dir\n"
                             "n, e, c = struct.unpack('<HHH', d[at + 28:at + 34])\n"
                             "at += 46 + n + e + c\n"
                             "n, e, c = struct.unpack('<HHH', d[at + 28:at + 34])\n"
                             "offset, = struct.unpack('<I', d[at + 42:at + 46])\n"
                             "header = d[at:at + 46]\n"
                             "header[42:46] = b'\\xff' * 4\n"
                             "header[30:32] = struct.pack('<H', e + 12)\n"
                             "field = struct.pack('<HHQ', 1, 8, offset)\n"
                             "d[at:at + 46 + n] = header + d[at + 46:at + 46 + n] + field\n"
                             "end = d.rfind(b'PK\\x05\\x06')\n"
                             "size, = struct.unpack('<I', d[end + 12:end + 16])\n"
                             "d[end + 12:end + 16] = struct.pack('<I', size + 12)\n"
                             "open(path, 'wb').write(d)\n",
                             {path});
    ASSERT_EQ(0, made.exitCode) << made.output;
    // Its place as python finds it, the field's header and whether the field holds that place,
    // and whether its time changed.
    const char* const placeAndTime = "import sys, zipfile\n"
                                     "i = zipfile.ZipFile(sys.argv[1]).getinfo('z.txt')\n"
                                     "print(i.header_offset, i.extra[:4].hex(),\n"
                                     "      int.from_bytes(i.extra[4:12], 'little') == i.header_offset,\n"
                                     "      i.date_time[0] != 2001)\n";
    ASSERT_EQ("44 01000800 True False\n", Python(placeAndTime, {path}).output) << "the place in the field";
    {
        ZipFile zip(W(path), nullptr, false, false, true);
        EXPECT_EQ(zed, ReadEntry(zip, L"z.txt")); // its time is now
        // first.txt keeps its place before z.txt, which moves behind its longer data.
        zip.AddFile(L"first.txt", Noise(1000, 1), false);
        ASSERT_EQ(0, zip.Close());
    }
    const std::string after = Python(placeAndTime, {path}).output;
    EXPECT_EQ(" 01000800 True True\n", after.substr(after.find(' '))) << after;
    EXPECT_NE(44, std::stoi(after)) << "z.txt moved: " << after;
    EXPECT_EQ("2\n", Python(kPythonTest, {path}).output);
    EXPECT_EQ(0, RunIn(dir.Path(), "unzip -tq moved.zip").exitCode);
    ZipFile zip(W(path), nullptr, false, false, false);
    EXPECT_EQ(zed, ReadEntry(zip, L"z.txt"));
    EXPECT_EQ(Noise(1000, 1), ReadEntry(zip, L"first.txt"));
}

namespace
{
// What the three other readers and our own find in an archive: its entries with their
// bytes, or what went wrong.
std::string ReadBy(const std::string& reader, const std::string& path)
{
    if (reader == "zipfile")
    {
        const auto listed = Python("import zipfile,sys,hashlib\n"
                                   "z = zipfile.ZipFile(sys.argv[1])\n"
                                   "assert z.testzip() is None\n"
                                   "print(' '.join('%s=%s' % (n, hashlib.sha1(z.read(n)).hexdigest()[:8])"
                                   " for n in sorted(z.namelist())))\n",
                                   {path});
        return listed.exitCode == 0 ? listed.output : "failed: " + listed.output;
    }
    if (reader == "unzip" || reader == "7z")
    {
        const std::string folder = std::filesystem::path(path).parent_path().string();
        const std::string name = std::filesystem::path(path).filename().string();
        const auto tested = RunIn(folder, reader == "unzip" ? "unzip -tq \"$1\"" : "7z t \"$1\"", {name});
        return tested.exitCode == 0 ? "ok" : "failed: " + tested.output;
    }
    try
    {
        ZipFile zip(W(path), nullptr, false, false, false);
        std::unique_ptr<TZipFileEntryIterator> it(zip.IterateEntries(L"", 1));
        TZipFileIteratorEntry entry;
        std::string names;
        while (it->NextEntry(entry))
            names += (names.empty() ? "" : " ") + N(entry.dir + entry.name) + "=" + std::to_string(ReadEntry(entry).size());
        return names;
    }
    catch (const std::exception& e)
    {
        return std::string("failed: ") + e.what();
    }
}

const std::string kOldEntries[] = {"one.txt", "two/2.txt", "three.bin"};

// An archive of three entries written by both forms.
void MakeArchiveOfThree(const std::string& path)
{
    ZipFile zip(W(path), nullptr, true, false, false);
    zip.AddFile(L"one.txt", SampleText(1, 40000), false);
    zip.AddFile(L"two/2.txt", SampleText(2, 20000), false);
    WriteStreamed(zip, L"three.bin", std::string(300000, 'z'));
}
} // namespace

// A streamed entry never leaves the archive without a valid central directory: the writer,
// killed at any point of the entry, leaves the archive every reader opens with every entry
// it held; killed after the entry completed, with the new one too.
TEST(ZipWritingTest, AWriterKilledDuringAStreamedEntryLosesNothing)
{
    if (!KorvexTest::HaveProgram("7z") || !KorvexTest::HaveProgram("unzip"))
        GTEST_SKIP() << "7z or unzip is missing (scripts/setup installs them)";
    TempDir dir;
    const std::string path = dir.File("kept.zip");
    MakeArchiveOfThree(path);
    const std::string before = ReadFileBytes(path);
    const std::string oldListing = ReadBy("zipfile", path);
    ASSERT_EQ(0u, oldListing.rfind("one.txt=", 0)) << oldListing;

    enum Point
    {
        AfterAddFile,
        AfterSomeData,
        AfterAllData,
        AfterFinish,
    };
    for (const Point point : {AfterAddFile, AfterSomeData, AfterAllData, AfterFinish})
    {
        SCOPED_TRACE(point);
        int report[2];
        ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            ::close(report[0]);
            // Tells the parent the point is reached, then waits to be killed there.
            const auto reached = [&](Point at)
            {
                if (at != point)
                    return;
                const char byte = 'x';
                (void)!::write(report[1], &byte, 1);
                for (;;)
                    ::pause();
            };
            ZipFile zip(W(path), nullptr, false, false, false);
            RefPtr<OutputStream> stream = zip.AddFile(L"new.bin", nullptr, nullptr);
            reached(AfterAddFile);
            const std::string data = Noise(3 << 20, 7);
            stream->Write(data.data(), 1 << 20);
            reached(AfterSomeData);
            stream->Write(data.data() + (1 << 20), data.size() - (1 << 20));
            reached(AfterAllData);
            dynamic_cast<ZipFileMemberOutputStream&>(*stream).Finish();
            reached(AfterFinish);
            std::_Exit(0);
        }
        ::close(report[1]);
        pollfd waiting{report[0], POLLIN, 0};
        const bool arrived = ::poll(&waiting, 1, 30000) == 1;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(report[0]);
        ASSERT_TRUE(arrived) << "the writer did not reach its point";
        ASSERT_TRUE(WIFSIGNALED(status));

        if (point != AfterFinish)
        {
            EXPECT_EQ(before, ReadFileBytes(path));
            EXPECT_EQ(oldListing, ReadBy("zipfile", path));
        }
        else
        {
            const std::string listing = ReadBy("zipfile", path);
            EXPECT_NE(std::string::npos, listing.find("new.bin=")) << listing;
            for (const std::string& name : kOldEntries)
                EXPECT_NE(std::string::npos, listing.find(name + "=")) << listing;
        }
        EXPECT_EQ("ok", ReadBy("unzip", path));
        EXPECT_EQ("ok", ReadBy("7z", path));
        EXPECT_EQ(std::string(point == AfterFinish ? "new.bin=3145728 " : "") +
                      "one.txt=40000 three.bin=300000 two/2.txt=20000",
                  ReadBy("ours", path));
    }
}

// A change broken off by an exception is not saved while the exception unwinds past the
// archive or its entry's stream: a host streaming a drawing whose own source throws part way,
// a source that throws inside AddFile after other entries waited, a stream the host holds past
// the archive. The archive stays byte for byte as it was and the log says what was dropped;
// the same changes ended without the exception are saved.
TEST(ZipWritingTest, AChangeBrokenOffByAnExceptionIsNotSaved)
{
    TempDir dir;
    const std::string path = dir.File("project.zip");
    const std::string drawing = Noise(132000, 5);
    const std::string part = Noise(20000, 6);
    struct HostFailure : std::runtime_error
    {
        HostFailure() : std::runtime_error("the host's source broke") {}
    };
    struct Case
    {
        const char* what;
        // Makes the change; throws HostFailure (or the library's error) when breakOff.
        std::function<void(ZipFile&, RefPtr<OutputStream>& heldOutside, bool breakOff)> change;
        const char* saved; // the listing once the change is saved
        const char* logged;
    } const cases[] = {
        {"streamed entry whose source throws",
         [&](ZipFile& zip, RefPtr<OutputStream>&, bool breakOff)
         {
             RefPtr<OutputStream> stream = zip.AddFile(L"drawing.dwg", nullptr, nullptr);
             stream->Write(part.data(), part.size());
             if (breakOff)
                 throw HostFailure();
         },
         "drawing.dwg=20000 notes.txt=5", "is dropped unfinished"},
        {"source that throws in AddFile after a waiting entry",
         [&](ZipFile& zip, RefPtr<OutputStream>&, bool breakOff)
         {
             zip.AddFile(L"added.txt", std::string("added"), false);
             FailingInputStream broken;
             std::istringstream whole(part);
             StdInputStream good(whole, false);
             zip.AddFile(L"drawing.dwg", breakOff ? static_cast<InputStream&>(broken) : good, false);
         },
         "added.txt=5 drawing.dwg=20000 notes.txt=5", "are not saved"},
        {"streamed entry held past the archive",
         [&](ZipFile& zip, RefPtr<OutputStream>& heldOutside, bool breakOff)
         {
             heldOutside = zip.AddFile(L"drawing.dwg", nullptr, nullptr);
             heldOutside->Write(part.data(), part.size());
             if (breakOff)
                 throw HostFailure();
         },
         "drawing.dwg=20000 notes.txt=5", "is dropped unfinished"},
    };
    for (const Case& c : cases)
    {
        for (const bool breakOff : {true, false})
        {
            SCOPED_TRACE(std::string(c.what) + (breakOff ? ", broken off" : ", ended normally"));
            std::remove(path.c_str());
            {
                ZipFile zip(W(path), nullptr, true, false, false);
                zip.AddFile(L"drawing.dwg", drawing, false);
                zip.AddFile(L"notes.txt", std::string("notes"), false);
            }
            const std::string before = ReadFileBytes(path);
            LoggerTestAccess::CaptureConsole();
            bool thrown = false;
            try
            {
                RefPtr<OutputStream> heldOutside;
                ZipFile zip(W(path), nullptr, false, false, false);
                c.change(zip, heldOutside, breakOff);
            }
            catch (const std::exception&)
            {
                thrown = true;
            }
            const std::string log = LoggerTestAccess::Console();
            LoggerTestAccess::Drop();
            EXPECT_EQ(breakOff, thrown);
            if (breakOff)
            {
                EXPECT_TRUE(ReadFileBytes(path) == before) << "the archive as it was";
                EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
            }
            else
            {
                EXPECT_EQ(c.saved, ReadBy("ours", path));
            }
            EXPECT_EQ(std::string::npos, ReadBy("zipfile", path).find("failed"));
            EXPECT_EQ(std::vector<std::string>{"project.zip"}, KorvexTest::FileNames(dir.Path()));
        }
    }
}

// Names that are no UTF-16 text or too long have no stored form, and an empty or an absolute
// name would be stored as no reader (ours included) finds it: both forms refuse them and
// nothing is written or listed.
TEST(ZipWritingTest, NamesNoReaderWouldFindAreRefused)
{
    TempDir dir;
    const std::string path = dir.File("names.zip");
    MakeArchiveOfThree(path);
    const std::string before = ReadFileBytes(path);
    const std::wstring names[] = {
        std::wstring(L"a") + wchar_t(0xD800) + L"b.txt",
        std::wstring(1, wchar_t(0xDC00)),
        std::wstring(L"dir/") + wchar_t(0xDE00) + wchar_t(0xD83D) + L".txt",
        std::wstring(L"end") + wchar_t(0xD83D),
        L"",
        L"/",
        L"/abs.txt",
        L"\\abs.txt",
        L"/dir/abs.txt",
        // Past the 16-bit length of a stored name; beyond ASCII, past what its Unicode path
        // field leaves room for beside the writer's own fields.
        std::wstring(65536, L'n'),
        std::wstring(32744, L'\u017E'),
    };
    ZipFile zip(W(path), nullptr, false, false, false);
    for (const std::wstring& name : names)
    {
        std::string message;
        EXPECT_EQ(0, ErrorCodeOf([&] { zip.AddFile(name, std::string("data"), false); }, &message));
        EXPECT_EQ("Invalid entry name", message);
        message.clear();
        EXPECT_EQ(0, ErrorCodeOf([&] { zip.AddFile(name, nullptr, nullptr); }, &message));
        EXPECT_EQ("Invalid entry name", message);
        EXPECT_EQ(3, zip.GetEntriesCount());
    }
    EXPECT_EQ(0, zip.Close());
    EXPECT_EQ(before, ReadFileBytes(path));
    // A proper pair is a name like any other.
    const std::wstring horse = std::wstring(L"h") + wchar_t(0xD83D) + wchar_t(0xDC0E) + L".txt";
    zip.AddFile(horse, std::string("pair"), false);
    EXPECT_EQ(0, zip.Close());
    EXPECT_EQ("h\xF0\x9F\x90\x8E.txt=4 one.txt=40000 three.bin=300000 two/2.txt=20000", ReadBy("ours", path));
}

namespace
{
// Every entry as python's zipfile reads it, in name order: the name's UTF-8 bytes in hex,
// "=" and the entry's bytes, one entry a line.
std::string PythonEntries(const std::string& path)
{
    const auto listed = Python("import zipfile,sys\n"
                               "z = zipfile.ZipFile(sys.argv[1])\n"
                               "assert z.testzip() is None\n"
                               "for n in sorted(z.namelist()): print(n.encode().hex() + '=' + z.read(n).decode())\n",
                               {path});
    return listed.exitCode == 0 ? listed.output : "failed: " + listed.output;
}

// The names 7-Zip lists, in byte order, one a line.
std::string SevenZipNames(const std::string& path)
{
    const auto listed = RunIn(std::filesystem::path(path).parent_path().string(),
                              "LC_ALL=C.UTF-8 7z l -ba -slt \"$1\" | sed -n 's/^Path = //p' | LC_ALL=C sort",
                              {std::filesystem::path(path).filename().string()});
    return listed.exitCode == 0 ? listed.output : "failed: " + listed.output;
}
} // namespace

// Names past 256 bytes, up to the 65,535 bytes a header holds (less for a name beyond ASCII,
// whose Unicode path field must fit too), read back by our reader, python and 7-Zip, whether
// our writer or another tool wrote them, and survive a rewrite.
TEST(ZipWritingTest, LongNamesReadBackThroughEveryReader)
{
    if (!KorvexTest::HaveProgram("7z"))
        GTEST_SKIP() << "7z is missing (scripts/setup installs it)";
    std::string cjk, caron, emoji, longestBeyondAscii;
    for (int i = 0; i < 86; ++i)
        cjk += "\xE6\x96\x87"; // 258 bytes
    for (int i = 0; i < 130; ++i)
        caron += "\xC5\xBE"; // 260 bytes
    for (int i = 0; i < 70; ++i)
        emoji += "\xF0\x9F\x98\x80"; // 280 bytes
    for (int i = 0; i < 32743; ++i)
        longestBeyondAscii += "\xC5\xBE"; // 65,486 bytes
    const std::vector<std::string> names = {
        std::string(150, 'd') + "/" + std::string(150, 'f') + ".txt",
        cjk,
        "dir/" + caron,
        emoji,
        std::string(65535, 'n'),
        longestBeyondAscii,
    };
    const auto dataOf = [](size_t i) { return "data " + std::to_string(i); };
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    const auto expected = [&](const std::vector<std::string>& extra)
    {
        std::vector<std::pair<std::string, std::string>> entries;
        for (size_t i = 0; i < names.size(); ++i)
            entries.emplace_back(names[i], dataOf(i));
        for (const std::string& name : extra)
            entries.emplace_back(name, name);
        std::sort(entries.begin(), entries.end());
        std::string lines;
        for (const auto& entry : entries)
            lines += Hex(entry.first) + "=" + entry.second + "\n";
        return lines;
    };
    std::string sevenZipNames;
    for (const std::string& name : sorted)
        sevenZipNames += name + "\n";

    TempDir dir;
    // Our writer, both forms.
    const std::string ours = dir.File("ours.zip");
    {
        ZipFile zip(W(ours), nullptr, true, false, false);
        for (size_t i = 0; i < names.size(); ++i)
        {
            if (i % 2 == 0)
                zip.AddFile(W(names[i]), dataOf(i), false);
            else
                WriteStreamed(zip, W(names[i]), dataOf(i));
        }
        EXPECT_EQ(0, zip.Close());
    }
    EXPECT_EQ(expected({}), PythonEntries(ours));
    EXPECT_EQ(0, RunIn(dir.Path(), "7z t ours.zip").exitCode);
    EXPECT_EQ(sevenZipNames, SevenZipNames(ours));

    // Another tool's archive: listed whole by name, and rewritten by both forms.
    const std::string theirs = dir.File("theirs.zip");
    std::string program = "import zipfile,sys\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                          "    for i, n in enumerate(sys.argv[2:]): z.writestr(n, 'data %d' % i)\n";
    std::vector<std::string> arguments = {theirs};
    arguments.insert(arguments.end(), names.begin(), names.end());
    ASSERT_EQ(0, Python(program, arguments).exitCode);
    for (const std::string& path : {ours, theirs})
    {
        ZipFile zip(W(path), nullptr, false, false, false);
        EXPECT_EQ(static_cast<int>(names.size()), zip.GetEntriesCount()) << path;
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(dataOf(i), ReadEntry(zip, W(names[i]))) << path << " " << i;
    }
    {
        ZipFile zip(W(theirs), nullptr, false, false, false);
        zip.AddFile(L"added.txt", std::string("added.txt"), false);
        EXPECT_EQ(0, zip.Close());
        WriteStreamed(zip, L"streamed.txt", "streamed.txt");
    }
    EXPECT_EQ(expected({"added.txt", "streamed.txt"}), PythonEntries(theirs));
    EXPECT_EQ(0, RunIn(dir.Path(), "7z t theirs.zip").exitCode);
}

// A character past U+FFFF is one element of 32-bit wide text and two of UTF-16; an entry
// written under either form is found, replaced and listed under both, before and after its
// commit, and read back by another reader as the one character.
TEST(ZipWritingTest, NamesFindTheirEntryHoweverTheWideTextCarriesThem)
{
    const std::wstring pair = std::wstring(L"st") + wchar_t(0xD83D) + wchar_t(0xDC0E) + L"/h" + wchar_t(0xD83D) +
                              wchar_t(0xDC0E) + L".txt";
    const std::wstring whole = std::wstring(L"st") + wchar_t(0x1F40E) + L"/h" + wchar_t(0x1F40E) + L".txt";
    const std::wstring folders[] = {std::wstring(L"st") + wchar_t(0x1F40E),
                                    std::wstring(L"st") + wchar_t(0xD83D) + wchar_t(0xDC0E)};
    TempDir dir;
    const std::string path = dir.File("horse.zip");
    for (const bool streamed : {false, true})
        for (const std::wstring* written : {&whole, &pair})
        {
            SCOPED_TRACE(std::to_string(streamed) + (written == &whole ? " whole" : " pair"));
            std::remove(path.c_str());
            const std::wstring& other = written == &whole ? pair : whole;
            ZipFile zip(W(path), nullptr, true, false, false);
            if (streamed)
                WriteStreamed(zip, *written, "first");
            else
                zip.AddFile(*written, std::string("first"), false);
            TZipFileEntry entry;
            for (const std::wstring* name : {&whole, &pair})
                EXPECT_EQ(0, zip.FindEntry(*name, entry, false));
            EXPECT_EQ(0, zip.Close());
            {
                ZipFile reread(W(path), nullptr, false, false, false);
                EXPECT_EQ("first", ReadEntry(reread, *written));
                EXPECT_EQ("first", ReadEntry(reread, other));
            }
            // The other form names the same entry: it is replaced, not joined by a second one.
            if (streamed)
                WriteStreamed(zip, other, "second");
            else
                zip.AddFile(other, std::string("second"), false);
            EXPECT_EQ(0, zip.Close());
            EXPECT_EQ(1, zip.GetEntriesCount());
            EXPECT_EQ("second", ReadEntry(zip, *written));
            for (const std::wstring& folder : folders)
            {
                std::unique_ptr<TZipFileEntryIterator> it(zip.IterateEntries(folder, 1));
                TZipFileIteratorEntry listed;
                ASSERT_TRUE(it->NextEntry(listed));
                EXPECT_EQ(pair, listed.dir + listed.name);
            }
            EXPECT_EQ(Hex("st\xF0\x9F\x90\x8E/h\xF0\x9F\x90\x8E.txt") + "=second\n", PythonEntries(path));
        }
}

// createIfMissing makes an archive only where there is none (no file, or an empty one): a
// file that is there and does not read as an archive (a cut copy, another kind of file, a
// folder) is refused with the reader's error and stays as it was, and nothing is written
// beside it.
TEST(ZipWritingTest, CreateIfMissingMakesOnlyMissingArchives)
{
    TempDir dir;
    const std::string whole = dir.File("whole.zip");
    MakeArchiveOfThree(whole);
    const std::string archive = ReadFileBytes(whole);
    std::remove(whole.c_str());
    enum Kind
    {
        Missing,
        File,
        Folder
    };
    const struct
    {
        const char* what;
        Kind kind;
        std::string bytes;
        bool deleteOnOpenError;
        int error; // 0: a new archive is made
    } cases[] = {
        {"missing, in a missing folder", Missing, "", false, 0},
        {"empty", File, "", false, 0},
        {"cut short by a partial copy", File, archive.substr(0, archive.size() - 10), false, -18},
        {"cut in its entries", File, archive.substr(0, archive.size() / 2), false, -18},
        {"no archive", File, std::string(5000, 'x'), false, -18},
        {"a folder", Folder, "", false, EISDIR},
        {"no archive, deleted on the error", File, std::string(5000, 'x'), true, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir folder;
        const std::string path = c.kind == Missing ? folder.File("new/dir/a.zip") : folder.File("a.zip");
        if (c.kind == File)
            WriteFileBytes(path, c.bytes);
        if (c.kind == Folder)
            std::filesystem::create_directory(path);
        const int error = ErrorCodeOf(
            [&]
            {
                ZipFile zip(W(path), nullptr, true, c.deleteOnOpenError, false);
                zip.AddFile(L"added.txt", std::string("added"), false);
                if (zip.Close() != 0)
                    throw KXException(14, "");
            });
        if (c.error != 0)
        {
            EXPECT_EQ(c.error, error);
            if (c.kind == File)
            {
                EXPECT_TRUE(ReadFileBytes(path) == c.bytes) << "the file was changed";
            }
            EXPECT_EQ(std::vector<std::string>{"a.zip"}, KorvexTest::FileNames(folder.Path()));
            continue;
        }
        EXPECT_EQ(1, error);
        EXPECT_EQ(Hex("added.txt") + "=added\n", PythonEntries(path));
    }
}

// An entry of the old archive that cannot be copied (its local header is gone) fails the
// commit: the archive stays as it was, with every entry, and the new entry waits in memory.
TEST(ZipWritingTest, AnEntryThatCannotBeCopiedFailsTheCommit)
{
    TempDir dir;
    const std::string path = dir.File("lost.zip");
    const std::string fixture = ReadFileBytes(KorvexTest::DataFile("zip/local_header_lost.zip"));
    WriteFileBytes(path, fixture);
    ZipFile zip(W(path), nullptr, false, false, false);
    ASSERT_EQ(3, zip.GetEntriesCount());
    zip.AddFile(L"added.txt", std::string("added"), false);
    EXPECT_EQ(14, zip.Close());
    EXPECT_TRUE(ReadFileBytes(path) == fixture) << "the archive was rewritten";
    EXPECT_EQ(4, zip.GetEntriesCount());
    EXPECT_EQ(std::vector<std::string>{"lost.zip"}, KorvexTest::FileNames(dir.Path()));
    // Replacing the lost entry itself leaves nothing that cannot be copied.
    zip.AddFile(L"second.txt", std::string("replaced"), false);
    EXPECT_EQ(0, zip.Close());
    EXPECT_EQ("added.txt=5 first.txt=240 second.txt=8 third.txt=240", ReadBy("ours", path));
    const std::string python = ReadBy("zipfile", path);
    EXPECT_EQ(std::string::npos, python.find("failed")) << python;
}

// Every form refuses a read-only archive and leaves it as it was; through a link, the
// archive the link leads to is what changes; a user's files beside the archive (even one
// named as the archive's old temporary file) are never touched.
TEST(ZipWritingTest, ReadOnlyArchivesLinksAndNeighbours)
{
    TempDir dir;
    const std::string path = dir.File("ro.zip");
    MakeArchiveOfThree(path);
    ASSERT_EQ(0, ::chmod(path.c_str(), 0444));
    const std::string before = ReadFileBytes(path);
    {
        ZipFile zip(W(path), nullptr, false, false, false);
        std::string message;
        EXPECT_EQ(-5, ErrorCodeOf([&] { zip.AddFile(L"x.txt", std::string("x"), true); }, &message));
        EXPECT_EQ("Zip file can't be written to", message);
        EXPECT_EQ(-5, ErrorCodeOf([&] { zip.AddFile(L"x.txt", nullptr, nullptr); }));
        // Without the test the entry waits in memory, and its commit fails.
        zip.AddFile(L"y.txt", std::string("y"), false);
        EXPECT_EQ(14, zip.Close());
        EXPECT_EQ(-5, ErrorCodeOf([&] { zip.AddFile(L"one.txt", std::string("replaced"), false); }));
    }
    EXPECT_EQ(before, ReadFileBytes(path));
    struct stat status
    {
    };
    ASSERT_EQ(0, ::stat(path.c_str(), &status));
    EXPECT_EQ(0444u, status.st_mode & 07777);

    // Through links (a relative one), both forms update the archive they lead to.
    std::filesystem::create_directories(dir.File("real"));
    std::filesystem::create_directories(dir.File("mine"));
    const std::string target = dir.File("real/target.zip");
    MakeArchiveOfThree(target);
    ASSERT_EQ(0, ::chmod(target.c_str(), 0640));
    std::filesystem::create_symlink("../real/target.zip", dir.File("mine/link.zip"));
    const std::string link = dir.File("mine/link.zip");
    // A user's own files beside both, one of them named as the old temporary file.
    for (const std::string& neighbour : {target + ".temp", link + ".temp", target + ".backup"})
        WriteFileBytes(neighbour, "the user's " + neighbour);
    {
        ZipFile zip(W(link), nullptr, false, false, false);
        zip.AddFile(L"pending.txt", std::string("pending"), true);
        EXPECT_EQ(0, zip.Close());
        WriteStreamed(zip, L"streamed.txt", "streamed");
        zip.AddFile(L"one.txt", std::string("replaced"), false);
        EXPECT_EQ(0, zip.Close());
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    const std::string listing = ReadBy("zipfile", target);
    for (const char* name : {"one.txt=", "pending.txt=", "streamed.txt=", "three.bin=", "two/2.txt="})
        EXPECT_NE(std::string::npos, listing.find(name)) << listing;
    ZipFile reread(W(target), nullptr, false, false, false);
    EXPECT_EQ("replaced", ReadEntry(reread, L"one.txt"));
    ASSERT_EQ(0, ::stat(target.c_str(), &status));
    EXPECT_EQ(0640u, status.st_mode & 07777) << "the archive keeps its permissions";
    for (const std::string& neighbour : {target + ".temp", link + ".temp", target + ".backup"})
        EXPECT_EQ("the user's " + neighbour, ReadFileBytes(neighbour));
    // Nothing of the writes is left beside the archive.
    EXPECT_EQ(3, std::distance(std::filesystem::directory_iterator(dir.File("real")), std::filesystem::directory_iterator()));
    EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(dir.File("mine")), std::filesystem::directory_iterator()));
}

// An input that fails is no empty entry: refused, nothing added.
TEST(ZipWritingTest, AFailingInputIsRefused)
{
    TempDir dir;
    const std::string path = dir.File("in.zip");
    MakeArchiveOfThree(path);
    const std::string before = ReadFileBytes(path);
    ZipFile zip(W(path), nullptr, false, false, false);
    std::ifstream folder(dir.Path(), std::ios::binary);
    EXPECT_NE(1, ErrorCodeOf([&] { zip.AddFile(L"folder.bin", folder, false); }));
    std::ifstream missing(dir.File("missing.bin"), std::ios::binary);
    EXPECT_NE(1, ErrorCodeOf([&] { zip.AddFile(L"missing.bin", missing, false); }));
    EXPECT_EQ(3, zip.GetEntriesCount());
    // An empty input still makes an empty entry.
    std::istringstream empty("");
    zip.AddFile(L"empty.bin", empty, false);
    EXPECT_EQ(0, zip.Close());
    EXPECT_EQ(4, zip.GetEntriesCount());
    EXPECT_EQ("", ReadEntry(zip, L"empty.bin"));
    EXPECT_NE(before, ReadFileBytes(path));
}

namespace
{
const char* const kChangedByAnother = "The archive was changed by another writer";

// What every reader finds: the same listing of ours, and python, unzip and 7z content.
void ExpectEveryReaderOpens(const std::string& path, const std::string& listing)
{
    EXPECT_EQ(listing, ReadBy("ours", path));
    const std::string python = ReadBy("zipfile", path);
    EXPECT_EQ(std::string::npos, python.find("failed")) << python;
    EXPECT_EQ("ok", ReadBy("unzip", path));
    EXPECT_EQ("ok", ReadBy("7z", path));
}
} // namespace

// Two writers of one archive (two objects, as two threads or two programs hold them): a
// writer whose archive another one replaced since it read it refuses the changes it made on
// the old archive ("The archive was changed by another writer"), at its change or at its
// commit, and leaves the other's archive whole; one with nothing of its own waiting reads
// the archive again and makes its change there, so both are kept.
TEST(ZipWritingTest, TwoWritersOfOneArchiveNeverCorruptIt)
{
    if (!KorvexTest::HaveProgram("7z") || !KorvexTest::HaveProgram("unzip"))
        GTEST_SKIP() << "7z or unzip is missing (scripts/setup installs them)";
    TempDir dir;
    const std::string path = dir.File("shared.zip");
    const std::string bigger = Noise(500000, 3);

    // One after the other: the second writer's change lands on the first one's archive.
    MakeArchiveOfThree(path);
    {
        ZipFile first(W(path), nullptr, false, false, false);
        ZipFile second(W(path), nullptr, false, false, false);
        first.AddFile(L"one.txt", bigger, false);
        EXPECT_EQ(0, first.Close());
        second.AddFile(L"d.txt", std::string("d"), false);
        EXPECT_EQ(0, second.Close());
        WriteStreamed(first, L"s.bin", "streamed after the second");
    }
    ExpectEveryReaderOpens(path, "d.txt=1 one.txt=500000 s.bin=25 three.bin=300000 two/2.txt=20000");

    // Crossing: the second's waiting entry was made on the archive the first replaced.
    std::remove(path.c_str());
    MakeArchiveOfThree(path);
    {
        ZipFile first(W(path), nullptr, false, false, false);
        ZipFile second(W(path), nullptr, false, false, false);
        second.AddFile(L"d.txt", std::string("d"), false);
        first.AddFile(L"one.txt", bigger, false);
        EXPECT_EQ(0, first.Close());
        const std::string firsts = ReadFileBytes(path);
        EXPECT_EQ(14, second.Close());
        EXPECT_EQ(firsts, ReadFileBytes(path));
        // Refused at the change too, and then free to change the archive as it is now.
        second.AddFile(L"e.txt", std::string("e"), false);
        first.AddFile(L"f.txt", std::string("f"), false);
        EXPECT_EQ(0, first.Close());
        std::string message;
        EXPECT_EQ(15, ErrorCodeOf([&] { second.AddFile(L"g.txt", std::string("g"), true); }, &message));
        EXPECT_EQ(kChangedByAnother, message);
        second.AddFile(L"h.txt", std::string("h"), false);
        EXPECT_EQ(0, second.Close());
    }
    ExpectEveryReaderOpens(path, "f.txt=1 h.txt=1 one.txt=500000 three.bin=300000 two/2.txt=20000");

    // A streamed entry under way while the other writer commits.
    std::remove(path.c_str());
    MakeArchiveOfThree(path);
    {
        ZipFile first(W(path), nullptr, false, false, false);
        ZipFile second(W(path), nullptr, false, false, false);
        RefPtr<OutputStream> stream = second.AddFile(L"one.txt", nullptr, nullptr);
        stream->Write(bigger.data(), bigger.size());
        first.AddFile(L"d.txt", std::string("d"), false);
        EXPECT_EQ(0, first.Close());
        const std::string firsts = ReadFileBytes(path);
        std::string message;
        EXPECT_EQ(15, ErrorCodeOf([&] { dynamic_cast<ZipFileMemberOutputStream&>(*stream).Finish(); }, &message));
        EXPECT_EQ(kChangedByAnother, message);
        EXPECT_EQ(firsts, ReadFileBytes(path));
    }
    ExpectEveryReaderOpens(path, "d.txt=1 one.txt=40000 three.bin=300000 two/2.txt=20000");
    EXPECT_EQ(KorvexTest::FileNames(dir.Path()), std::vector<std::string>{"shared.zip"}) << "nothing left beside it";
}

// Two programs writing one archive at once, through both forms: every entry a writer was
// told is stored is there, whole, and every reader opens the archive.
TEST(ZipWritingTest, TwoProgramsWritingOneArchiveAtOnce)
{
    if (!KorvexTest::HaveProgram("7z") || !KorvexTest::HaveProgram("unzip"))
        GTEST_SKIP() << "7z or unzip is missing (scripts/setup installs them)";
    TempDir dir;
    const std::string path = dir.File("busy.zip");
    MakeArchiveOfThree(path);
    constexpr int kRounds = 25;
    std::vector<std::function<std::string()>> writers;
    for (int program = 0; program < 2; ++program)
        writers.push_back(
            [&, program]
            {
                std::string stored;
                for (int round = 0; round < kRounds; ++round)
                {
                    const std::string name = "p" + std::to_string(program) + "/" + std::to_string(round) + ".bin";
                    const std::string data = Noise(2000 + 37 * round, program * 100 + round);
                    try
                    {
                        ZipFile zip(W(path), nullptr, false, false, false);
                        if (round % 2 == 0)
                        {
                            zip.AddFile(W(name), data, false);
                            if (zip.Close() != 0)
                                continue;
                        }
                        else
                        {
                            WriteStreamed(zip, W(name), data);
                        }
                        stored += name + "=" + std::to_string(data.size()) + "\n";
                    }
                    catch (const KXException&)
                    {
                        // Refused: told so, and nothing stored.
                    }
                }
                return stored;
            });
    const auto results = KorvexTest::RunInChildProcesses(writers);
    const std::string listing = ReadBy("ours", path);
    size_t stored = 0;
    for (const auto& result : results)
    {
        ASSERT_TRUE(result.exited && result.exitCode == 0);
        std::istringstream lines(result.text);
        for (std::string line; std::getline(lines, line); ++stored)
            EXPECT_NE(std::string::npos, listing.find(line)) << line << " is missing from " << listing;
    }
    EXPECT_GT(stored, 0u);
    for (const std::string& old : kOldEntries)
        EXPECT_NE(std::string::npos, listing.find(old + "=")) << listing;
    ExpectEveryReaderOpens(path, listing);
}

// The writers of an archive take turns at a lock that no reader can hold: another user
// reading the archive, holding a lock on it as any reader may, holds up neither form of
// write, and a lock file that a killed writer of the user's left beside the archive is taken
// over and goes with the write.
TEST(ZipWritingTest, AReaderOfTheArchiveHoldsUpNoWrite)
{
    if (!KorvexTest::HaveProgram("7z") || !KorvexTest::HaveProgram("unzip"))
        GTEST_SKIP() << "7z or unzip is missing (scripts/setup installs them)";
    TempDir dir;
    TempDir logs;
    const std::string path = dir.File("held.zip");
    MakeArchiveOfThree(path);
    // Holds the lock as long as its input stays open.
    std::vector<std::string> reader = {"flock", "-x", path, "sh", "-c", "echo held; exec cat"};
    if (::geteuid() == 0 && KorvexTest::HaveProgram("setpriv"))
    {
        ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
        ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
        reader.insert(reader.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    for (const bool streamed : {false, true})
    {
        SCOPED_TRACE(streamed);
        KorvexTest::BackgroundProcess holder(reader, logs.File("reader.txt"), true);
        ASSERT_TRUE(holder.WaitForOutput("held")) << holder.Output();
        WriteFileBytes(dir.File(".held.zip.kx-lock"), "");
        ZipFile zip(W(path), nullptr, false, false, false);
        if (streamed)
        {
            WriteStreamed(zip, L"streamed.txt", "streamed");
        }
        else
        {
            zip.AddFile(L"pending.txt", std::string("pending"), false);
            EXPECT_EQ(0, zip.Close());
        }
        EXPECT_EQ(std::vector<std::string>{"held.zip"}, KorvexTest::FileNames(dir.Path()));
    }
    ExpectEveryReaderOpens(path, "one.txt=40000 pending.txt=7 streamed.txt=8 three.bin=300000 two/2.txt=20000");
}

// In a folder every user may write (mode 1777), only an archive's owner, the folder's owner
// and root may replace it: another user's file, link or FIFO at the lock name beside it holds
// up no save of either form by its owner or by root, and stays; nor do files of theirs at
// every lock name (the archive itself is then the turn). The owner and root writing
// the archive at once still take turns: every entry either was told is stored is there, and
// every reader opens the archive, which stays its owner's.
TEST(ZipWritingTest, InAFolderEveryUserMayWriteOtherUsersHoldUpNoSave)
{
    if (::geteuid() != 0 || !KorvexTest::HaveProgram("setpriv"))
        GTEST_SKIP() << "another user's writes need root and setpriv";
    if (!KorvexTest::HaveProgram("7z") || !KorvexTest::HaveProgram("unzip"))
        GTEST_SKIP() << "7z or unzip is missing (scripts/setup installs them)";
    constexpr uid_t Owner = 65534;
    constexpr uid_t Stranger = 65533;
    TempDir dir;
    TempDir logs;
    ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
    const std::string shared = dir.File("shared");
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
    const std::string path = shared + "/project.zip";
    // The writer program, run as the archive's owner or as root.
    const auto writerArgs = [&](bool asOwner, std::vector<std::string> arguments)
    {
        std::vector<std::string> argv;
        if (asOwner)
            argv = {"setpriv", "--reuid=" + std::to_string(Owner), "--regid=" + std::to_string(Owner), "--clear-groups"};
        argv.push_back(KORVEX_FILE_WRITER);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    };
    const auto write = [&](bool asOwner, const std::string& command, const std::string& entry)
    { return KorvexTest::RunCommand(writerArgs(asOwner, {command, path, entry, entry})); };
    ASSERT_EQ(0, write(true, "zip", "first").exitCode);

    const std::string lock = shared + "/.project.zip.kx-lock";
    const struct
    {
        const char* what;
        std::function<int()> make;
    } squats[] = {
        {"a file", [&] { return ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0600)); }},
        {"a link", [&] { return ::symlink("project.zip", lock.c_str()); }},
        {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0600); }},
    };
    std::string listing = "first=5";
    for (const auto& squat : squats)
    {
        SCOPED_TRACE(squat.what);
        ASSERT_EQ(0, squat.make());
        ASSERT_EQ(0, ::lchown(lock.c_str(), Stranger, Stranger));
        for (const bool asOwner : {true, false})
            for (const char* command : {"zip", "zip-stream"})
            {
                const std::string entry = std::string(squat.what).substr(2) + "-" + (asOwner ? "owner-" : "root-") + command;
                const auto written = write(asOwner, command, entry);
                EXPECT_EQ(0, written.exitCode) << entry << ": " << written.output;
            }
        EXPECT_EQ((std::vector<std::string>{".project.zip.kx-lock", "project.zip"}), KorvexTest::FileNames(shared));
        ASSERT_EQ(0, ::unlink(lock.c_str()));
    }
    ExpectEveryReaderOpens(path, "FIFO-owner-zip=14 FIFO-owner-zip-stream=21 FIFO-root-zip=13 FIFO-root-zip-stream=20 "
                                 "file-owner-zip=14 file-owner-zip-stream=21 file-root-zip=13 file-root-zip-stream=20 "
                                 "first=5 link-owner-zip=14 link-owner-zip-stream=21 link-root-zip=13 "
                                 "link-root-zip-stream=20");

    // A stranger's files at every lock name of the owner's and root's: the archive itself is
    // the turn. Every save of either is served, one at a time, also at once, and the names stay.
    const std::vector<std::string> planted = {lock, lock + "-" + std::to_string(Owner), lock + "-0"};
    for (const std::string& name : planted)
    {
        ASSERT_EQ(0, ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600)));
        ASSERT_EQ(0, ::chown(name.c_str(), Stranger, Stranger));
    }
    for (const bool asOwner : {true, false})
        for (const char* command : {"zip", "zip-stream"})
        {
            const std::string entry = std::string("planted-") + (asOwner ? "owner-" : "root-") + command;
            const auto written = write(asOwner, command, entry);
            EXPECT_EQ(0, written.exitCode) << entry << ": " << written.output;
        }
    std::vector<std::unique_ptr<KorvexTest::BackgroundProcess>> plantedWriters;
    for (const bool asOwner : {true, false})
    {
        const std::string loop = "name=$1; shift; for i in $(seq 1 6); do c=zip; [ $((i % 2)) = 0 ] && c=zip-stream; "
                                 "\"$@\" $c \"$0\" $name$i $name$i >/dev/null 2>&1 && echo $name$i=; done; exit 0";
        std::vector<std::string> argv = writerArgs(asOwner, {});
        argv.insert(argv.begin(), {"sh", "-c", loop, path, asOwner ? "planted-owner" : "planted-root"});
        plantedWriters.push_back(
            std::make_unique<KorvexTest::BackgroundProcess>(argv, logs.File(asOwner ? "planted-owner" : "planted-root")));
    }
    std::string plantedStored;
    for (auto& writer : plantedWriters)
    {
        EXPECT_EQ(0, writer->Wait());
        plantedStored += writer->Output();
    }
    const std::string afterPlanted = ReadBy("ours", path);
    for (const char* entry : {"planted-owner-zip=", "planted-owner-zip-stream=", "planted-root-zip=",
                              "planted-root-zip-stream="})
        EXPECT_NE(std::string::npos, afterPlanted.find(entry)) << entry << " is missing from " << afterPlanted;
    std::istringstream plantedLines(plantedStored);
    int plantedCount = 0;
    for (std::string line; std::getline(plantedLines, line); ++plantedCount)
        EXPECT_NE(std::string::npos, afterPlanted.find(line)) << line << " is missing from " << afterPlanted;
    EXPECT_GT(plantedCount, 0) << plantedStored;
    ExpectEveryReaderOpens(path, afterPlanted);
    for (const std::string& name : planted)
    {
        struct stat st = {};
        ASSERT_EQ(0, ::lstat(name.c_str(), &st)) << name;
        EXPECT_EQ(Stranger, st.st_uid) << name;
        ASSERT_EQ(0, ::unlink(name.c_str()));
    }

    // The owner and root at once, both forms in turn.
    constexpr int kRounds = 15;
    std::vector<std::unique_ptr<KorvexTest::BackgroundProcess>> writers;
    for (const bool asOwner : {true, false})
    {
        // Prints "NAME=" for each entry the writer was told it stored.
        const std::string loop = "name=$1; shift; for i in $(seq 1 " + std::to_string(kRounds) +
                                 "); do c=zip; [ $((i % 2)) = 0 ] && c=zip-stream; "
                                 "\"$@\" $c \"$0\" $name$i $name$i >/dev/null 2>&1 && echo $name$i=; done; exit 0";
        std::vector<std::string> argv = writerArgs(asOwner, {});
        argv.insert(argv.begin(), {"sh", "-c", loop, path, asOwner ? "owner" : "root"});
        writers.push_back(std::make_unique<KorvexTest::BackgroundProcess>(argv, logs.File(asOwner ? "owner" : "root")));
    }
    const std::string together = [&]
    {
        std::string stored;
        for (auto& writer : writers)
        {
            EXPECT_EQ(0, writer->Wait());
            stored += writer->Output();
        }
        return stored;
    }();
    const std::string after = ReadBy("ours", path);
    std::istringstream lines(together);
    int stored = 0;
    for (std::string line; std::getline(lines, line); ++stored)
        EXPECT_NE(std::string::npos, after.find(line)) << line << " is missing from " << after;
    EXPECT_GT(stored, 0);
    ExpectEveryReaderOpens(path, after);
    struct stat archive = {};
    ASSERT_EQ(0, ::stat(path.c_str(), &archive));
    EXPECT_EQ(Owner, archive.st_uid);
    EXPECT_EQ(std::vector<std::string>{"project.zip"}, KorvexTest::FileNames(shared));
}

// Archives named up to the system's limit of 255 bytes are made and changed: the new file
// beside one takes a shorter temporary name.
TEST(ZipWritingTest, ArchivesWithNamesUpTo255BytesAreWritten)
{
    for (const size_t length : {size_t(245), size_t(255)})
    {
        SCOPED_TRACE(length);
        TempDir dir;
        const std::string name = std::string(length - 4, 'z') + ".zip";
        const std::string path = dir.File(name);
        {
            ZipFile zip(W(path), nullptr, true, false, false);
            zip.AddFile(L"pending.txt", std::string("pending"), false);
            EXPECT_EQ(0, zip.Close());
            WriteStreamed(zip, L"streamed.txt", "streamed");
        }
        EXPECT_EQ("pending.txt=7 streamed.txt=8", ReadBy("ours", path));
        const auto checked = Python(kPythonTest, {path});
        EXPECT_EQ("2\n", checked.output);
        EXPECT_EQ(KorvexTest::FileNames(dir.Path()), std::vector<std::string>{name});
    }
}

namespace
{
ZipFileMemberOutputStream& Member(RefPtr<OutputStream>& stream)
{
    return dynamic_cast<ZipFileMemberOutputStream&>(*stream);
}

// Runs body once an exception is under way, in a destructor that the unwinding runs.
void WhileUnwinding(const std::function<void()>& body)
{
    struct Runner
    {
        const std::function<void()>& body;
        ~Runner() { body(); }
    };
    try
    {
        Runner runner{body};
        throw std::runtime_error("the host's own failure");
    }
    catch (const std::runtime_error&)
    {
    }
}
} // namespace

// A streamed entry is committed only when its writer wrote it whole: the host whose source
// broke part way gives the entry up (Abandon) after catching the failure, wherever it then lets
// go of the stream or of the archive (at the end of the archive's scope, in the catch block, in
// a destructor run while another exception unwinds), and an entry into which a write failed
// is never committed, even if the host goes on and ends it normally. The entry it was to
// replace stays as it was, the change made before it (an entry added) is saved, the log says
// what was dropped, and the archive takes the next change. Written whole and ended in the
// same places, the entry is committed.
TEST(ZipWritingTest, AnEntryGivenUpOrWhoseWriteFailedIsNeverCommitted)
{
    TempDir dir;
    const std::string path = dir.File("project.zip");
    const std::string drawing = Noise(132000, 5);
    const std::string part = Noise(20000, 6);
    const std::string rest = Noise(30000, 7);
    struct HostFailure : std::runtime_error
    {
        HostFailure() : std::runtime_error("the host's source broke") {}
    };
    // The host's copy of its source into the entry: the source breaks after part, or goes on.
    const auto copySource = [&](OutputStream& stream, bool whole)
    {
        stream.Write(part.data(), part.size());
        if (!whole)
            throw HostFailure();
        stream.Write(rest.data(), rest.size());
    };
    // Writes a file size limit makes fail, as a full disk would: past the buffer of the entry
    // (a few times its size), and the limit gone again afterwards.
    const auto writePastLimit = [&](RefPtr<OutputStream>& stream)
    {
        const rlimit before = [] { rlimit now{}; getrlimit(RLIMIT_FSIZE, &now); return now; }();
        rlimit limit = before;
        limit.rlim_cur = 100000;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::mt19937 random(8);
        std::string noise(4 * ZipFile::kStreamBufferSize, '\0');
        for (char& byte : noise)
            byte = static_cast<char>(random()); // past what deflate can make smaller
        const int failed = ErrorCodeOf([&] { stream->Write(noise.data(), noise.size()); });
        setrlimit(RLIMIT_FSIZE, &before);
        return failed != 1;
    };
    // The change up to the new drawing: an entry added, then the drawing's stream.
    const auto startDrawing = [](ZipFile& zip)
    {
        zip.AddFile(L"added.txt", std::string("added"), false);
        return zip.AddFile(L"drawing.dwg", nullptr, nullptr);
    };
    // The host copies its source and gives the entry up where it catches the failure; the
    // stream goes at the end of the archive's scope.
    const auto giveUpWhereCaught = [&](bool whole)
    {
        ZipFile zip(W(path), nullptr, false, false, false);
        RefPtr<OutputStream> stream = startDrawing(zip);
        try
        {
            copySource(*stream, whole);
        }
        catch (const HostFailure&)
        {
            Member(stream).Abandon();
        }
    };
    struct Case
    {
        const char* what;
        // Makes the change: an entry added, then the new drawing, whole or not.
        std::function<void(bool whole)> change;
    } const cases[] = {
        {"given up where the host caught the failure, the stream let go at the end of its scope", giveUpWhereCaught},
        {"given up and the stream let go in the catch block",
         [&](bool whole)
         {
             ZipFile zip(W(path), nullptr, false, false, false);
             RefPtr<OutputStream> stream = startDrawing(zip);
             try
             {
                 copySource(*stream, whole);
                 stream.Release();
             }
             catch (const HostFailure&)
             {
                 Member(stream).Abandon();
                 stream.Release();
             }
         }},
        {"given up and the archive let go in the catch block",
         [&](bool whole)
         {
             auto zip = std::make_unique<ZipFile>(W(path), nullptr, false, false, false);
             RefPtr<OutputStream> stream = startDrawing(*zip);
             try
             {
                 copySource(*stream, whole);
                 stream.Release();
             }
             catch (const HostFailure&)
             {
                 Member(stream).Abandon();
                 zip.reset();
             }
         }},
        {"given up in a destructor run while another exception unwinds",
         [&](bool whole) { WhileUnwinding([&] { giveUpWhereCaught(whole); }); }},
        {"a write failed and the host ended the entry normally",
         [&](bool whole)
         {
             ZipFile zip(W(path), nullptr, false, false, false);
             RefPtr<OutputStream> stream = startDrawing(zip);
             stream->Write(part.data(), part.size());
             if (whole)
             {
                 stream->Write(rest.data(), rest.size());
                 return;
             }
             if (!writePastLimit(stream))
                 throw std::runtime_error("the write did not fail");
             std::string message;
             const int code = ErrorCodeOf([&] { Member(stream).Finish(); }, &message);
             if (code != 15 || message != "Failed to save zip file")
                 throw std::runtime_error("Finish answered " + std::to_string(code) + " " + message);
         }},
        {"a write failed and the host held the stream past the archive",
         [&](bool whole)
         {
             RefPtr<OutputStream> stream;
             ZipFile zip(W(path), nullptr, false, false, false);
             stream = startDrawing(zip);
             stream->Write(part.data(), part.size());
             if (whole)
                 stream->Write(rest.data(), rest.size());
             else if (!writePastLimit(stream))
                 throw std::runtime_error("the write did not fail");
         }},
    };
    for (const Case& c : cases)
    {
        for (const bool whole : {false, true})
        {
            SCOPED_TRACE(std::string(c.what) + (whole ? ", written whole" : ", broken"));
            std::remove(path.c_str());
            {
                ZipFile zip(W(path), nullptr, true, false, false);
                zip.AddFile(L"drawing.dwg", drawing, false);
                zip.AddFile(L"notes.txt", std::string("notes"), false);
            }
            // In a process of its own: the file size limit, and its signal, are the process's.
            const auto changed = KorvexTest::RunInChildProcess(
                [&]() -> std::string
                {
                    std::signal(SIGXFSZ, SIG_IGN);
                    LoggerTestAccess::CaptureConsole();
                    try
                    {
                        c.change(whole);
                    }
                    catch (const std::exception& e)
                    {
                        return std::string("failed: ") + e.what();
                    }
                    const std::string log = LoggerTestAccess::Console();
                    LoggerTestAccess::Drop();
                    return log;
                });
            ASSERT_TRUE(changed.exited) << changed.signal;
            ASSERT_NE(0u, changed.text.rfind("failed: ", 0)) << changed.text;
            ZipFile zip(W(path), nullptr, false, false, false);
            if (whole)
            {
                EXPECT_EQ("added.txt=5 drawing.dwg=50000 notes.txt=5", ReadBy("ours", path));
                EXPECT_TRUE(ReadEntry(zip, L"drawing.dwg") == part + rest);
                EXPECT_EQ(std::string::npos, changed.text.find("dropped")) << changed.text;
            }
            else
            {
                EXPECT_EQ("added.txt=5 drawing.dwg=132000 notes.txt=5", ReadBy("ours", path));
                EXPECT_TRUE(ReadEntry(zip, L"drawing.dwg") == drawing) << "the drawing as it was";
                EXPECT_NE(std::string::npos, changed.text.find("\"drawing.dwg\" is dropped unfinished")) << changed.text;
            }
            WriteStreamed(zip, L"next.txt", "next");
            EXPECT_EQ("next", ReadEntry(zip, L"next.txt"));
            if (whole)
                EXPECT_EQ(std::string::npos, ReadBy("zipfile", path).find("failed"));
            else
                ExpectEveryReaderOpens(path, ReadBy("ours", path));
            EXPECT_EQ(std::vector<std::string>{"project.zip"}, KorvexTest::FileNames(dir.Path()));
        }
    }
}

// A rewrite keeps the entries in the order they are stored, and what stands before them: in a
// jar made by zip, META-INF/MANIFEST.MF stays the first entry whatever its name sorts after;
// entries added go after the others in the order they were added, and an entry replaced
// keeps its place in the directory and in the file, whichever form writes it (so that a
// reader of the archive as a stream, as a jar's is, finds the manifest first); a
// self-extracting archive that zip -A adjusted keeps its program before the entries, their
// places counted from the file's start as zip -A had them, so that every reader reads it
// without complaint and the program still runs. Both forms of writing.
TEST(ZipWritingTest, ARewriteKeepsTheStoredOrderAndWhatStandsBeforeTheEntries)
{
    if (!KorvexTest::HaveProgram("7z") || !KorvexTest::HaveProgram("zip") || !KorvexTest::HaveProgram("unzip"))
        GTEST_SKIP() << "7z, zip or unzip is missing (scripts/setup installs them)";
    TempDir dir;
    const std::string manifest = "META-INF/MANIFEST.MF";
    WriteFileBytes(dir.File("z.txt"), SampleText(1, 3000));
    std::filesystem::create_directories(dir.File("META-INF"));
    std::filesystem::create_directories(dir.File("c"));
    WriteFileBytes(dir.File(manifest), "Manifest-Version: 1.0\n");
    WriteFileBytes(dir.File("c/d.txt"), SampleText(2, 2000));
    // A program that lists the archive it stands before, 4,096 bytes long.
    std::string stub = "#!/bin/sh\nexec unzip -l \"$0\"\n";
    stub += std::string(4095 - stub.size(), '#') + "\n";
    WriteFileBytes(dir.File("stub"), stub);

    // Python's view of each archive named: the names in the directory's order, the names in
    // the order of their data in the file, and whether the directory's place is where the end
    // record says (no bytes before the entries that their places leave out) with the first
    // entry's place. Then the names as a reader of a stream finds them, from the first local
    // record on, each record delimited by itself (its deflate stream's end, its data
    // descriptor), its CRC checked. One python for all archives (its start is the dearest
    // part on a busy machine); each archive's view, or what failed in it, ends with "--".
    const char* const layout =
        "import sys, zipfile, struct, zlib\n"
        "def layout(path):\n"
        "    d = open(path, 'rb').read()\n"
        "    z = zipfile.ZipFile(path)\n"
        "    assert z.testzip() is None\n"
        "    e = d.rfind(b'PK\\x05\\x06')\n"
        "    stated, = struct.unpack('<I', d[e + 16:e + 20])\n"
        "    infos = z.infolist()\n"
        "    first = min(i.header_offset for i in infos)\n"
        "    out = [' '.join(i.filename for i in infos),\n"
        "           ' '.join(i.filename for i in sorted(infos, key=lambda i: i.header_offset)),\n"
        "           '%s %d' % (stated == z.start_dir, first)]\n"
        "    at, streamed = first, []\n"
        "    while d[at:at + 4] == b'PK\\x03\\x04':\n"
        "        _, flags, method, _, _, crc, size, _, n, x = struct.unpack('<HHHHHIIIHH', d[at + 4:at + 30])\n"
        "        name, at = d[at + 30:at + 30 + n].decode(), at + 30 + n + x\n"
        "        if method == 8:\n"
        "            o = zlib.decompressobj(-15)\n"
        "            data = o.decompress(d[at:])\n"
        "            size = len(d) - at - len(o.unused_data)\n"
        "        else:\n"
        "            assert not flags & 8, name\n"
        "            data = d[at:at + size]\n"
        "        at += size\n"
        "        if flags & 8:\n"
        "            at += 4 if d[at:at + 4] == b'PK\\x07\\x08' else 0\n"
        "            crc, at = struct.unpack('<I', d[at:at + 4])[0], at + 12\n"
        "        assert zlib.crc32(data) == crc, name\n"
        "        streamed.append(name)\n"
        "    return out + [' '.join(streamed)]\n"
        "for path in sys.argv[1:]:\n"
        "    try:\n"
        "        print('\\n'.join(layout(path)))\n"
        "    except Exception as e:\n"
        "        print('failed: %r' % e)\n"
        "    print('--')\n";
    const auto layouts = [&](const std::vector<std::string>& paths)
    {
        const auto ran = Python(layout, paths);
        std::vector<std::string> views;
        for (size_t at = 0, end; (end = ran.output.find("--\n", at)) != std::string::npos; at = end + 3)
            views.push_back(ran.output.substr(at, end - at));
        EXPECT_EQ(0, ran.exitCode) << ran.output;
        EXPECT_EQ(paths.size(), views.size()) << ran.output;
        views.resize(paths.size());
        return views;
    };
    const std::string stored = manifest + " z.txt c/d.txt";
    const struct
    {
        const char* what;
        std::function<void(ZipFile&)> change;
        std::string directory; // names in the directory's order
        std::string data;      // names in the order of their data
    } changes[] = {
        {"entries added and one replaced, committed",
         [](ZipFile& zip)
         {
             zip.AddFile(L"b.txt", std::string("added first"), false);
             zip.AddFile(L"a.txt", std::string("added second"), false);
             zip.AddFile(L"z.txt", std::string("replaced"), false);
             EXPECT_EQ(0, zip.Close());
         },
         stored + " b.txt a.txt", stored + " b.txt a.txt"},
        {"the first entry replaced, committed",
         [&](ZipFile& zip)
         {
             zip.AddFile(W(manifest), std::string("Manifest-Version: 2.0\n"), false);
             EXPECT_EQ(0, zip.Close());
         },
         stored, stored},
        {"an entry streamed", [](ZipFile& zip) { WriteStreamed(zip, L"a.txt", "streamed"); }, stored + " a.txt",
         stored + " a.txt"},
        {"the first entry replaced by a stream",
         [&](ZipFile& zip) { WriteStreamed(zip, W(manifest), "Manifest-Version: 2.0\n"); }, stored, stored},
        {"an inner entry replaced by a stream", [](ZipFile& zip) { WriteStreamed(zip, L"z.txt", "replaced"); },
         stored, stored},
        {"the last entry replaced by a stream, then one streamed",
         [](ZipFile& zip)
         {
             WriteStreamed(zip, L"c/d.txt", SampleText(3, 70000));
             WriteStreamed(zip, L"a.txt", "streamed");
         },
         stored + " a.txt", stored + " a.txt"},
    };
    // A jar; a self-extracting archive that zip -A adjusted; one joined to its program by cat
    // alone, its places counted from the archive's start (unzip warns, and reads it, as 7z
    // and python do): read as they read it, and written back adjusted. Each form is made
    // once by the tools and copied for each change.
    const struct
    {
        const char* kind;
        bool selfExtracting;
        bool adjusted;
    } forms[] = {
        {"jar", false, true},
        {"self-extracting archive", true, true},
        {"self-extracting archive not adjusted", true, false},
    };
    std::vector<std::string> originals;
    for (const auto& form : forms)
    {
        const std::string name = form.selfExtracting ? "sfx " + std::to_string(originals.size()) + ".zip" : "x.jar";
        ASSERT_EQ(0, RunIn(dir.Path(), "zip -q plain.zip \"$1\" z.txt c/d.txt && "
                                      "if [ \"$3\" = sfx ]; then cat stub plain.zip > \"$2\" && "
                                      "if [ \"$4\" = 1 ]; then zip -qA \"$2\"; fi; "
                                      "else mv plain.zip \"$2\"; fi; rm -f plain.zip",
                             {manifest, name, form.selfExtracting ? "sfx" : "jar", form.adjusted ? "1" : "0"})
                         .exitCode);
        originals.push_back(dir.File(name));
    }
    const std::vector<std::string> made = layouts(originals);
    std::vector<std::string> paths;
    for (size_t f = 0; f < std::size(forms); ++f)
    {
        const std::string start = forms[f].selfExtracting ? "4096" : "0";
        ASSERT_EQ(stored + "\n" + stored + "\n" + (forms[f].adjusted ? "True " : "False ") + start + "\n" + stored + "\n",
                  made[f])
            << forms[f].kind;
        for (size_t c = 0; c < std::size(changes); ++c)
        {
            SCOPED_TRACE(std::string(forms[f].kind) + ": " + changes[c].what);
            const std::filesystem::path original(originals[f]);
            paths.push_back(dir.File("changed " + std::to_string(f) + "-" + std::to_string(c) +
                                     original.extension().string()));
            std::filesystem::copy_file(original, paths.back());
            ZipFile zip(W(paths.back()), nullptr, false, false, false);
            EXPECT_EQ(ReadEntry(zip, L"z.txt"), SampleText(1, 3000));
            EXPECT_EQ(ReadEntry(zip, W(manifest)), "Manifest-Version: 1.0\n");
            changes[c].change(zip);
        }
    }
    const std::vector<std::string> changed = layouts(paths);
    for (size_t f = 0, at = 0; f < std::size(forms); ++f)
    {
        const std::string start = forms[f].selfExtracting ? "4096" : "0";
        for (const auto& change : changes)
        {
            SCOPED_TRACE(std::string(forms[f].kind) + ": " + change.what);
            const std::string& path = paths[at];
            EXPECT_EQ(change.directory + "\n" + change.data + "\nTrue " + start + "\n" + change.data + "\n",
                      changed[at++]);
            EXPECT_EQ("ok", ReadBy("unzip", path));
            EXPECT_EQ("ok", ReadBy("7z", path));
            EXPECT_EQ(std::string::npos, ReadBy("ours", path).find("failed")) << ReadBy("ours", path);
            if (forms[f].selfExtracting)
            {
                EXPECT_TRUE(ReadFileBytes(path).compare(0, stub.size(), stub) == 0) << "the program before the entries";
                const auto ran = KorvexTest::RunCommand({"sh", path});
                EXPECT_EQ(0, ran.exitCode) << ran.output;
                for (const std::string& entry : {manifest, std::string("c/d.txt")})
                    EXPECT_NE(std::string::npos, ran.output.find(entry)) << ran.output;
            }
        }
    }
}

// An archive with the ZIP64 end records joined to a program by cat alone: its ZIP64 end
// record, its directory and its entries are found as far on as the program is long, as
// python finds them (7z opens no such archive); a change writes it back with its places
// counted from the file's start, which unzip and 7z then read.
TEST(ZipWritingTest, AZip64ArchiveJoinedToAProgramIsReadAndWrittenBackAdjusted)
{
    if (!KorvexTest::HaveProgram("7z") || !KorvexTest::HaveProgram("unzip"))
        GTEST_SKIP() << "7z or unzip is missing (scripts/setup installs them)";
    TempDir dir;
    const std::string plain = dir.File("z64.zip");
    ASSERT_EQ(0, Python("import sys, zipfile\n"
                        "zipfile.ZIP_FILECOUNT_LIMIT = 1\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                        "    z.writestr('a.txt', 'alpha ' * 500)\n"
                        "    z.writestr('b/c.txt', 'gamma')\n",
                        {plain})
                     .exitCode);
    ASSERT_NE(std::string::npos, ReadFileBytes(plain).find("PK\x06\x06")) << "no ZIP64 end record";
    const std::string stub = "#!/bin/sh\nexit 0\n" + std::string(1000, '#') + "\n";
    const std::string path = dir.File("sfx.zip");
    WriteFileBytes(path, stub + ReadFileBytes(plain));
    EXPECT_EQ("a.txt=3000 b/c.txt=5", ReadBy("ours", path));
    EXPECT_EQ(ReadBy("zipfile", plain), ReadBy("zipfile", path));
    {
        ZipFile zip(W(path), nullptr, false, false, false);
        EXPECT_EQ(ReadEntry(zip, L"a.txt"), [] {
            std::string text;
            for (int i = 0; i < 500; ++i)
                text += "alpha ";
            return text;
        }());
        zip.AddFile(L"d.txt", std::string("delta"), false);
        EXPECT_EQ(0, zip.Close());
    }
    EXPECT_EQ("a.txt=3000 d.txt=5 b/c.txt=5", ReadBy("ours", path));
    EXPECT_EQ("ok", ReadBy("unzip", path));
    EXPECT_EQ("ok", ReadBy("7z", path));
    EXPECT_EQ(std::string::npos, ReadBy("zipfile", path).find("failed")) << ReadBy("zipfile", path);
    EXPECT_TRUE(ReadFileBytes(path).compare(0, stub.size(), stub) == 0) << "the program before the entries";
}

// In a folder a group shares (mode 2775), a member's writer killed in its turn holds up no
// save of another member: the lock file it left is readable by the group alone (another
// member may open and lock it, no user outside the group can open it, and so none can hold
// it), and both forms of save by the other member go through; so do they past the private
// lock file an earlier release left, whichever member saves, several members at once
// included, and root. Nothing of the killed writer's change is saved; every entry a writer was
// told is stored is there, and every reader opens the archive.
TEST(ZipWritingTest, ALockFileAWriterKilledInItsTurnLeftHoldsUpNoSaveOfTheGroup)
{
    if (::geteuid() != 0 || !KorvexTest::HaveProgram("setpriv") || !KorvexTest::HaveProgram("strace") ||
        !KorvexTest::HaveProgram("flock"))
        GTEST_SKIP() << "the group's members need root, setpriv, strace and flock";
    if (!KorvexTest::HaveProgram("7z") || !KorvexTest::HaveProgram("unzip"))
        GTEST_SKIP() << "7z or unzip is missing (scripts/setup installs them)";
    constexpr uid_t First = 65531;
    constexpr uid_t Second = 65532;
    constexpr uid_t Third = 65533;
    constexpr uid_t Outsider = 65534;
    constexpr gid_t Group = 65530;
    TempDir dir;
    TempDir logs;
    ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
    const std::string shared = dir.File("group");
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, ::chown(shared.c_str(), First, Group));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 02775));
    const std::string path = shared + "/project.zip";
    const std::string lock = shared + "/.project.zip.kx-lock";
    // A program run by a user, a member of the group (root as itself), with the group's umask.
    const auto as = [&](uid_t user, std::vector<std::string> program)
    {
        std::vector<std::string> argv = {"sh", "-c", "umask 002 && exec \"$@\"", "sh"};
        if (user != 0)
            argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                     user == Outsider ? "--clear-groups" : "--groups=" + std::to_string(Group)});
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    };
    const auto save = [&](uid_t user, const std::string& command, const std::string& entry)
    { return KorvexTest::RunCommand(as(user, {KORVEX_FILE_WRITER, command, path, entry, entry})); };
    std::string listing = "first=5";
    ASSERT_EQ(0, save(First, "zip", "first").exitCode);

    // The private lock file of a killed writer of an earlier release, the first member's.
    const auto leaveEarlierLockFile = [&]
    {
        WriteFileBytes(lock, "");
        return ::chown(lock.c_str(), First, Group) == 0 && ::chmod(lock.c_str(), 0600) == 0;
    };
    for (const uid_t user : {Second, First, uid_t(0)})
        for (const char* command : {"zip", "zip-stream"})
        {
            const std::string entry = "past-" + std::to_string(user) + "-" + command;
            SCOPED_TRACE(entry);
            ASSERT_TRUE(leaveEarlierLockFile());
            const auto saved = save(user, command, entry);
            EXPECT_EQ(0, saved.exitCode) << saved.output;
            EXPECT_EQ(std::vector<std::string>{"project.zip"}, KorvexTest::FileNames(shared));
            listing += " " + entry + "=" + std::to_string(entry.size());
        }

    // The second member's writer killed in its turn, as it moves the new archive in place:
    // nothing of its change is saved, its lock file stays, made for the group.
    std::vector<std::string> killed = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat",
                                       "-e", "inject=renameat:signal=SIGKILL"};
    const std::vector<std::string> writer = as(Second, {KORVEX_FILE_WRITER, "zip", path, "lost", "lost"});
    killed.insert(killed.end(), writer.begin(), writer.end());
    EXPECT_EQ(-1, KorvexTest::RunCommand(killed).exitCode) << "ended by the signal, as its writer";
    struct stat made = {};
    ASSERT_EQ(0, ::stat(lock.c_str(), &made)) << "the writer did not reach its turn";
    EXPECT_EQ(Second, made.st_uid);
    EXPECT_EQ(Group, made.st_gid);
    EXPECT_EQ(0640u, made.st_mode & 07777);
    // A member may open it and lock it (flock exits 99 where it finds it held); a user outside
    // the group may not open it.
    const std::vector<std::string> tryLock = {"flock", "-n", "-E", "99", lock, "true"};
    EXPECT_EQ(0, KorvexTest::RunCommand(as(Third, tryLock)).exitCode);
    const auto outsider = KorvexTest::RunCommand(as(Outsider, tryLock));
    EXPECT_NE(std::string::npos, outsider.output.find("Permission denied")) << outsider.output;
    EXPECT_TRUE(std::filesystem::exists(lock)) << "the killed writer's lock file";
    for (const char* command : {"zip", "zip-stream"})
    {
        const std::string entry = std::string("after-kill-") + command;
        const auto saved = save(First, command, entry);
        EXPECT_EQ(0, saved.exitCode) << entry << ": " << saved.output;
        listing += " " + entry + "=" + std::to_string(entry.size());
    }
    EXPECT_FALSE(std::filesystem::exists(lock));
    const std::string kept = ReadBy("ours", path);
    std::istringstream saved(listing);
    for (std::string entry; saved >> entry;)
        EXPECT_NE(std::string::npos, kept.find(entry)) << entry << " is missing from " << kept;
    EXPECT_EQ(std::string::npos, kept.find("lost=")) << kept;
    ExpectEveryReaderOpens(path, kept);

    // Members writing at once past an earlier release's lock file, both forms in turn.
    ASSERT_TRUE(leaveEarlierLockFile());
    constexpr int kRounds = 8;
    std::vector<std::unique_ptr<KorvexTest::BackgroundProcess>> writers;
    for (const uid_t user : {Second, Third})
    {
        // Prints "NAME=" for each entry the writer was told it stored.
        const std::string loop = "name=$1; shift; for i in $(seq 1 " + std::to_string(kRounds) +
                                 "); do c=zip; [ $((i % 2)) = 0 ] && c=zip-stream; "
                                 "\"$@\" $c \"$0\" $name$i $name$i >/dev/null 2>&1 && echo $name$i=; done; exit 0";
        std::vector<std::string> argv = as(user, {KORVEX_FILE_WRITER});
        argv.insert(argv.begin(), {"sh", "-c", loop, path, "m" + std::to_string(user) + "-"});
        writers.push_back(std::make_unique<KorvexTest::BackgroundProcess>(argv, logs.File(std::to_string(user))));
    }
    std::string together;
    for (auto& writer : writers)
    {
        EXPECT_EQ(0, writer->Wait());
        together += writer->Output();
    }
    const std::string after = ReadBy("ours", path);
    std::istringstream lines(together);
    int stored = 0;
    for (std::string line; std::getline(lines, line); ++stored)
        EXPECT_NE(std::string::npos, after.find(line)) << line << " is missing from " << after;
    EXPECT_GT(stored, 0) << together;
    ExpectEveryReaderOpens(path, after);
    EXPECT_EQ(std::vector<std::string>{"project.zip"}, KorvexTest::FileNames(shared));
}
