// The side of the ZIP benchmark that runs the library:
//   zip_bench write <archive> <file>...  adds each file as a streamed entry (deflate)
//   zip_bench read <archive> <folder>    extracts the archive (CUtils::UnzipFile)
//   zip_bench many <archive> <count>     writes an archive of count small entries
//   zip_bench sparse <archive> <count>   the same, every tenth entry holding its line and the
//                                        rest empty (a folder of many empty files)
//   zip_bench list <archive>             opens the archive and lists every entry
//   zip_bench test <archive>             opens the archive and reads and checks every entry
//   zip_bench big <archive> <bytes>      adds one entry of that many zero bytes through the
//                                        input form (compressed in memory, then committed)
// Timing is done by run_zip_bench.sh, around this program and around zip/unzip alike.

#include "CUtils.h"
#include "streams/FileStreams.h"
#include "streams/Streams.h"
#include "zip/TZipFileEntryIterator.h"
#include "zip/ZipFile.h"
#include "zip/ZipFileMemberOutputStream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace
{
std::wstring W(const char* text)
{
    return CUtils::StringUTF8ToWstring(text);
}

int Write(int argc, char** argv)
{
    ZipFile zip(W(argv[2]), nullptr, true, false, false);
    for (int i = 3; i < argc; ++i)
    {
        FileInputStream input(W(argv[i]));
        RefPtr<OutputStream> entry = zip.AddFile(CUtils::GetFileNameFromPath(W(argv[i])), nullptr, nullptr);
        Streams::Transfer(input, *entry, -1);
        dynamic_cast<ZipFileMemberOutputStream&>(*entry).Finish();
    }
    return 0;
}

int Read(char** argv)
{
    return CUtils::UnzipFile(W(argv[2]), W(argv[3]), false) ? 0 : 1;
}

// The line of entry i of the archives of many entries (run_zip_bench.sh lays out the same
// files for zip): every entry's, or every tenth's with the rest empty (sparse).
std::string EntryText(long i, bool sparse)
{
    return sparse && i % 10 != 0 ? std::string() : "entry " + std::to_string(i) + " of the archive\n";
}

int Many(char** argv, bool sparse)
{
    const long count = std::strtol(argv[3], nullptr, 10);
    ZipFile zip(W(argv[2]), nullptr, true, false, false);
    for (long i = 0; i < count; ++i)
    {
        const std::string name = "dir" + std::to_string(i / 1000) + "/entry" + std::to_string(i) + ".txt";
        zip.AddFile(W(name.c_str()), EntryText(i, sparse), false);
    }
    return zip.Close();
}

// That many zero bytes, made as they are read.
class ZeroInputStream : public InputStream
{
public:
    explicit ZeroInputStream(uint64_t size) : m_left(size) {}
    int64_t Read(void* buffer, size_t count) override
    {
        if (m_left == 0)
            return -1;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(m_left, count));
        std::memset(buffer, 0, n);
        m_left -= n;
        return static_cast<int64_t>(n);
    }

private:
    uint64_t m_left;
};

int Big(char** argv)
{
    ZeroInputStream zeros(std::strtoull(argv[3], nullptr, 10));
    ZipFile zip(W(argv[2]), nullptr, true, false, false);
    zip.AddFile(L"zeros.bin", zeros, false);
    return zip.Close();
}

// Lists every entry (open and list) or reads every entry through its checks (test), as
// unzip -l and unzip -t do; prints the number of entries and of bytes read.
int Walk(char** argv, bool readData)
{
    ZipFile zip(W(argv[2]), nullptr, false, false, false);
    std::unique_ptr<TZipFileEntryIterator> entries(zip.IterateEntries(L"", TZipFileEntryIterator::Flag_Files));
    TZipFileIteratorEntry entry;
    long count = 0;
    long long bytes = 0;
    char buffer[65536];
    while (entries->NextEntry(entry))
    {
        ++count;
        if (!readData)
            continue;
        std::unique_ptr<InputStream> data(entry.GetUncompressedData());
        for (int64_t got = 0; (got = data->Read(buffer, sizeof buffer)) >= 0;)
            bytes += got;
    }
    std::printf("%ld entries, %lld bytes\n", count, bytes);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    try
    {
        if (argc >= 4 && std::strcmp(argv[1], "write") == 0)
            return Write(argc, argv);
        if (argc == 4 && std::strcmp(argv[1], "read") == 0)
            return Read(argv);
        if (argc == 4 && std::strcmp(argv[1], "many") == 0)
            return Many(argv, false);
        if (argc == 4 && std::strcmp(argv[1], "sparse") == 0)
            return Many(argv, true);
        if (argc == 3 && std::strcmp(argv[1], "list") == 0)
            return Walk(argv, false);
        if (argc == 3 && std::strcmp(argv[1], "test") == 0)
            return Walk(argv, true);
        if (argc == 4 && std::strcmp(argv[1], "big") == 0)
            return Big(argv);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "zip_bench: %s\n", e.what());
        return 2;
    }
    std::fprintf(stderr, "usage: zip_bench write <archive> <file>... | read <archive> <folder> | many <archive> "
                         "<count> | sparse <archive> <count> | list <archive> | test <archive> | big <archive> <bytes>\n");
    return 2;
}
