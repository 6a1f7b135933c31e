#pragma once
// Walks the entries of a ZipFile below a name prefix, reporting file entries and the
// first-level folders below the prefix one at a time. It works on the archive's lists in
// memory and must not outlive the archive; changing the archive makes it stale.

#include "KXExport.h"
#include "zip/ZipFile.h"

#include <cstdint>
#include <string>

struct KX_EXPORT TZipFileIteratorEntry : TZipFileEntry
{
    TZipFileIteratorEntry() = default;

    std::wstring name;
    std::wstring dir;
};

class KX_EXPORT TZipFileEntryIterator
{
public:
    enum TFlags : unsigned
    {
        Flag_Files = 1,      // report file entries
        Flag_Folders = 2,    // report first-level folders below the prefix
        Flag_IgnoreCase = 4, // compare the prefix and folder names without regard to case
        Mark_InPrefixFolder = 8,
    };

    TZipFileEntryIterator(const ZipFile& archive, const std::wstring& prefix, unsigned flags);

    // Fills the next report; false at the end.
    bool NextEntry(TZipFileIteratorEntry& entry);
    // How many more reports NextEntry would give; leaves the iterator at the end.
    int Count();
    void Reset();

private:
    // The first entry of a directory: decides about the directory, may report a folder.
    bool EnterDirectory(const TZipEntryRecord& record, TZipFileIteratorEntry& entry);
    bool PrefixMatches() const;
    uint32_t FolderHash(const std::wstring& folder) const;

    const ZipFile* m_archive;
    std::wstring m_prefix;
    std::wstring m_curName;
    uint64_t m_position = 0;
    unsigned m_flags;
    std::wstring m_lastDir;
    int64_t m_lastFolderHash = -1;
    bool m_dirPassed = false;
};
