// CUtils::UnzipFile: extraction of a whole archive into a folder. Entry names come from
// outside, so each one must stay inside the target folder (no "zip-slip").

#include "CKXLogger.h"
#include "CUtils.h"
#include "FileStreams.h"
#include "Streams.h"
#include "TZipFileEntryIterator.h"
#include "ZipFile.h"
#include "platform/ArchiveFiles.h"
#include "platform/FileSystem.h"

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

// The folder with every link resolved.
bool Resolve(std::wstring& path)
{
    std::string resolved;
    if (!ArchiveFiles::ResolvePath(CUtils::WstringToStringUTF8(path), resolved))
        return false;
    path = CUtils::StringUTF8ToWstring(resolved);
    return true;
}

bool IsInside(const std::wstring& folderReal, const std::wstring& path)
{
    return path == folderReal ||
           (path.size() > folderReal.size() && path.compare(0, folderReal.size(), folderReal) == 0 &&
            (folderReal.back() == L'/' || path[folderReal.size()] == L'/'));
}

// The folder that will hold the file, with links resolved, must lie in the target, and
// the file itself must not be a link planted there.
bool TargetStaysInside(const std::wstring& folderReal, const std::wstring& outputPath)
{
    std::wstring parent = outputPath.substr(0, outputPath.rfind(L'/'));
    if (!Resolve(parent) || !IsInside(folderReal, parent))
        return false;
    FileSystem::Status status;
    const std::string native = CUtils::WstringToStringUTF8(outputPath);
    return FileSystem::GetStatus(native, status, false) != 0 || !status.isSymbolicLink;
}

void ExtractEntry(const TZipFileIteratorEntry& entry, const std::wstring& outputPath)
{
    std::unique_ptr<InputStream> data(entry.GetUncompressedData());
    try
    {
        FileOutputStream output(outputPath, FileOpenMode_CreateOrTruncate);
        Streams::Transfer(*data, output, -1);
        output.Close();
    }
    catch (...)
    {
        // Bytes that failed their check are not left behind as if they were the file.
        CUtils::DeleteFileKX(outputPath);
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
        std::wstring folderReal = folder;
        if (!Resolve(folderReal))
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
            std::wstring outputPath = folder;
            if (outputPath.empty() || !IsPathSeparator(outputPath.back()))
                outputPath += L'/';
            outputPath += entry.dir;
            if (!outputPath.empty() && !IsPathSeparator(outputPath.back()))
                outputPath += L'/';
            outputPath += entry.name;
            if (!IsSafeEntryName(fullName))
            {
                KX_LOG_ERROR("CUtils::UnzipFile refused entry outside the target directory: {0}", fullName);
                allExtracted = false;
                continue;
            }
            if (!CreateDirectories(outputPath, true))
            {
                KX_LOG_ERROR("CUtils::UnzipFile failed to create target directory: {0}", outputPath);
                allExtracted = false;
                continue;
            }
            if (!TargetStaysInside(folderReal, outputPath))
            {
                KX_LOG_ERROR("CUtils::UnzipFile refused entry outside the target directory: {0}", fullName);
                allExtracted = false;
                continue;
            }
            ExtractEntry(entry, outputPath);
        }
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("CUtils::UnzipFile failed: {0}", e.what());
        return false;
    }
    return allExtracted;
}
