/*
 * Goes through the archive's records in index order and treats successive records with the same
 * dir as one group. At each change of dir, EnterDirectory tests the prefix, decides whether direct
 * files count and may report a folder; NextEntry then reports the group's files by that decision.
 * A folder is recognised as already reported only by the hash of the last one, so its records must
 * lie together to be reported once. The Mark_InPrefixFolder bit in m_flags is working state, not a
 * caller's option.
 */
#include "zip/TZipFileEntryIterator.h"

#include "CUtils.h"
#include "text/StringUtils.h"
#include "zip/ZipRecords.h"

using namespace ZipRecords;

namespace
{
// lastDir before the first entry: no directory name ends like this.
const wchar_t* const kNoDirectory = L"'";
} // namespace

// With Flag_Folders the prefix gets a closing slash, so "docs" becomes "docs/": it no longer
// matches "docs2/a.txt", and what follows it starts with a folder name.
TZipFileEntryIterator::TZipFileEntryIterator(const ZipFile& archive, const std::wstring& prefix,
                                             unsigned flags)
    : m_archive(&archive), m_prefix(ZipFile::Utf16Name(prefix)), m_flags(flags), m_lastDir(kNoDirectory)
{
    CUtils::ReplaceAllSubstrings(m_prefix, L"\\", L"/");
    if ((m_flags & Flag_Folders) != 0 && !m_prefix.empty() && m_prefix.back() != L'/')
        m_prefix += L'/';
}

void TZipFileEntryIterator::Reset()
{
    m_position = 0;
    // A value no record has makes the first record enter its directory, even one whose dir is
    // empty.
    m_lastDir = kNoDirectory;
    m_lastFolderHash = -1;
    m_dirPassed = false;
    m_flags &= ~static_cast<unsigned>(Mark_InPrefixFolder);
}

bool TZipFileEntryIterator::PrefixMatches() const
{
    if (m_curName.size() < m_prefix.size())
        return false;
    const std::wstring head = m_curName.substr(0, m_prefix.size());
    if ((m_flags & Flag_IgnoreCase) != 0)
        return StringUtils::CompareI(head, m_prefix) == 0;
    return head == m_prefix;
}

uint32_t TZipFileEntryIterator::FolderHash(const std::wstring& folder) const
{
    // Without regard to case, "Img" and "img" get the same hash and count as one folder.
    return (m_flags & Flag_IgnoreCase) != 0 ? CUtils::JavaHashLowerCase(folder.c_str())
                                            : CUtils::JavaHash(folder.c_str());
}

bool TZipFileEntryIterator::EnterDirectory(const TZipEntryRecord& record, TZipFileIteratorEntry& entry)
{
    m_lastDir = record.dir;
    m_curName = record.dir + record.name;
    m_dirPassed = PrefixMatches();
    if (!m_dirPassed)
    {
        m_flags &= ~static_cast<unsigned>(Mark_InPrefixFolder);
        return false;
    }
    // PrefixMatches has refused names shorter than the prefix, for which substr would throw. For
    // "docs/img/a.png" below "docs/" the rest is "img/a.png" and the folder "img".
    const std::wstring rest = m_curName.substr(m_prefix.size());
    const size_t slash = rest.find(L'/');
    if (rest.empty() || slash == std::wstring::npos)
    {
        // The prefix folder's own entry, or an entry directly inside it: its files count.
        m_flags |= Mark_InPrefixFolder;
        return false;
    }
    const std::wstring folder = rest.substr(0, slash);
    const uint32_t hash = FolderHash(folder);
    if (hash == 0)
        m_flags |= Mark_InPrefixFolder;
    else
        m_flags &= ~static_cast<unsigned>(Mark_InPrefixFolder);
    // The last hash is kept in 64 bits so that its starting value of -1 equals no 32-bit hash.
    if ((m_flags & Flag_Folders) == 0 || hash == 0 || static_cast<int64_t>(hash) == m_lastFolderHash)
        return false;

    const bool isDirectoryEntry = (record.attributes & kAttributeDirectory) != 0;
    // This clears only the base part; name and dir are set below. An index of -1 tells a folder
    // from a file entry.
    static_cast<TZipFileEntry&>(entry) = TZipFileEntry();
    entry.archive = const_cast<ZipFile*>(m_archive);
    entry.index = -1;
    entry.time = ZipFile::DosTimeToTime(record.dosDateTime);
    entry.attributes = isDirectoryEntry ? record.attributes | (record.Mode() != 0 ? kAttributeEncrypted : 0u)
                                        : kAttributeDirectory;
    entry.name = folder;
    entry.dir = record.dir;
    m_lastFolderHash = hash;
    return true;
}

bool TZipFileEntryIterator::NextEntry(TZipFileIteratorEntry& entry)
{
    while (m_position < m_archive->TotalEntries())
    {
        const TZipEntryRecord& record = *m_archive->RecordAt(static_cast<int64_t>(m_position));
        if (record.dir != m_lastDir)
        {
            // The position has not moved, so the same record comes round again and can still be
            // reported as a file after its folder.
            if (EnterDirectory(record, entry))
                return true;
            continue;
        }
        ++m_position;
        // With Flag_Files, files at any depth below the prefix count; without it, only those of a
        // directory marked as the prefix folder.
        const bool wanted = (m_flags & (Flag_Files | Mark_InPrefixFolder)) != 0;
        if (!m_dirPassed || (record.attributes & kAttributeDirectory) != 0 || !wanted)
            continue;
        entry.archive = const_cast<ZipFile*>(m_archive);
        entry.crc = record.crc;
        entry.index = static_cast<int64_t>(m_position) - 1;
        entry.time = ZipFile::DosTimeToTime(record.dosDateTime);
        entry.compressedSize = record.compressedSize;
        entry.uncompressedSize = record.uncompressedSize;
        entry.attributes = record.attributes | (record.Mode() != 0 ? kAttributeEncrypted : 0u);
        entry.name = record.name;
        entry.dir = record.dir;
        m_curName = record.dir + record.name;
        return true;
    }
    return false;
}

// Counts from the current position by consuming the reports, so call Reset before walking again.
int TZipFileEntryIterator::Count()
{
    int count = 0;
    TZipFileIteratorEntry scratch;
    while (NextEntry(scratch))
        ++count;
    return count;
}
