// Opening, reading and looking up: the central directory, names, times and entry data.

#include "zip/ZipFile.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Exceptions.h"
#include "crypto/Crc32.h"
#include "crypto/KXCrypt.h"
#include "platform/CodePages.h"
#include "platform/FileSystem.h"
#include "streams/FileStreams.h"
#include "streams/PartialInputStream.h"
#include "streams/StringStreams.h"
#include "zip/TZipFileEntryIterator.h"
#include "zip/ZipExtraBlock.h"
#include "zip/ZipFileMemberData.h"
#include "zip/ZipFileMemberOutputStream.h"
#include "zip/ZipRecords.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

using namespace ZipRecords;

namespace
{
// The code page of names stored without the UTF-8 flag (the ZIP format's default).
constexpr const char* kDefaultNameEncoding = "CP437";

[[noreturn]] void ThrowBadArchive(const char* message = "")
{
    throw KXException(kErrorBadArchive, message);
}

// Whether a writer on this host system (the central header's "version made by") stores names
// in the OEM code page, 437 in the format's terms: MS-DOS (FAT), OS/2 (HPFS) and Windows NT
// (NTFS), as unzip takes them.
bool HostNamesInCodePage437(uint8_t hostSystem)
{
    constexpr uint8_t kHostMsDos = 0;
    constexpr uint8_t kHostOs2 = 6;
    constexpr uint8_t kHostNtfs = 11;
    return hostSystem == kHostMsDos || hostSystem == kHostOs2 || hostSystem == kHostNtfs;
}

// A stored name as its writer meant it: UTF-8 under the UTF-8 flag; else the format's own
// code page 437 where the writer's system keeps names in it, and elsewhere (Unix, whose names
// are UTF-8 now) the bytes' UTF-8 where they are UTF-8 and code page 437 where not, as python,
// unzip and 7z read them. So every name is listed, whatever its bytes.
std::wstring DecodeName(const std::string& bytes, bool utf8Flag, uint8_t hostSystem)
{
    // Most names are ASCII, the same in all of them.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::wstring(bytes.begin(), bytes.end());
    std::wstring name;
    if ((utf8Flag || !HostNamesInCodePage437(hostSystem)) && CUtils::TryStringUTF8ToWstring(bytes, name))
        return name;
    std::string converted;
    if (CodePages::EncodingToUtf8(kDefaultNameEncoding, bytes, converted) &&
        CUtils::TryStringUTF8ToWstring(converted, name))
        return name;
    // Every byte has a character in that code page; without the system's converter, the
    // bytes stay as characters.
    name.clear();
    for (unsigned char c : bytes)
        name += static_cast<wchar_t>(c);
    return name;
}

bool NameKeyLess(const TZipEntryRecord& record, const std::wstring& dir, const std::wstring& name)
{
    const int byDir = record.dir.compare(dir);
    return byDir < 0 || (byDir == 0 && record.name.compare(name) < 0);
}

template <typename Record>
int64_t FindByName(const std::vector<Record>& records, const std::wstring& dir, const std::wstring& name)
{
    auto found = std::lower_bound(records.begin(), records.end(), 0,
                                  [&](const Record& record, int) { return NameKeyLess(record, dir, name); });
    if (found == records.end() || found->dir != dir || found->name != name)
        return -1;
    return found - records.begin();
}

// The ZIP64 values of a central header: each one it marks is taken from the field.
void ApplyZip64(const CentralHeader& header, const ZipExtraBlock& extra, int64_t field, TZipEntryRecord& record)
{
    const uint32_t size = extra.FieldSize(field);
    uint64_t* values[kZip64Values] = {&record.uncompressedSize, &record.compressedSize, &record.localHeaderOffset};
    for (int which = 0; which < kZip64Values; ++which)
    {
        const int64_t at = Zip64ValuePosition(header, size, which);
        if (at >= 0)
            *values[which] = CUtils::GetLittleEndian64(extra.FieldData(field) + at);
    }
}
} // namespace

// ---- TZipFileEntry ---------------------------------------------------------------------

TZipFileEntry::TZipFileEntry()
    : archive(nullptr), crc(0), index(0), time(0), compressedSize(0), uncompressedSize(0), attributes(0)
{
}

InputStream* TZipFileEntry::GetUncompressedData() const
{
    if (archive == nullptr)
        throw KXException("Not initialized");
    archive->EnsureOpen();
    if (index < 0 || index > INT_MAX)
        throw KXException(kErrorBadIndex, "");
    uint64_t size = 0;
    return archive->OpenMemberData(static_cast<int>(index), size, true);
}

// ---- Construction and opening ------------------------------------------------------------

ZipFile::ZipFile(SeekableInputStream& stream, MZipAuthentizationCache* cache)
    : m_path(kStreamPath), m_cache(cache), m_input(&stream)
{
    EnsureOpen();
    Init();
}

ZipFile::ZipFile(const std::wstring& path, MZipAuthentizationCache* cache, bool createIfMissing,
                 bool deleteOnOpenError, bool updateTimesOnRead)
    : m_path(path), m_cache(cache), m_createIfMissing(createIfMissing),
      m_deleteOnOpenError(deleteOnOpenError), m_updateTimesOnRead(updateTimesOnRead),
      m_newEntryMode(ZipMode_Undecided)
{
    EnsureOpen();
    Init();
}

ZipFile::~ZipFile()
{
    // An exception that unwinds past the archive broke off what its caller was changing:
    // half of it is never saved as the whole.
    const bool unwinding = std::uncaught_exceptions() > m_uncaughtAtStart;
    if (ZipFileMemberOutputStream* member = m_openMember)
    {
        // The caller still holds the stream: complete the entry now (or drop it), then cut
        // the stream loose from this archive.
        if (unwinding)
        {
            member->Drop("an exception broke off its writer");
        }
        else
        {
            try
            {
                member->Finish();
            }
            catch (const std::exception& e)
            {
                KX_LOG_ERROR("ZipFile: streamed entry could not be completed: {0}", e.what());
            }
        }
        member->m_archive = nullptr;
        m_openMember = nullptr;
    }
    if (unwinding && (!m_pending.empty() || m_modified))
    {
        KX_LOG_ERROR("ZipFile: the changes to \"{0}\" are not saved: an exception broke them off", m_path);
        m_pending.clear();
        m_modified = false;
    }
    // A failed save answered to its caller is final: what it refused never appears later,
    // after the caller has acted on the failure (a retry made here could find the way free).
    if (m_saveRefused && (!m_pending.empty() || m_modified))
    {
        KX_LOG_ERROR("ZipFile: the changes to \"{0}\" are not saved: saving them failed", m_path);
        m_pending.clear();
        m_modified = false;
    }
    Close();
    DropMadeEmptyFile();
}

void ZipFile::Init()
{
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    m_timeZoneOffset = static_cast<int>(local.tm_gmtoff);
}

std::string ZipFile::PathUtf8() const
{
    return CUtils::ToNativePath(m_path);
}

void ZipFile::EnsureOpen()
{
    if (m_opened)
        return;
    if (m_openMember != nullptr)
        throw KXException("Add file stream already exists");
    Commit();
    int code = 0;
    std::string message;
    bool fileOpened = false;
    bool fileEmpty = false;
    try
    {
        if (m_path != kStreamPath)
        {
            m_ownInput.reset(new SharedFileInputStream());
            m_ownInput->Open(m_path, false);
            m_input = m_ownInput.get();
            fileOpened = true;
            fileEmpty = m_ownInput->OpenedVersion().size == 0;
        }
        ReadCentralDirectory();
        m_opened = true;
        if (m_ownInput)
            KeepVersion(m_ownInput->OpenedVersion());
    }
    catch (const KXException& e)
    {
        code = e.GetErrorCode();
        message = e.what();
    }
    catch (const std::exception& e)
    {
        code = kErrorOpen;
        message = e.what();
    }
    if (m_opened)
        return;

    if (m_ownInput)
        m_ownInput->Close();
    const bool deleted = m_deleteOnOpenError && code != 0;
    if (deleted && !CUtils::DeleteFileKX(m_path))
        throw KXException(kErrorDeleteOnOpen, "Failed to delete zip file on open error");
    // A new archive is made only where there is no file (or an empty one): a file that is
    // there and does not read as an archive (one cut short, another kind of file) is the
    // user's, and stays as it is.
    const bool nothingToKeep = deleted || (fileOpened ? fileEmpty : code == ENOENT);
    if (m_createIfMissing && nothingToKeep)
    {
        // Only folders: a bare file name must not become a folder of that name.
        if (m_path.find_first_of(L"/\\") != std::wstring::npos)
            CUtils::CreateDirectories(m_path, true);
        try
        {
            m_ownInput.reset(new SharedFileInputStream());
            m_ownInput->Open(m_path, true);
            m_input = m_ownInput.get();
            m_modified = true;
            m_opened = true;
            KeepVersion(m_ownInput->OpenedVersion());
            // Made here (a user's own empty file stays the user's): gone again unless saved.
            if (deleted || !fileOpened)
                m_madeEmpty.reset(new FileSystem::FileVersion(m_ownInput->OpenedVersion()));
        }
        catch (const std::exception&)
        {
            // Reported below as "not open".
        }
    }
    else if (code != 0)
    {
        throw KXException(code, message.c_str());
    }
    if (!m_opened)
        throw KXException(kErrorNotOpen, "");
}

int ZipFile::Close()
{
    // The file may change before it is opened again.
    m_readAhead.clear();
    if (m_opened)
    {
        if (m_input != nullptr)
            m_input->Close();
        m_opened = false;
    }
    // A streamed entry writes the directory itself when it completes.
    if (m_openMember != nullptr)
        return 0;
    try
    {
        Commit();
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("ZipFile: commit of \"{0}\" failed: {1}", m_path, e.what());
        return kErrorCommitFailed;
    }
    return 0;
}

// ---- The central directory ---------------------------------------------------------------

void ZipFile::ReadCentralDirectory()
{
    m_readAhead.clear();
    m_entries.clear();
    m_centralDirectoryOffset = 0;
    m_centralDirectorySize = 0;
    m_preambleLength = 0;
    m_nextOrder = 0;

    m_input->Seek(0);
    const int64_t length = m_input->Available();
    const int64_t tailStart = std::max<int64_t>(0, length - kEndRecordSearchLength);
    m_input->Seek(tailStart);
    std::vector<unsigned char> tail(static_cast<size_t>(std::min<int64_t>(length, kEndRecordSearchLength)));
    tail.resize(ReadUpTo(*m_input, tail.data(), tail.size()));

    // The end record: the last signature in the tail.
    if (tail.size() < kEndRecordSize)
        ThrowBadArchive();
    int64_t endAt = static_cast<int64_t>(tail.size() - kEndRecordSize);
    while (endAt >= 0 && CUtils::GetLittleEndian32(&tail[static_cast<size_t>(endAt)]) != kEndRecordSignature)
        --endAt;
    if (endAt < 0)
        ThrowBadArchive();
    const size_t endPosition = static_cast<size_t>(endAt);
    const EndRecord end = DecodeRecord<EndRecord>(&tail[endPosition]);
    Zip64Locator locator;
    locator.signature = 0;
    if (endPosition >= kZip64LocatorSize)
        locator = DecodeRecord<Zip64Locator>(&tail[endPosition - kZip64LocatorSize]);
    const size_t commentStart = endPosition + kEndRecordSize;
    const size_t commentLength = std::min<size_t>(end.commentLength, tail.size() - commentStart);
    m_comment.assign(reinterpret_cast<const char*>(&tail[commentStart]), commentLength);

    uint64_t count = 0;
    std::string directory;
    const uint64_t endOffset = static_cast<uint64_t>(tailStart) + endPosition;
    uint64_t joined = 0;
    if (locator.signature == kZip64LocatorSignature)
    {
        joined = JoinedBytes(locator.recordOffset, Zip64EndRecord::kSize, endOffset - kZip64LocatorSize,
                             kZip64EndRecordSignature, length);
        count = ReadZip64Directory(locator, end, length, joined, directory);
    }
    else
    {
        count = end.totalEntries;
        m_centralDirectorySize = end.directorySize;
        joined = JoinedBytes(end.directoryOffset, end.directorySize, endOffset, kCentralHeaderSignature, length);
        m_centralDirectoryOffset = end.directoryOffset + joined;
        ReadDirectoryBytes(length, directory);
    }
    ReadDirectoryEntries(directory, count);
    // Each entry stands as far on as the directory does.
    for (TZipEntryRecord& record : m_entries)
    {
        if (record.localHeaderOffset > UINT64_MAX - joined)
            ThrowBadArchive();
        record.localHeaderOffset += joined;
    }
    ReadDigitalSignature();
    FindPreamble();
    SortAndThin();
}

void ZipFile::FindPreamble()
{
    // The bytes before the first entry, or before the directory of an archive without
    // entries. Entries no longer listed there (a writer's replaced first entry) are no
    // preamble: an archive that starts with a local header has none.
    uint64_t first = m_centralDirectoryOffset;
    for (const TZipEntryRecord& record : m_entries)
        first = std::min(first, record.localHeaderOffset);
    unsigned char start[4];
    if (first >= sizeof start && m_input->Seek(0) == 0 && ReadFully(*m_input, start, sizeof start) &&
        CUtils::GetLittleEndian32(start) == kLocalHeaderSignature)
        first = 0;
    m_preambleLength = first;
}

void ZipFile::ReadDirectoryBytes(int64_t available, std::string& directory)
{
    // Offset and size come from the file: they must lie inside it before they size the
    // buffer.
    const uint64_t length = static_cast<uint64_t>(std::max<int64_t>(available, 0));
    if (m_centralDirectoryOffset > length || m_centralDirectorySize > length - m_centralDirectoryOffset ||
        m_input->Seek(static_cast<int64_t>(m_centralDirectoryOffset)) !=
            static_cast<int64_t>(m_centralDirectoryOffset))
        ThrowBadArchive();
    directory.resize(static_cast<size_t>(m_centralDirectorySize));
    if (!ReadFully(*m_input, &directory[0], directory.size()))
        ThrowBadArchive();
}

bool ZipFile::SignatureAt(uint64_t offset, uint32_t signature, int64_t length)
{
    unsigned char bytes[4];
    return length >= 4 && offset <= static_cast<uint64_t>(length) - 4 &&
           m_input->Seek(static_cast<int64_t>(offset)) == static_cast<int64_t>(offset) &&
           ReadFully(*m_input, bytes, sizeof bytes) && CUtils::GetLittleEndian32(bytes) == signature;
}

uint64_t ZipFile::JoinedBytes(uint64_t stated, uint64_t size, uint64_t followingAt, uint32_t signature,
                              int64_t length)
{
    if (followingAt < size || followingAt - size <= stated)
        return 0;
    const uint64_t found = followingAt - size;
    // An empty directory has nothing to find; any other must be found there and not where stated.
    if (size > 0 && (SignatureAt(stated, signature, length) || !SignatureAt(found, signature, length)))
        return 0;
    return found - stated;
}

uint64_t ZipFile::ReadZip64Directory(const Zip64Locator& locator, const EndRecord& end, int64_t length,
                                     uint64_t joined, std::string& directory)
{
    const uint64_t recordOffset = locator.recordOffset + joined;
    if (recordOffset > static_cast<uint64_t>(length) ||
        m_input->Seek(static_cast<int64_t>(recordOffset)) != static_cast<int64_t>(recordOffset))
        ThrowBadArchive();
    unsigned char bytes[kZip64EndRecordReadSize] = {};
    const size_t got = ReadUpTo(*m_input, bytes, sizeof bytes);
    const Zip64EndRecord record = DecodeRecord<Zip64EndRecord>(bytes);
    if (got < Zip64EndRecord::kSize || record.signature != kZip64EndRecordSignature)
        ThrowBadArchive();
    if (record.directoryOffset > UINT64_MAX - joined)
        ThrowBadArchive();
    m_centralDirectorySize = record.directorySize;
    m_centralDirectoryOffset = record.directoryOffset + joined;

    const bool encryptedDirectory =
        record.versionNeeded >= 62 && end.totalEntries == kMax16 && end.entriesOnDisk == 0;
    if (!encryptedDirectory)
    {
        ReadDirectoryBytes(length, directory);
        return record.totalEntries;
    }

    if (m_centralDirectoryOffset > static_cast<uint64_t>(length) ||
        m_input->Seek(static_cast<int64_t>(m_centralDirectoryOffset)) !=
            static_cast<int64_t>(m_centralDirectoryOffset))
        ThrowBadArchive();
    const Zip64DirectoryEncryption encryption =
        DecodeRecord<Zip64DirectoryEncryption>(bytes + Zip64EndRecord::kSize);
    int64_t headerLength = 0;
    if ((encryption.flags & 3) != 0)
    {
        const DecryptionHeader header = ReadDecryptionHeader(*m_input);
        m_centralDirectoryAlgId = header.algorithmId;
        m_newEntryMode = ZipMode_Strong;
        headerLength = static_cast<int64_t>(header.bytes.size());
    }
    const uint64_t stored = encryption.compressedSize;
    const uint64_t start = m_centralDirectoryOffset + static_cast<uint64_t>(headerLength);
    if (stored < static_cast<uint64_t>(headerLength) || start > static_cast<uint64_t>(length) ||
        stored - static_cast<uint64_t>(headerLength) > static_cast<uint64_t>(length) - start)
        ThrowBadArchive();
    const int64_t directoryLength = static_cast<int64_t>(stored) - headerLength;
    std::unique_ptr<InputStream> data(new PartialInputStream(*m_input, directoryLength, 0));
    if (m_centralDirectoryAlgId != 0)
    {
        const uint32_t expectedCrc = encryption.crc;
        TZipMemberInfo info;
        info.provider = this;
        info.index = kCentralDirectoryIndex;
        info.compressedSize = directoryLength;
        info.uncompressedSize = static_cast<int64_t>(std::min<uint64_t>(encryption.uncompressedSize, INT64_MAX));
        info.method = encryption.method;
        auto decoder = std::make_unique<ZipFileMemberDataInputStream>(
            info, data.release(), ZipMode_Strong, encryption.hashId == 1 ? &expectedCrc : nullptr);
        decoder->Initialize(nullptr);
        data = std::move(decoder);
    }
    // Bounded by the stored bytes, which the archive holds.
    directory.resize(static_cast<size_t>(directoryLength));
    directory.resize(ReadUpTo(*data, reinterpret_cast<unsigned char*>(&directory[0]), directory.size()));
    SkipArchiveExtraData(directory);
    return record.totalEntries;
}

void ZipFile::SkipArchiveExtraData(std::string& directory)
{
    LittleEndianCursor cursor =
        LittleEndianCursor::Reading(reinterpret_cast<const unsigned char*>(directory.data()), directory.size());
    uint32_t signature = 0;
    uint32_t length = 0;
    cursor(signature);
    if (signature != kArchiveExtraDataSignature)
        return;
    cursor(length);
    // Its fields are of no use here; longer records than an extra block holds are
    // skipped the same way.
    cursor.Skip(length);
    if (cursor.Overrun())
        ThrowBadArchive();
    directory.erase(0, cursor.Position());
}

void ZipFile::ReadDirectoryEntries(const std::string& directory, uint64_t count)
{
    LittleEndianCursor cursor =
        LittleEndianCursor::Reading(reinterpret_cast<const unsigned char*>(directory.data()), directory.size());
    // The count comes from the file: the directory must be able to hold that many headers
    // before anything is reserved for them.
    if (count > cursor.Left() / kCentralHeaderSize)
        ThrowBadArchive();
    m_entries.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i)
    {
        TZipEntryRecord record;
        ReadDirectoryEntry(cursor, record);
        record.order = i;
        m_entries.push_back(std::move(record));
    }
    m_nextOrder = count;
}

void ZipFile::ReadDirectoryEntry(LittleEndianCursor& cursor, TZipEntryRecord& record)
{
    CentralHeader header;
    header.Fields(cursor);
    if (cursor.Overrun() || header.signature != kCentralHeaderSignature)
        ThrowBadArchive();
    const size_t variableLength = size_t{header.nameLength} + header.extraLength + header.commentLength;
    if (variableLength > cursor.Left())
        ThrowBadArchive();
    // The whole header as stored: written back as it is while the entry stays.
    record.central.assign(reinterpret_cast<const char*>(cursor.Here()) - kCentralHeaderSize,
                          kCentralHeaderSize + variableLength);
    const std::string nameBytes(reinterpret_cast<const char*>(cursor.Here()), header.nameLength);
    cursor.Skip(header.nameLength);
    ZipExtraBlock extra;
    extra.Assign(cursor.Here(), header.extraLength);
    cursor.Skip(size_t{header.extraLength} + header.commentLength);

    record.method = header.method;
    record.dosDateTime = static_cast<int64_t>(header.dosDate) << 16 | header.dosTime;
    record.crc = header.crc;
    record.compressedSize = header.compressedSize;
    record.uncompressedSize = header.uncompressedSize;
    record.localHeaderOffset = header.localHeaderOffset;
    record.attributes = header.hostSystem == 0 ? static_cast<uint16_t>(header.externalAttributes & 0x1FF) : 0;
    if (!nameBytes.empty() && nameBytes.back() == '/')
        record.attributes |= kAttributeDirectory;

    std::wstring fullName;
    bool haveUnicodeName = false;
    int mode = header.flags & kFlagEncrypted;
    bool haveAes = false;
    for (int64_t field = extra.Next(-1); field >= 0; field = extra.Next(field))
    {
        const uint16_t id = extra.FieldId(field);
        const uint32_t size = extra.FieldSize(field);
        const unsigned char* data = extra.FieldData(field);
        if (id == kUnicodePathExtraId)
        {
            LittleEndianCursor path = LittleEndianCursor::Reading(data, size);
            uint8_t version = 0;
            uint32_t crc = 0;
            path(version);
            path(crc);
            // The first one over these bytes that holds UTF-8.
            if (!haveUnicodeName && !path.Overrun() && version == 1 && crc == KXCrypt::Crc32(nameBytes))
                haveUnicodeName = CUtils::TryStringUTF8ToWstring(
                    std::string(reinterpret_cast<const char*>(path.Here()), path.Left()), fullName);
        }
        else if (id == kZip64ExtraId)
        {
            ApplyZip64(header, extra, field, record);
        }
        else if (id == kAesExtraId && !haveAes && size >= kAesExtraSize && record.method == kMethodAes)
        {
            const AesExtra aes = DecodeRecord<AesExtra>(data, size);
            mode = aes.strength >= 1 && aes.strength <= 3 ? ZipMode_Aes128 + aes.strength - 1 : ZipMode_None;
            record.aesMethod = aes.method;
            haveAes = true;
        }
    }
    if (record.method == kMethodAes && !haveAes)
        ThrowBadArchive("AES chunk not found");
    if (record.method != kMethodAes && (header.flags & kFlagStrongEncryption) != 0)
        mode = ZipMode_Strong;
    record.flags = static_cast<uint16_t>((header.flags & kFlagDataDescriptor) | mode);

    if (!haveUnicodeName)
        fullName = DecodeName(nameBytes, (header.flags & kFlagUtf8Names) != 0, header.hostSystem);
    if ((record.attributes & kAttributeDirectory) != 0 && (fullName.empty() || fullName.back() != L'/'))
        fullName += L'/';
    SplitName(fullName, record.dir, record.name);
}

void ZipFile::ReadDigitalSignature()
{
    const uint64_t position = m_centralDirectoryOffset + m_centralDirectorySize;
    if (position > static_cast<uint64_t>(INT64_MAX) ||
        m_input->Seek(static_cast<int64_t>(position)) != static_cast<int64_t>(position))
        return;
    unsigned char head[8];
    if (!ReadFully(*m_input, head, sizeof head))
        return;
    LittleEndianCursor cursor = LittleEndianCursor::Reading(head, sizeof head);
    uint32_t signature = 0;
    uint16_t size = 0;
    cursor(signature);
    cursor(size);
    if (signature != kDigitalSignatureSignature)
        return;
    if (size > 2 && m_input->Skip(size - 2) != size - 2)
        throw KXException(kErrorShortRecord, "");
}

void ZipFile::SortAndThin()
{
    // Archives of this writer and of many others are in this order already.
    if (!std::is_sorted(m_entries.begin(), m_entries.end(), &ZipFile::EntryLess))
        std::stable_sort(m_entries.begin(), m_entries.end(), &ZipFile::EntryLess);
    const auto sameName = [](const TZipEntryRecord& a, const TZipEntryRecord& b)
    { return a.dir == b.dir && a.name == b.name; };
    if (std::adjacent_find(m_entries.begin(), m_entries.end(), sameName) == m_entries.end())
        return;
    // Of entries with the same name, the newest (the last in this order) stays.
    std::vector<TZipEntryRecord> kept;
    kept.reserve(m_entries.size());
    for (size_t i = 0; i < m_entries.size(); ++i)
    {
        const bool hasSuccessorOfSameName = i + 1 < m_entries.size() && sameName(m_entries[i], m_entries[i + 1]);
        if (hasSuccessorOfSameName)
            m_modified = true;
        else
            kept.push_back(std::move(m_entries[i]));
    }
    m_entries.swap(kept);
}

// ---- Names, times and lookups --------------------------------------------------------------

bool ZipFile::EntryLess(const TZipEntryRecord& a, const TZipEntryRecord& b)
{
    const int byDir = a.dir.compare(b.dir);
    if (byDir != 0)
        return byDir < 0;
    const int byName = a.name.compare(b.name);
    if (byName != 0)
        return byName < 0;
    return a.dosDateTime < b.dosDateTime;
}

void ZipFile::SplitName(const std::wstring& fullName, std::wstring& dir, std::wstring& name)
{
    const size_t slash = fullName.rfind(L'/');
    if (slash == std::wstring::npos)
    {
        dir.clear();
        name = fullName;
        return;
    }
    dir = fullName.substr(0, slash + 1);
    name = fullName.substr(slash + 1);
}

std::wstring ZipFile::WithoutArchivePath(const std::wstring& name) const
{
    const size_t pathLength = m_path.size();
    // A name given as "<archive path><separator><entry>" names the entry.
    if (pathLength > 0 && name.compare(0, pathLength, m_path) == 0 &&
        (name.size() == pathLength || name[pathLength] == L'/' || name[pathLength] == L'\\'))
        return name.substr(std::min(name.size(), pathLength + 1));
    return name;
}

std::wstring ZipFile::Utf16Name(std::wstring name)
{
    constexpr uint32_t FirstBeyondBmp = 0x10000;
    constexpr uint32_t LastCharacter = 0x10FFFF;
    const auto beyondBmp = [](wchar_t unit)
    {
        const auto value = static_cast<uint32_t>(unit);
        return value >= FirstBeyondBmp && value <= LastCharacter;
    };
    // Most names hold no such character: they stay as they are.
    if (std::none_of(name.begin(), name.end(), beyondBmp))
        return name;
    std::wstring units;
    units.reserve(name.size() + 8);
    for (const wchar_t unit : name)
    {
        if (!beyondBmp(unit))
        {
            units += unit;
            continue;
        }
        const uint32_t offset = static_cast<uint32_t>(unit) - FirstBeyondBmp;
        units += static_cast<wchar_t>(0xD800 + (offset >> 10));
        units += static_cast<wchar_t>(0xDC00 + (offset & 0x3FF));
    }
    return units;
}

const std::wstring& ZipFile::NormalizeName(const std::wstring& name, bool convertBackslashes) const
{
    m_scratchName = Utf16Name(WithoutArchivePath(name));
    if (convertBackslashes)
        std::replace(m_scratchName.begin(), m_scratchName.end(), L'\\', L'/');
    if (!m_scratchName.empty() && m_scratchName[0] == L'/')
        m_scratchName.erase(0, 1);
    return m_scratchName;
}

int ZipFile::LocateEntry(const std::wstring& normalizedName) const
{
    std::wstring dir, name;
    SplitName(normalizedName, dir, name);
    const int64_t pending = FindByName(m_pending, dir, name);
    if (pending >= 0)
        return static_cast<int>(pending) | kPendingIndexFlag;
    return static_cast<int>(FindByName(m_entries, dir, name));
}

const TZipEntryRecord* ZipFile::RecordAt(int64_t position) const
{
    if (position < 0)
        return nullptr;
    const size_t index = static_cast<size_t>(position);
    if (index < m_entries.size())
        return &m_entries[index];
    if (index - m_entries.size() < m_pending.size())
        return &m_pending[index - m_entries.size()];
    return nullptr;
}

int64_t ZipFile::DosTimeToTime(int64_t dosDateTime)
{
    const unsigned date = static_cast<unsigned>((dosDateTime >> 16) & 0xFFFF);
    const unsigned time = static_cast<unsigned>(dosDateTime & 0xFFFF);
    const int hour = static_cast<int>(time >> 11);
    const int minute = static_cast<int>((time >> 5) & 63);
    const int second = static_cast<int>(2 * (time & 31));
    const auto localTime = [date](int h, int m, int s, int dayOffset)
    {
        std::tm local = {};
        local.tm_year = 80 + static_cast<int>(date >> 9);
        local.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
        local.tm_mday = static_cast<int>(date & 31) + dayOffset;
        local.tm_hour = h;
        local.tm_min = m;
        local.tm_sec = s;
        local.tm_isdst = -1;
        return static_cast<int64_t>(std::mktime(&local));
    };
    // The C runtime examines the time zone file on every conversion, and entries of one
    // archive mostly share their day: a day without a clock change is converted once and
    // its times are counted from its midnight.
    struct Day
    {
        unsigned date = 0x10000; // none
        int64_t midnight = 0;
        bool even = false; // 24 hours long
    };
    thread_local Day day;
    const bool plainTime = hour < 24 && minute < 60 && second < 60;
    if (!plainTime)
        return localTime(hour, minute, second, 0);
    if (day.date != date)
    {
        day.date = date;
        day.midnight = localTime(0, 0, 0, 0);
        day.even = day.midnight != -1 && localTime(0, 0, 0, 1) - day.midnight == 86400;
    }
    if (!day.even)
        return localTime(hour, minute, second, 0);
    return day.midnight + hour * 3600 + minute * 60 + second;
}

int64_t ZipFile::TimeToDosTime(int64_t time)
{
    const std::time_t value = static_cast<std::time_t>(time);
    std::tm local = {};
    localtime_r(&value, &local);
    // DOS times begin in 1980.
    if (local.tm_year < 80)
        return static_cast<int64_t>((1u << 5) | 1u) << 16;
    const unsigned dosTime =
        static_cast<unsigned>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    const unsigned dosDate =
        static_cast<unsigned>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    return static_cast<int64_t>(dosDate) << 16 | dosTime;
}

void ZipFile::FillEntry(const TZipEntryRecord& record, int64_t index, TZipFileEntry& entry) const
{
    entry.archive = const_cast<ZipFile*>(this);
    entry.crc = record.crc;
    entry.index = index;
    entry.time = DosTimeToTime(record.dosDateTime);
    entry.compressedSize = record.compressedSize;
    entry.uncompressedSize = record.uncompressedSize;
    entry.attributes = record.attributes;
}

int ZipFile::FindEntry(const std::wstring& name, TZipFileEntry& entry, bool convertBackslashes) const
{
    const int index = LocateEntry(NormalizeName(name, convertBackslashes));
    if (index < 0)
        return -1;
    const TZipEntryRecord& record = (index & kPendingIndexFlag) != 0
                                        ? static_cast<const TZipEntryRecord&>(m_pending[index & kIndexMask])
                                        : m_entries[static_cast<size_t>(index)];
    FillEntry(record, index, entry);
    return 0;
}

TZipFileEntryIterator* ZipFile::IterateEntries(const std::wstring& prefix, unsigned flags) const
{
    return new TZipFileEntryIterator(*this, prefix, flags);
}

int ZipFile::GetEntriesCount() const
{
    return static_cast<int>(TotalEntries());
}

int ZipFile::GetArchiveComment(std::wstring& comment) const
{
    comment = CUtils::StringUTF8ToWstring(m_comment);
    return 0;
}

const std::string& ZipFile::GetArchiveComment() const
{
    return m_comment;
}

// ---- Passwords -----------------------------------------------------------------------------

std::wstring ZipFile::EntryNameOfIndex(int index) const
{
    if (index == kArchiveLevelIndex || index == kCentralDirectoryIndex || index < 0)
        return std::wstring();
    const size_t position = static_cast<size_t>(index & kIndexMask);
    if ((index & kPendingIndexFlag) != 0)
        return position < m_pending.size() ? m_pending[position].FullName() : std::wstring();
    return position < m_entries.size() ? m_entries[position].FullName() : std::wstring();
}

int ZipFile::GetPassword(int index, std::wstring& password)
{
    if (m_cache != nullptr)
        return m_cache->GetPassword(this, EntryNameOfIndex(index), index, index == kArchiveLevelIndex,
                                    password);
    password.clear();
    try
    {
        Config config;
        password = config->GetProperty(kDefaultPasswordSetting);
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("ZipFile: the default password setting cannot be read: {0}", e.what());
    }
    if (password.empty())
        password = kDefaultPassword;
    return MZipAuthentizationCache::Password_Retry;
}

void ZipFile::PasswordAccepted(int index, const std::wstring& password)
{
    if (m_cache != nullptr)
        m_cache->PasswordAccepted(this, EntryNameOfIndex(index), password);
}

void ZipFile::FillSalt(std::string& salt)
{
    if (m_cache != nullptr)
        m_cache->FillSalt(salt);
    else
        salt = CUtils::GetRandomASCIIString(32, 62);
}

// ---- Entry data ----------------------------------------------------------------------------

namespace
{
// Bytes read together with a local header: the name, the extra field and the data of a
// small entry come along in the same read (room for a name and extra field of this
// length, plus the entry's stored size, up to the cap).
constexpr size_t kMemberPrefetchNameAndExtra = 512;
constexpr size_t kMemberPrefetchCap = 4096;

// An entry's local header and where its data lies.
struct TZipMemberHeader
{
    LocalHeader local;
    ZipExtraBlock extra;
    uint16_t flags = 0; // the local flags with the directory's encryption added
    int64_t dataStart = 0;
    int64_t dataLength = 0;
    DecryptionHeader decryption; // strong encryption only
    bool strong = false;
    std::unique_ptr<unsigned char[]> head; // the bytes read at the header
    size_t headLength = 0;
    bool dataInHead = false; // the whole data is in head, from dataStart on
};

// Bytes in memory that the stream owns (the data of a small entry, read with its header).
struct OwnedBytes
{
    std::unique_ptr<unsigned char[]> bytes;
};

class OwnedBytesInputStream : private OwnedBytes, public StringInputStream
{
public:
    OwnedBytesInputStream(std::unique_ptr<unsigned char[]> bytes, size_t start, size_t length)
        : OwnedBytes{std::move(bytes)},
          StringInputStream(reinterpret_cast<const char*>(OwnedBytes::bytes.get()) + start, length)
    {
    }
};

// Reads the local header at the entry's offset (and, for strong encryption, the
// decryption header after it); the data must lie inside the archive.
template <typename ReadAt>
void ReadMemberHeader(const TZipEntryRecord& record, SeekableInputStream& source, int64_t archiveLength,
                      ReadAt readAt, TZipMemberHeader& member)
{
    const int64_t offset = static_cast<int64_t>(std::min<uint64_t>(record.localHeaderOffset, INT64_MAX));
    if (record.localHeaderOffset > static_cast<uint64_t>(archiveLength))
        throw KXException(kErrorBadArchive, "");
    // Not cleared first: only the bytes read are ever looked at.
    const size_t prefetch = kLocalHeaderSize + static_cast<size_t>(std::min<uint64_t>(
                                                    kMemberPrefetchCap, kMemberPrefetchNameAndExtra + record.compressedSize));
    member.head.reset(new unsigned char[prefetch]);
    member.headLength = readAt(offset, member.head.get(), prefetch);
    const unsigned char* head = member.head.get();
    if (member.headLength < kLocalHeaderSize ||
        (member.local = DecodeRecord<LocalHeader>(head)).signature != kLocalHeaderSignature)
        throw KXException("Local file signature doesn't match");
    const size_t extraAt = kLocalHeaderSize + member.local.nameLength;
    if (extraAt + member.local.extraLength <= member.headLength)
    {
        member.extra.Assign(head + extraAt, member.local.extraLength);
    }
    else if (source.Seek(offset + static_cast<int64_t>(extraAt)) != offset + static_cast<int64_t>(extraAt) ||
             !member.extra.ReadFrom(source, member.local.extraLength))
    {
        throw KXException(kErrorBadArchive, "");
    }
    member.dataStart = offset + static_cast<int64_t>(extraAt) + member.local.extraLength;
    member.dataLength = static_cast<int64_t>(std::min<uint64_t>(record.compressedSize, INT64_MAX));

    member.flags = member.local.flags;
    if (record.Mode() != ZipMode_None)
        member.flags |= kFlagEncrypted;
    if (record.Mode() == ZipMode_Strong)
        member.flags |= kFlagStrongEncryption;
    member.strong = (member.flags & kFlagEncrypted) != 0 && (member.flags & kFlagStrongEncryption) != 0;
    if (member.strong)
    {
        if (source.Seek(member.dataStart) != member.dataStart)
            throw KXException(kErrorBadArchive, "");
        member.decryption = ReadDecryptionHeader(source);
        member.dataStart += static_cast<int64_t>(member.decryption.bytes.size());
        member.dataLength -= static_cast<int64_t>(member.decryption.bytes.size());
    }
    // Entries whose data would run past the end of the archive are refused.
    if (member.dataLength < 0 || member.dataStart > archiveLength ||
        member.dataLength > archiveLength - member.dataStart)
        throw KXException(kErrorBadArchive, "");
    const int64_t dataInHead = member.dataStart - offset;
    member.dataInHead = dataInHead + member.dataLength <= static_cast<int64_t>(member.headLength);
}

// The decryption mode of the entry's data; sets the method inside the encryption and
// whether the CRC-32 is compared.
int ChooseMemberDecryption(const TZipEntryRecord& record, const TZipMemberHeader& member, TZipMemberInfo& info,
                           bool& checkCrc)
{
    // Unencrypted entries are always checked against the directory's CRC-32; encrypted
    // ones when they carry one (AES entries of the second version do not).
    checkCrc = true;
    if ((member.flags & kFlagEncrypted) == 0)
        return ZipMode_None;
    checkCrc = record.crc != 0;
    if ((member.flags & kFlagStrongEncryption) != 0)
        return ZipMode_Strong;
    if (info.method != kMethodAes)
        return ZipMode_Pkware;
    const int64_t field = member.extra.Find(kAesExtraId);
    if (field < 0 || member.extra.FieldSize(field) < kAesExtraSize)
        throw KXException(kErrorBadArchive, "Missing AES encryption header");
    const AesExtra aes = DecodeRecord<AesExtra>(member.extra.FieldData(field));
    if (aes.strength < 1 || aes.strength > 3)
        throw KXException("Not supported AES bits");
    info.method = aes.method;
    return ZipMode_Aes128 + aes.strength - 1;
}

// The decoding stream over the entry's data: the bytes read with its header, or a range
// of the source (the entry's own reader when it has one).
std::unique_ptr<InputStream> BuildMemberStream(const TZipEntryRecord& record, TZipMemberHeader& member,
                                               const TZipMemberInfo& info, int mode, bool checkCrc,
                                               std::unique_ptr<SeekableInputStream> ownSource,
                                               SeekableInputStream& source)
{
    InputStream* data = nullptr;
    if (member.dataInHead)
    {
        // A small entry's data came with its header: no further read of the file.
        const auto at = static_cast<size_t>(member.dataStart - static_cast<int64_t>(record.localHeaderOffset));
        data = new OwnedBytesInputStream(std::move(member.head), at, static_cast<size_t>(member.dataLength));
    }
    else
    {
        source.Reset();
        data = ownSource ? new PartialInputStream(ownSource.release(), member.dataLength, member.dataStart)
                         : new PartialInputStream(source, member.dataLength, member.dataStart);
    }
    const uint32_t expectedCrc = record.crc;
    auto stream =
        std::make_unique<ZipFileMemberDataInputStream>(info, data, mode, checkCrc ? &expectedCrc : nullptr);
    if (mode == ZipMode_Pkware)
    {
        const bool descriptor = (member.flags & kFlagDataDescriptor) != 0;
        // With a data descriptor the writer could not know the CRC and used the time.
        stream->SetPkwareCheckBytes(descriptor ? -1 : static_cast<int>(record.crc >> 24),
                                    descriptor ? static_cast<int>((member.local.dosTime >> 8) & 0xFF) : -1);
    }
    stream->Initialize(member.strong ? &member.decryption.bytes : nullptr);
    return stream;
}
} // namespace

size_t ZipFile::ReadAhead(SeekableInputStream& source, int64_t offset, unsigned char* buffer, size_t count)
{
    const auto inWindow = [&]
    {
        return offset >= m_readAheadOffset &&
               static_cast<uint64_t>(offset - m_readAheadOffset) + count <= m_readAhead.size();
    };
    if (!inWindow())
    {
        // Entries are mostly read in the order they are stored: one read brings the
        // headers and small data of the entries that follow as well.
        m_readAhead.resize(std::max<size_t>(count, kReadAheadLength));
        m_readAheadOffset = offset;
        m_readAhead.resize(source.Seek(offset) == offset
                               ? ReadUpTo(source, reinterpret_cast<unsigned char*>(&m_readAhead[0]), m_readAhead.size())
                               : 0);
        if (!inWindow())
        {
            // The archive ends within the window: what there is.
            const size_t available = m_readAhead.size();
            std::copy(m_readAhead.data(), m_readAhead.data() + available, reinterpret_cast<char*>(buffer));
            return available;
        }
    }
    const char* start = m_readAhead.data() + (offset - m_readAheadOffset);
    std::copy(start, start + count, reinterpret_cast<char*>(buffer));
    return count;
}

TZipEntryRecord& ZipFile::MemberRecord(int index, bool standalone)
{
    EnsureOpen();
    if (index < 0)
        throw KXException(kErrorBadIndex, "");
    if (standalone && m_path == kStreamPath)
        throw KXException("Standalone file data stream is not possible for readonly zip");
    if ((index & kPendingIndexFlag) != 0)
    {
        if (static_cast<size_t>(index & kIndexMask) >= m_pending.size())
            throw KXException(kErrorBadIndex, "");
        // Its data exists only after the next commit.
        throw KXException("Source stream is requied");
    }
    if (static_cast<size_t>(index) >= m_entries.size())
        throw KXException(kErrorBadIndex, "");
    TZipEntryRecord& record = m_entries[static_cast<size_t>(index)];
    if (m_updateTimesOnRead)
    {
        const int64_t now = TimeToDosTime(std::time(nullptr));
        if (now != record.dosDateTime)
        {
            record.dosDateTime = now;
            m_modified = true;
        }
    }
    return record;
}

InputStream* ZipFile::OpenMemberData(int index, uint64_t& uncompressedSize, bool standalone)
{
    const TZipEntryRecord& record = MemberRecord(index, standalone);
    // A standalone stream reads the archive's open file through a reader of its own
    // (positioned reads), so entries are read side by side without moving the archive's
    // input or opening the file again.
    std::unique_ptr<SeekableInputStream> ownSource;
    if (standalone)
        ownSource = m_ownInput->NewReader();
    SeekableInputStream& source = standalone ? *ownSource : *m_input;
    source.Seek(0);
    const int64_t archiveLength = source.Available();

    TZipMemberHeader member;
    const auto readAt = [&](int64_t offset, unsigned char* buffer, size_t count)
    { return ReadAhead(source, offset, buffer, count); };
    ReadMemberHeader(record, source, archiveLength, readAt, member);

    TZipMemberInfo info;
    info.provider = this;
    info.index = index & kIndexMask;
    info.compressedSize = member.dataLength;
    info.uncompressedSize = static_cast<int64_t>(std::min<uint64_t>(record.uncompressedSize, INT64_MAX));
    info.method = member.local.method;
    bool checkCrc = true;
    const int mode = ChooseMemberDecryption(record, member, info, checkCrc);

    std::unique_ptr<InputStream> stream =
        BuildMemberStream(record, member, info, mode, checkCrc, std::move(ownSource), source);
    uncompressedSize = record.uncompressedSize;
    return stream.release();
}
