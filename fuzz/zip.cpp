// ZIP archives from outside: the central directory, entry lookup and iteration, and the
// decoding of every entry's data (stored, deflated, traditional or AES encryption with
// the default password), over a memory stream or a file; archives in a file are then
// rewritten with one entry more and read again.
#include "Exceptions.h"
#include "FuzzSupport.h"
#include "streams/StringStreams.h"
#include "zip/TZipFileEntryIterator.h"
#include "zip/ZipFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace
{
// Decoded bytes read per entry and entries read per archive: a small archive may claim
// (or inflate to) gigabytes.
constexpr int64_t MaxBytesPerEntry = 1 << 20;
constexpr int MaxEntries = 64;
const wchar_t* const kAdded = L"added by the rewrite.txt";

void ReadEntryData(InputStream& data)
{
    char buffer[4096];
    int64_t total = 0;
    int64_t got = 0;
    while (total < MaxBytesPerEntry && (got = data.Read(buffer, sizeof buffer)) >= 0)
        total += got;
}

void ReadArchive(ZipFile& archive)
{
    archive.GetEntriesCount();
    std::wstring comment;
    archive.GetArchiveComment(comment);
    std::unique_ptr<TZipFileEntryIterator> iterator(
        archive.IterateEntries(L"", TZipFileEntryIterator::Flag_Files | TZipFileEntryIterator::Flag_Folders));
    TZipFileIteratorEntry entry;
    for (int count = 0; count < MaxEntries && iterator->NextEntry(entry); ++count)
    {
        TZipFileEntry found;
        archive.FindEntry(entry.dir + entry.name, found, true);
        if (entry.name.empty())
            continue;
        try
        {
            // An archive over a caller's stream reads entries through that stream; one
            // over a file opens the file again for each entry.
            uint64_t size = 0;
            std::unique_ptr<InputStream> data(
                archive.GetPath() == ZipFile::kStreamPath
                    ? archive.OpenMemberData(static_cast<int>(entry.index), size, false)
                    : entry.GetUncompressedData());
            if (data)
                ReadEntryData(*data);
        }
        catch (const KXThrowable&)
        {
            // A damaged or undecodable entry; the others stay readable.
        }
    }
    std::unique_ptr<TZipFileEntryIterator> folders(archive.IterateEntries(
        L"a/", TZipFileEntryIterator::Flag_Folders | TZipFileEntryIterator::Flag_IgnoreCase));
    folders->Count();
}

// The names of the archive's file entries.
std::set<std::wstring> FileNames(const ZipFile& archive)
{
    std::set<std::wstring> names;
    std::unique_ptr<TZipFileEntryIterator> iterator(archive.IterateEntries(L"", TZipFileEntryIterator::Flag_Files));
    TZipFileIteratorEntry entry;
    while (iterator->NextEntry(entry))
        names.insert(entry.dir + entry.name);
    return names;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try
    {
        if ((size & 1) == 0)
        {
            StringInputStream stream(reinterpret_cast<const char*>(data), size);
            ZipFile archive(stream, nullptr);
            ReadArchive(archive);
        }
        else
        {
            const std::string path = KorvexFuzz::WriteScratchFile("archive.zip", data, size);
            const std::wstring widePath = CUtils::StringUTF8ToWstring(path);
            int entries = 0;
            std::set<std::wstring> names;
            {
                ZipFile archive(widePath, nullptr, false, false, false);
                ReadArchive(archive);
                // The rewrite copies every entry as it is stored; what it writes must open
                // again with the same names and the new entry.
                archive.AddFile(kAdded, std::string("added"), false);
                if (archive.Close() != 0)
                    return 0; // the commit refused the archive; the file is unchanged
                entries = archive.GetEntriesCount();
                names = FileNames(archive);
            }
            ZipFile rewritten(widePath, nullptr, false, false, false);
            TZipFileEntry added;
            KorvexFuzz::AbortOnProblem(rewritten.GetEntriesCount() > entries ? "the rewrite added entries" : "");
            KorvexFuzz::AbortOnProblem(FileNames(rewritten) == names ? "" : "the rewrite changed entry names");
            KorvexFuzz::AbortOnProblem(rewritten.FindEntry(kAdded, added, false) == 0
                                           ? ""
                                           : "the rewritten archive lacks the added entry");
            std::unique_ptr<InputStream> stream(added.GetUncompressedData());
            std::string bytes;
            char buffer[16];
            for (int64_t got = 0; (got = stream->Read(buffer, sizeof buffer)) >= 0;)
                bytes.append(buffer, static_cast<size_t>(got));
            KorvexFuzz::AbortOnProblem(bytes == "added" ? "" : "the added entry reads back otherwise");
            ReadArchive(rewritten);
        }
    }
    catch (const KXThrowable&)
    {
        // Not an archive, or a damaged directory.
    }
    return 0;
}
