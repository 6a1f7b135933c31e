// CUtils::UnzipFile: extraction of a whole archive into a folder. Entry names come from
// outside, so each one must stay inside the target folder (no "zip-slip").

#include "CKXLogger.h"
#include "CUtils.h"
#include "FileStreams.h"
#include "Streams.h"
#include "TZipFileEntryIterator.h"
#include "ZipFile.h"
#include "platform/ArchiveFiles.h"

#include <memory>

namespace
{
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

// Writes the entry's data into a new file below the target; a file that failed its
// checks is not left behind as if it were the entry.
void ExtractEntry(const TZipFileIteratorEntry& entry, ArchiveFiles::ExtractionTarget& target,
                  const std::string& relativePath, int descriptor)
{
    try
    {
        FileOutputStream output(descriptor);
        std::unique_ptr<InputStream> data(entry.GetUncompressedData());
        Streams::Transfer(*data, output, -1);
        output.Close();
    }
    catch (...)
    {
        target.RemoveFile(relativePath);
        throw;
    }
}
} // namespace

bool CUtils::UnzipFile(std::wstring archive, std::wstring folder, bool clearFolder)
{
    bool allExtracted = true;
    try
    {
        ZipFile zip(archive, nullptr, false, false, false);
        if (clearFolder && !RemoveDirectoryKX(folder, true, true, false))
        {
            KX_LOG_ERROR("CUtils::UnzipFile failed to remove target directory: {0}", folder);
            return false;
        }
        if (!CreateDirectories(folder, false))
        {
            KX_LOG_ERROR("CUtils::UnzipFile failed to create target directory: {0}", folder);
            return false;
        }
        // Every entry is made relative to the open target folder, never through a link.
        ArchiveFiles::ExtractionTarget target(CUtils::WstringToStringUTF8(folder));
        if (target.Error() != 0)
        {
            KX_LOG_ERROR("CUtils::UnzipFile failed to create target directory: {0}", folder);
            return false;
        }

        std::unique_ptr<TZipFileEntryIterator> iterator(
            zip.IterateEntries(L"", TZipFileEntryIterator::Flag_Files));
        TZipFileIteratorEntry entry;
        while (iterator->NextEntry(entry))
        {
            const std::wstring fullName = entry.dir + entry.name;
            if (!IsSafeEntryName(fullName))
            {
                KX_LOG_ERROR("CUtils::UnzipFile refused entry outside the target directory: {0}", fullName);
                allExtracted = false;
                continue;
            }
            const std::string relativePath = CUtils::WstringToStringUTF8(fullName);
            int error = 0;
            const int descriptor = target.CreateFile(relativePath, error);
            if (descriptor < 0)
            {
                std::wstring outputPath = folder;
                if (outputPath.empty() || !IsPathSeparator(outputPath.back()))
                    outputPath += L'/';
                outputPath += fullName;
                KX_LOG_ERROR("CUtils::UnzipFile failed to create target directory: {0}", outputPath);
                allExtracted = false;
                continue;
            }
            ExtractEntry(entry, target, relativePath, descriptor);
        }
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("CUtils::UnzipFile failed: {0}", e.what());
        return false;
    }
    return allExtracted;
}
