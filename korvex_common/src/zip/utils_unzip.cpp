// CUtils::UnzipFile and ExtractArchive: extraction of a whole archive into a folder.
// Entry names come from outside, so each one must stay inside the target folder (no
// "zip-slip"); entry sizes come from outside too, so what the archive would unpack to is
// bounded before anything is written (CopyLimits).

#include "CKXLogger.h"
#include "CUtils.h"
#include "CopyLimits.h"
#include "Exceptions.h"
#include "platform/ArchiveFiles.h"
#include "streams/FileStreams.h"
#include "zip/TZipFileEntryIterator.h"
#include "zip/ZipFile.h"

#include <memory>
#include <vector>

namespace
{
// Bytes moved at a time from an entry's data to its file; the stop is asked between them.
constexpr size_t ExtractBlockBytes = 64 * 1024;

// Relative names with "/" between plain components only: no "..", no absolute paths, no
// drive letters or device names (":"), no backslashes that another system would take as
// separators.
bool IsSafeEntryName(const std::wstring& fullName)
{
    if (fullName.empty() || fullName[0] == L'/')
        return false;
    if (fullName.find_first_of(std::wstring(L"\\:\0", 3)) != std::wstring::npos)
        return false;
    size_t start = 0;
    while (start <= fullName.size())
    {
        size_t end = fullName.find(L'/', start);
        if (end == std::wstring::npos)
            end = fullName.size();
        if (fullName.compare(start, end - start, L"..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

struct PlannedEntry
{
    TZipFileIteratorEntry entry;
    std::string relativePath;
};

// How an extraction treats an entry it cannot make: a whole refusal (the first one
// throws, before anything is written when it is a name), or a report at the end while the
// other entries are made.
enum class EntryFailures
{
    RefuseArchive,
    SkipEntry,
};

// Every file entry to make with its relative path, once all sizes proved within the
// budget; allMade turns false for an entry skipped.
std::vector<PlannedEntry> PlanExtraction(const ZipFile& zip, CopyBudget& budget, EntryFailures failures,
                                         bool& allMade)
{
    std::vector<PlannedEntry> planned;
    uint64_t total = 0;
    std::unique_ptr<TZipFileEntryIterator> iterator(zip.IterateEntries(L"", TZipFileEntryIterator::Flag_Files));
    TZipFileIteratorEntry entry;
    while (iterator->NextEntry(entry))
    {
        const std::wstring fullName = entry.dir + entry.name;
        if (!IsSafeEntryName(fullName))
        {
            KX_LOG_ERROR("CUtils::UnzipFile refused entry outside the target directory: {0}", fullName);
            if (failures == EntryFailures::RefuseArchive)
                throw KXException("The archive holds an entry outside its folder");
            allMade = false;
            continue;
        }
        budget.CheckEntry(entry.compressedSize, entry.uncompressedSize);
        total = entry.uncompressedSize > UINT64_MAX - total ? UINT64_MAX : total + entry.uncompressedSize;
        planned.push_back({entry, CUtils::WstringToStringUTF8(fullName)});
    }
    budget.Announce(total > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(total));
    return planned;
}

// Writes the entry's data into a new file below the target; a file that failed its
// checks, or whose copy was stopped, is not left behind as if it were the entry.
void ExtractEntry(const PlannedEntry& planned, ArchiveFiles::ExtractionTarget& target, int descriptor,
                  CopyBudget& budget)
{
    try
    {
        FileOutputStream output(descriptor);
        std::unique_ptr<InputStream> data(planned.entry.GetUncompressedData());
        std::unique_ptr<char[]> block(new char[ExtractBlockBytes]);
        int64_t count = 0;
        while ((count = data->Read(block.get(), ExtractBlockBytes)) > 0)
        {
            output.Write(block.get(), static_cast<size_t>(count));
            budget.Written(count);
        }
        output.Close();
    }
    catch (...)
    {
        target.RemoveFile(planned.relativePath);
        throw;
    }
}

// True when every entry was made.
bool ExtractOpened(const ZipFile& zip, const std::wstring& folder, CopyBudget& budget, EntryFailures failures)
{
    bool allMade = true;
    const std::vector<PlannedEntry> planned = PlanExtraction(zip, budget, failures, allMade);
    if (!CUtils::CreateDirectories(folder, false))
    {
        KX_LOG_ERROR("CUtils::UnzipFile failed to create target directory: {0}", folder);
        throw KXException("Failed to create the target folder");
    }
    // Every entry is made relative to the open target folder, never through a link.
    ArchiveFiles::ExtractionTarget target(CUtils::ToNativePath(folder));
    if (target.Error() != 0)
    {
        KX_LOG_ERROR("CUtils::UnzipFile failed to create target directory: {0}", folder);
        throw KXException(target.Error(), "Failed to open the target folder");
    }
    for (const PlannedEntry& entry : planned)
    {
        int error = 0;
        const int descriptor = target.CreateFile(entry.relativePath, error);
        if (descriptor < 0)
        {
            std::wstring outputPath = folder;
            if (outputPath.empty() || !CUtils::IsPathSeparator(outputPath.back()))
                outputPath += L'/';
            outputPath += entry.entry.dir + entry.entry.name;
            KX_LOG_ERROR("CUtils::UnzipFile failed to create target directory: {0}", outputPath);
            if (failures == EntryFailures::RefuseArchive)
                throw KXException(error, "Failed to create an entry's file");
            allMade = false;
            continue;
        }
        ExtractEntry(entry, target, descriptor, budget);
    }
    return allMade;
}
} // namespace

void CUtils::ExtractArchive(const std::wstring& archive, const std::wstring& folder, CopyBudget& budget)
{
    ZipFile zip(archive, nullptr, false, false, false);
    ExtractOpened(zip, folder, budget, EntryFailures::RefuseArchive);
}

bool CUtils::UnzipFile(std::wstring archive, std::wstring folder, bool clearFolder)
{
    try
    {
        ZipFile zip(archive, nullptr, false, false, false);
        if (clearFolder && !RemoveDirectoryKX(folder, true, true, false))
        {
            KX_LOG_ERROR("CUtils::UnzipFile failed to remove target directory: {0}", folder);
            return false;
        }
        CopyBudget budget(CopyLimits(), folder, nullptr);
        return ExtractOpened(zip, folder, budget, EntryFailures::SkipEntry);
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("CUtils::UnzipFile failed: {0}", e.what());
        return false;
    }
}
