#pragma once
// The library's own ZIP archive: reads the central directory (ZIP64 aware), finds and
// lists entries, decodes their data (stored or deflated, WinZip AES or traditional
// encryption) and adds entries, either streamed or held in memory until the next commit.
// Every change writes a new archive file beside the archive (under a name nobody else has)
// that replaces it in one rename once it is whole; a link's target is what changes, and a
// read-only archive is refused. The entries stay in the order they are stored (new ones after
// them), behind what stands before the first (a self-extracting archive's program).
//
// Without a password cache, encrypted entries use the password of the setting
// "ZipDefaultPassword" (ZipFile::kDefaultPasswordSetting); when it is not set, the
// built-in default "kvzp" (ZipFile::kDefaultPassword).

#include "KXExport.h"
#include "RefPtr.h"
#include "streams/InputStream.h"
#include "streams/OutputStream.h"
#include "zip/MZipAuthentizationCache.h"

#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <string>
#include <vector>

class BufferedOutputStream;
class ZipFile;
class SharedFileInputStream;
class TZipFileEntryIterator;
class ZipExtraBlock;
class ZipFileMemberOutputStream;
struct TZipMemberInfo;
namespace FileSystem
{
struct FileVersion;
}
namespace ZipRecords
{
class LittleEndianCursor;
struct EndRecord;
struct Zip64Locator;
} // namespace ZipRecords

// One entry of the archive in memory.
struct TZipEntryRecord
{
    std::wstring dir;  // directory part with its trailing "/", empty at the root
    std::wstring name; // the rest; empty for a directory entry
    uint32_t crc = 0;
    uint64_t localHeaderOffset = 0;
    int64_t dosDateTime = 0; // DOS date << 16 | DOS time
    uint16_t method = 0;     // as the central header states it (99 for AES)
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint16_t attributes = 0; // DOS attributes
    uint16_t flags = 0;      // bits 0-2 encryption mode, bit 3 data descriptor
    uint16_t aesMethod = 0;  // AES entries: the compression method inside the encryption
    // Its place in the archive as stored: the central directory's order, entries added after
    // (a replacement takes the place of the entry it replaces). A rewrite keeps it.
    uint64_t order = 0;
    // The entry's central header as read (its fixed part, name, extra fields and comment):
    // while the entry stays, it is written back as it was, its other writer's name, flags,
    // fields and comment kept; only its place (and a time updated on reading) are set anew.
    // Empty for entries this object made.
    std::string central;

    int Mode() const { return flags & 7; }
    std::wstring FullName() const { return dir + name; }
};

// An entry added but not yet written: its compressed bytes wait for the next commit.
struct TZipPendingEntry : TZipEntryRecord
{
    std::string data;
};

// An entry as callers see it. It refers to its archive, which must outlive it.
struct KX_EXPORT TZipFileEntry
{
    TZipFileEntry();

    // A new decoding stream of the entry's data; the caller deletes it.
    InputStream* GetUncompressedData() const;

    ZipFile* archive;
    uint32_t crc;
    int64_t index;
    int64_t time; // seconds since 1970
    uint64_t compressedSize;
    uint64_t uncompressedSize;
    uint32_t attributes;
};

class KX_EXPORT ZipFile : public MZipDataSecurityProvider
{
public:
    static constexpr const char* kDefaultPasswordSetting = "ZipDefaultPassword";
    static constexpr const wchar_t* kDefaultPassword = L"kvzp";
    // The path of an archive read from a caller's stream.
    static constexpr const wchar_t* kStreamPath = L"::stream";
    // The write buffer of streamed entries.
    static constexpr unsigned kStreamBufferSize = 65536;

    // Read-only archive over the caller's stream, which must outlive it.
    ZipFile(SeekableInputStream& stream, MZipAuthentizationCache* cache);
    // With createIfMissing, a missing (or empty) file becomes a new archive; a file that is
    // there and does not read as an archive is refused with the reader's error and stays as
    // it is (unless deleteOnOpenError removes it first, which then makes a new one).
    ZipFile(const std::wstring& path, MZipAuthentizationCache* cache, bool createIfMissing,
            bool deleteOnOpenError, bool updateTimesOnRead);
    // Commits what waits, as Close does; but not while an exception unwinds past the archive:
    // a change broken off by it (a caller's source that threw, an entry never finished) is
    // dropped, logged, and the archive file stays as it was.
    ~ZipFile() override;
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;

    // Closes the input and commits; 0, or 14 when the commit failed.
    int Close();

    // 0 and the entry filled, or -1 when there is no such entry.
    int FindEntry(const std::wstring& name, TZipFileEntry& entry, bool convertBackslashes) const;
    // A new iterator (the caller deletes it); see TZipFileEntryIterator for the flags.
    TZipFileEntryIterator* IterateEntries(const std::wstring& prefix, unsigned flags) const;
    int GetEntriesCount() const;
    int GetArchiveComment(std::wstring& comment) const;
    const std::string& GetArchiveComment() const;

    // A streamed entry: the caller writes the plain bytes into the returned stream. The
    // entry is completed by ZipFileMemberOutputStream::Finish (which reports failures)
    // or, failing that, when the last reference goes.
    RefPtr<OutputStream> AddFile(const std::wstring& name, const int64_t* time, const unsigned* attributes);
    // An entry held in memory until the next commit.
    void AddFile(const std::wstring& name, InputStream& data, bool checkWritable);
    void AddFile(const std::wstring& name, std::istream& data, bool checkWritable);
    void AddFile(const std::wstring& name, const std::string& data, bool checkWritable);

    // MZipDataSecurityProvider
    int GetPassword(int index, std::wstring& password) override;
    void PasswordAccepted(int index, const std::wstring& password) override;
    void FillSalt(std::string& salt) override;

    // A decoding stream of an entry's data (owned by the caller).
    InputStream* OpenMemberData(int index, uint64_t& uncompressedSize, bool standalone);

    const std::wstring& GetPath() const { return m_path; }
    // Local time of a DOS date and time (date << 16 | time) in seconds since 1970.
    static int64_t DosTimeToTime(int64_t dosDateTime);
    // DOS date << 16 | time of a time in seconds since 1970, in local time.
    static int64_t TimeToDosTime(int64_t time);
    static bool EntryLess(const TZipEntryRecord& a, const TZipEntryRecord& b);
    static void SplitName(const std::wstring& fullName, std::wstring& dir, std::wstring& name);

private:
    friend class TZipFileEntryIterator;
    friend struct TZipFileEntry;
    friend class ZipFileMemberOutputStream;

    void Init();
    void EnsureOpen();
    void ReadCentralDirectory();
    // The directory's bytes at its offset, checked against the archive's length first.
    void ReadDirectoryBytes(int64_t archiveLength, std::string& directory);
    // The entry count, with the directory read through the ZIP64 end record.
    // joined: the bytes joined before the archive without its places adjusted (JoinedBytes).
    uint64_t ReadZip64Directory(const ZipRecords::Zip64Locator& locator, const ZipRecords::EndRecord& end,
                                int64_t archiveLength, uint64_t joined, std::string& directory);
    // How many bytes were joined before the archive without its places being adjusted (a
    // program and an archive joined by "cat", which unzip and 7z read too): 0 while the
    // record (size bytes, opening with signature) stands where it is stated to; else, when it
    // stands right before the record that follows it, how far it moved.
    uint64_t JoinedBytes(uint64_t stated, uint64_t size, uint64_t followingAt, uint32_t signature,
                         int64_t archiveLength);
    bool SignatureAt(uint64_t offset, uint32_t signature, int64_t archiveLength);
    static void SkipArchiveExtraData(std::string& directory);
    void ReadDirectoryEntries(const std::string& directory, uint64_t count);
    void ReadDirectoryEntry(ZipRecords::LittleEndianCursor& cursor, TZipEntryRecord& record);
    void ReadDigitalSignature();
    // How many bytes stand before the first entry (kept by a rewrite).
    void FindPreamble();
    // The committed entry an index names for reading (after the checks of OpenMemberData).
    TZipEntryRecord& MemberRecord(int index, bool standalone);
    // count bytes of the archive at offset (fewer at its end), through the read-ahead window.
    size_t ReadAhead(SeekableInputStream& source, int64_t offset, unsigned char* buffer, size_t count);
    void SortAndThin();

    const std::wstring& NormalizeName(const std::wstring& name, bool convertBackslashes) const;
    // The name with each character past U+FFFF as its UTF-16 pair, the form names are read
    // back in, whether the caller's wide text held the pair or the whole character in one
    // element (as 32-bit wide text does): so both find the same entry.
    static std::wstring Utf16Name(std::wstring name);
    int LocateEntry(const std::wstring& normalizedName) const;
    const TZipEntryRecord* RecordAt(int64_t position) const;
    size_t TotalEntries() const { return m_entries.size() + m_pending.size(); }
    std::wstring EntryNameOfIndex(int index) const;
    void FillEntry(const TZipEntryRecord& record, int64_t index, TZipFileEntry& entry) const;

    // Writing.
    // removed receives a committed entry removed, order the place of any entry removed.
    int RemoveEntry(const std::wstring& name, TZipEntryRecord* removed, uint64_t* order = nullptr);
    int CheckWritable();
    // Before a change: an archive another writer changed since this object read it is read
    // again when nothing of this object's own waits, else the change is refused.
    void RefreshForChange();
    bool ArchiveUnchanged() const;
    // Drops this object's waiting changes, which were made on an archive another writer has
    // replaced since, and refuses them.
    [[noreturn]] void RefuseStale();
    // The archive as this object last read or wrote it (read again at the next use).
    void KeepVersion(const FileSystem::FileVersion& version);
    void Commit();
    void CommitChanges();
    // Removes the empty file EnsureOpen made for a new archive, while it is still that file:
    // an archive that was never saved leaves nothing behind.
    void DropMadeEmptyFile();
    // What stands before the first entry and every entry, in the order they are stored: the
    // committed ones copied from old (the archive read; none without either), the pending
    // ones written. written receives them at their places in out.
    // Only the entries whose places lie in [from, to) when these are given (what stands
    // before the first entry goes with the part from 0).
    void WriteEntries(SeekableInputStream* old, BufferedOutputStream& out, std::vector<TZipEntryRecord>& written,
                      uint64_t from = 0, uint64_t to = UINT64_MAX);
    // The new archive: what WriteEntries writes, then the central directory.
    void WriteArchive(OutputStream& file, SeekableInputStream* old, std::vector<TZipEntryRecord>& written,
                      uint64_t& directoryOffset, uint64_t& directorySize);
    // Writes an entry added in memory after the ones before it in out.
    void WritePendingEntry(BufferedOutputStream& out, const TZipPendingEntry& pending,
                           std::vector<TZipEntryRecord>& written) const;
    // Copies a committed entry byte for byte (local header, name, extra fields, data, data
    // descriptor) from the old archive to out, with its new offset in the record; throws when
    // it cannot (its local header is missing), so that the commit fails rather than lose it.
    void CopyEntry(SeekableInputStream& old, BufferedOutputStream& out, TZipEntryRecord& record);
    void WriteCentralDirectory(OutputStream& target, uint64_t position,
                               const std::vector<TZipEntryRecord>& records, uint64_t& directoryOffset,
                               uint64_t& directorySize);
    void WriteCentralHeader(OutputStream& target, const TZipEntryRecord& record);
    // The central header of an entry kept from the archive read, as it was stored.
    static void WriteKeptCentralHeader(OutputStream& target, const TZipEntryRecord& record);
    int GetEncryptionMode(const std::wstring& name);
    // The stream of a new streamed entry, its name normalised and checked; replaced is the
    // committed entry of that name, already taken off the list (or null).
    RefPtr<OutputStream> StartStreamedEntry(const std::wstring& normalized, const int64_t* time,
                                            const unsigned* attributes, const TZipEntryRecord* replaced);
    void MemberFinished(ZipFileMemberOutputStream& member);
    void MemberFailed(ZipFileMemberOutputStream& member);
    void AddUnicodePathExtra(const std::wstring& fullName, std::string& nameBytes,
                             ZipExtraBlock& extra) const;
    static std::string EncodeName(const std::wstring& fullName);
    // A name the archive can store so that the reader finds it (UTF-16 text, not empty, not
    // absolute, a stored form that fits its header with the fields the writer adds): refused
    // otherwise.
    static void CheckName(const std::wstring& name);
    // The name without a leading "<archive path><separator>".
    std::wstring WithoutArchivePath(const std::wstring& name) const;
    void InsertEntry(const TZipEntryRecord& record);
    void InsertPending(TZipPendingEntry&& record);
    std::string PathUtf8() const;

    std::wstring m_path;
    MZipAuthentizationCache* m_cache = nullptr;
    bool m_createIfMissing = false;
    bool m_deleteOnOpenError = false;
    bool m_updateTimesOnRead = false;
    bool m_modified = false;
    uint16_t m_centralDirectoryAlgId = 0;
    int m_newEntryMode = 6;
    std::string m_comment;
    mutable std::wstring m_scratchName;
    bool m_opened = false;
    uint64_t m_centralDirectoryOffset = 0;
    uint64_t m_centralDirectorySize = 0;
    uint16_t m_versionMadeBy = 0;
    uint16_t m_versionNeeded = 20;
    std::vector<TZipEntryRecord> m_entries;
    // The order the next entry added takes (after every entry of the archive).
    uint64_t m_nextOrder = 0;
    // The bytes before the first entry (a self-extracting archive's program), which a rewrite
    // keeps where they are, the entries' places counted from the file's start as before.
    uint64_t m_preambleLength = 0;
    // The archive file as this object last read or wrote it (none over a caller's stream):
    // a commit takes its place only while it is still that file.
    std::unique_ptr<FileSystem::FileVersion> m_version;
    // The empty file made for a new archive, until a save puts the archive in its place.
    std::unique_ptr<FileSystem::FileVersion> m_madeEmpty;
    // The last save failed, and its caller was told: the end of the archive saves nothing more.
    bool m_saveRefused = false;
    // The archive file, opened once; entry streams read it through readers of their own.
    std::unique_ptr<SharedFileInputStream> m_ownInput;
    SeekableInputStream* m_input = nullptr;
    std::vector<TZipPendingEntry> m_pending;
    ZipFileMemberOutputStream* m_openMember = nullptr;
    int m_timeZoneOffset = 0;
    // Exceptions in flight when the archive was made: more at its end mean it ends unwound.
    int m_uncaughtAtStart = std::uncaught_exceptions();
    // Archive bytes read ahead for the local headers of the next entries.
    static constexpr size_t kReadAheadLength = 65536;
    std::string m_readAhead;
    int64_t m_readAheadOffset = 0;
};
