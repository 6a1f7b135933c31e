// The writing side of ZipFile: entries held until a commit rewrites the archive, and
// streamed entries. Both write a new archive file beside the old one that takes its place
// only once it is whole, so the archive is never without a valid central directory.

#include "zip/ZipFile.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "crypto/Crc32.h"
#include "crypto/HashStreams.h"
#include "crypto/KXCrypt.h"
#include "platform/FileSystem.h"
#include "streams/CountingOutputStream.h"
#include "streams/FileStreams.h"
#include "streams/ReplacingFileOutputStream.h"
#include "streams/StdInputStream.h"
#include "streams/Streams.h"
#include "streams/StringStreams.h"
#include "streams/TransformationStreams.h"
#include "streams/ZlibTransformation.h"
#include "zip/ZipExtraBlock.h"
#include "zip/ZipFileMemberData.h"
#include "zip/ZipFileMemberOutputStream.h"
#include "zip/ZipRecords.h"

#include <algorithm>
#include <ctime>
#include <sstream>

using namespace ZipRecords;

namespace
{
constexpr uint16_t kVersionDefault = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kVersionStrong = 51;
constexpr uint16_t kVersionMadeByCentral = 64; // specification 6.4, host 0 (MS-DOS)
// Buffer of the temporary archive written by a commit.
constexpr unsigned kCommitBufferSize = 65536;

uint32_t Clamp32(uint64_t value)
{
    return value >= kMax32 ? kMax32 : static_cast<uint32_t>(value);
}

bool NeedsZip64Sizes(const TZipEntryRecord& record)
{
    return record.compressedSize >= kMax32 || record.uncompressedSize >= kMax32;
}

bool NeedsZip64(const TZipEntryRecord& record)
{
    return record.compressedSize >= kMax32 || record.uncompressedSize >= kMax32 ||
           record.localHeaderOffset >= kMax32;
}

void Write(OutputStream& target, const unsigned char* bytes, size_t count)
{
    target.Write(reinterpret_cast<const char*>(bytes), count);
}

void Write(OutputStream& target, const std::string& bytes)
{
    target.Write(bytes.data(), bytes.size());
}

// The AES field of new entries: 256-bit keys, whatever strength was asked for, so that
// both headers and the data agree (the data is always encrypted with 256-bit keys).
void AddAesExtra(ZipExtraBlock& extra, uint16_t method, int errorCode, const char* message)
{
    unsigned char* data = nullptr;
    if (extra.Add(kAesExtraId, kAesExtraSize, data) != 0)
        throw KXException(errorCode, message);
    AesExtra aes;
    aes.strength = static_cast<uint8_t>(ZipMode_Aes256 - ZipMode_Aes128 + 1);
    aes.method = method;
    EncodeRecord(aes, data);
}

// The general purpose flag of a stored name: bit 11 for one beyond ASCII, so that every reader
// takes its bytes as the UTF-8 they are (readers that do not read the Unicode path field, such
// as python's, took them for code page 437 and listed another name), none for ASCII.
uint16_t NameFlags(const std::string& nameBytes)
{
    const bool beyondAscii = std::any_of(nameBytes.begin(), nameBytes.end(),
                                         [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; });
    return beyondAscii ? kFlagUtf8Names : 0;
}

// Entries in the order they are stored in the archive.
bool StoredBefore(const TZipEntryRecord& a, const TZipEntryRecord& b)
{
    return a.order < b.order;
}

void SetDosDateTime(int64_t dosDateTime, uint16_t& time, uint16_t& date)
{
    time = static_cast<uint16_t>(dosDateTime & 0xFFFF);
    date = static_cast<uint16_t>((dosDateTime >> 16) & 0xFFFF);
}

} // namespace

namespace
{
constexpr const char* kInvalidNameText = "Invalid entry name";
constexpr const char* kChangedByAnotherText = "The archive was changed by another writer";

// Whether a commit failed because another writer replaced the archive since it was read.
bool ChangedMeanwhile(const std::exception& failure)
{
    const auto* error = dynamic_cast<const KXException*>(&failure);
    return error != nullptr && error->GetErrorCode() == FileSystem::ChangedMeanwhileError;
}
} // namespace

// ---- Names -------------------------------------------------------------------------------

void ZipFile::CheckName(const std::wstring& name)
{
    // A name that is no UTF-16 text (a lone surrogate) has no stored form; an empty or an
    // absolute one would be stored as no reader (ours included) finds it. Refused before
    // anything is written.
    std::string stored;
    if (name.empty() || name[0] == L'/' || name[0] == L'\\' || !CUtils::TryWstringToStringUTF8(name, stored))
        throw KXException(kInvalidNameText);
    // The stored name's length is 16 bits; a name beyond ASCII is stored again in its Unicode
    // path field, which must fit the extra field beside the AES and ZIP64 fields.
    const bool withUnicodePath = stored.size() > Utf16Name(name).size();
    const size_t ownFields = kExtraFieldHeaderSize + kAesExtraSize + kExtraFieldHeaderSize + kZip64ExtraMaxSize;
    const size_t unicodePath = kExtraFieldHeaderSize + kUnicodePathPrefixSize + stored.size();
    if (stored.size() > kMaxNameLength || (withUnicodePath && unicodePath + ownFields > ZipExtraBlock::kMaxLength))
        throw KXException(kInvalidNameText);
}

std::string ZipFile::EncodeName(const std::wstring& fullName)
{
    std::string bytes;
    if (!CUtils::TryWstringToStringUTF8(fullName, bytes))
        throw KXException(kInvalidNameText);
    return bytes;
}

void ZipFile::AddUnicodePathExtra(const std::wstring& fullName, std::string& nameBytes,
                                  ZipExtraBlock& extra) const
{
    nameBytes = EncodeName(fullName);
    if (nameBytes.size() > kMaxNameLength)
        throw KXException(kInvalidNameText);
    if (nameBytes.size() <= fullName.size())
        return;
    unsigned char* data = nullptr;
    const int result = extra.Add(kUnicodePathExtraId, static_cast<uint32_t>(nameBytes.size() + 5), data);
    if (result != 0)
        throw KXException(result, "");
    LittleEndianCursor cursor = LittleEndianCursor::Writing(data, nameBytes.size() + 5);
    uint8_t version = 1;
    uint32_t crc = KXCrypt::Crc32(nameBytes);
    cursor(version);
    cursor(crc);
    std::copy(nameBytes.begin(), nameBytes.end(), data + cursor.Position());
}

// ---- Lists -------------------------------------------------------------------------------

void ZipFile::InsertEntry(const TZipEntryRecord& record)
{
    m_entries.insert(std::lower_bound(m_entries.begin(), m_entries.end(), record, &ZipFile::EntryLess),
                     record);
}

void ZipFile::InsertPending(TZipPendingEntry&& record)
{
    // After the entries it equals, as a stable sort would leave it.
    auto place = std::upper_bound(m_pending.begin(), m_pending.end(), record,
                                  [](const TZipPendingEntry& a, const TZipPendingEntry& b)
                                  { return ZipFile::EntryLess(a, b); });
    m_pending.insert(place, std::move(record));
}

int ZipFile::RemoveEntry(const std::wstring& name, TZipEntryRecord* removed, uint64_t* order)
{
    const std::wstring normalized = NormalizeName(name, true);
    if (LocateEntry(normalized) < 0)
        return -1;
    const int writable = CheckWritable();
    if (writable != 0)
        return writable;
    const int index = LocateEntry(normalized);
    if (index < 0)
        return -1;
    if ((index & kPendingIndexFlag) != 0)
    {
        const auto place = m_pending.begin() + (index & kIndexMask);
        if (order != nullptr)
            *order = place->order;
        m_pending.erase(place);
        return 0;
    }
    // The archive file keeps the old entry until the one replacing it is committed.
    if (removed != nullptr)
        *removed = m_entries[static_cast<size_t>(index)];
    if (order != nullptr)
        *order = m_entries[static_cast<size_t>(index)].order;
    m_entries.erase(m_entries.begin() + index);
    m_modified = true;
    return 0;
}

void ZipFile::KeepVersion(const FileSystem::FileVersion& version)
{
    m_version.reset(new FileSystem::FileVersion(version));
}

bool ZipFile::ArchiveUnchanged() const
{
    FileSystem::FileVersion now;
    return !m_version || (FileSystem::GetVersion(PathUtf8(), now) == 0 && now == *m_version);
}

void ZipFile::RefreshForChange()
{
    if (ArchiveUnchanged())
        return;
    if (!m_pending.empty() || m_modified)
        RefuseStale();
    // Nothing of this object's own waits: the change is made on the archive as it is now.
    Close();
    EnsureOpen();
}

void ZipFile::RefuseStale()
{
    KX_LOG_ERROR("ZipFile: \"{0}\" was changed by another writer since it was read; the changes made on the "
                 "old archive are dropped",
                 m_path);
    m_pending.clear();
    m_modified = false;
    throw KXException(kErrorSaveFailed, kChangedByAnotherText);
}

int ZipFile::CheckWritable()
{
    if (m_opened)
    {
        const int closed = Close();
        if (closed != 0)
            return closed;
    }
    // The archive must be a file this process may replace (a link's target, which is what a
    // write changes), and not a read-only one. Nothing is moved or deleted to find out.
    std::string target;
    if (m_path == kStreamPath || FileSystem::ResolveLinks(PathUtf8(), target) != 0 || !FileSystem::Exists(target) ||
        FileSystem::CheckReplaceable(target) != 0)
        return kErrorNotWritableFirst;
    return 0;
}

int ZipFile::GetEncryptionMode(const std::wstring& name)
{
    if (m_newEntryMode == ZipMode_Undecided && m_cache != nullptr)
        m_newEntryMode = m_cache->GetEncryptionMode(this, name);
    if (m_newEntryMode == ZipMode_Undecided)
        m_newEntryMode = ZipMode_None;
    return m_newEntryMode;
}

// ---- Pending entries ------------------------------------------------------------------------

void ZipFile::AddFile(const std::wstring& name, InputStream& data, bool checkWritable)
{
    if (m_openMember != nullptr)
        throw KXException("Add file stream already exists");
    std::wstring storedName = Utf16Name(name);
    if (data.Available() > 0 && !storedName.empty() && storedName.back() == L'/')
        storedName.pop_back();
    CheckName(storedName);

    TZipPendingEntry record;
    SplitName(storedName, record.dir, record.name);
    record.attributes = kAttributeArchive;
    if (!storedName.empty() && storedName.back() == L'/')
        record.attributes |= kAttributeDirectory;
    record.method = kMethodDeflate;
    record.dosDateTime = TimeToDosTime(std::time(nullptr));

    // Compressed before anything changes, so a failing source leaves the archive alone.
    Crc32 crc;
    int64_t copied = 0;
    {
        StringOutputStream sink(record.data);
        TransformationOutputStream deflate(sink, new ZlibTransformation(true, true));
        HashOutputStream hashing(deflate, false, &crc, false);
        copied = Streams::Transfer(data, hashing, -1);
        deflate.Flush();
    }
    if (copied == 0)
    {
        // No data bytes at all; stored, because other readers refuse an empty deflate
        // stream.
        record.data.clear();
        record.method = kMethodStored;
    }
    record.uncompressedSize = static_cast<uint64_t>(copied);
    record.compressedSize = record.data.size();
    record.crc = crc.Value();

    RefreshForChange();
    if (checkWritable)
    {
        const int writable = CheckWritable();
        if (writable != 0)
            throw KXException(writable, "Zip file can't be written to");
    }
    // A replacement takes the place of the entry it replaces; a new entry goes after the rest.
    uint64_t order = m_nextOrder;
    const int removed = RemoveEntry(storedName, nullptr, &order);
    if (removed != 0 && removed != -1)
        throw KXException(removed, "Failed to remove previous file");
    if (removed == -1)
        order = m_nextOrder++;
    record.order = order;
    InsertPending(std::move(record));
}

void ZipFile::AddFile(const std::wstring& name, std::istream& data, bool checkWritable)
{
    StdInputStream stream(data, false);
    AddFile(name, stream, checkWritable);
}

void ZipFile::AddFile(const std::wstring& name, const std::string& data, bool checkWritable)
{
    std::istringstream text(data);
    StdInputStream stream(text, false);
    AddFile(name, stream, checkWritable);
}

// ---- Commit ------------------------------------------------------------------------------

void ZipFile::Commit()
{
    if ((m_pending.empty() && !m_modified) || m_path == kStreamPath)
        return;
    try
    {
        CommitChanges();
    }
    catch (...)
    {
        m_saveRefused = true;
        DropMadeEmptyFile();
        throw;
    }
    m_saveRefused = false;
    m_madeEmpty.reset();
}

void ZipFile::DropMadeEmptyFile()
{
    if (!m_madeEmpty)
        return;
    FileSystem::FileVersion now;
    if (FileSystem::GetVersion(PathUtf8(), now) == 0 && now == *m_madeEmpty && FileSystem::RemoveFile(PathUtf8()) == 0)
    {
        // A save tried again makes the archive new, as nothing is there now.
        KeepVersion(FileSystem::FileVersion());
    }
    m_madeEmpty.reset();
}

void ZipFile::CommitChanges()
{
    if (m_openMember != nullptr)
        throw KXException("Add file stream already exists");
    // The entries are copied from the archive read, and from no other that took its place.
    std::unique_ptr<SharedFileInputStream> old;
    if (!m_entries.empty() || m_preambleLength > 0)
    {
        old.reset(new SharedFileInputStream());
        old->Open(m_path, false);
        if (m_version && old->OpenedVersion() != *m_version)
            RefuseStale();
    }
    // A new file beside the archive (a link's target), under a name nobody else has.
    ReplacingFileOutputStream file;
    if (const int error = file.Open(m_path, FileSystem::NewFile::Document))
    {
        KX_LOG_ERROR("ZipFile: no new file can be made for \"{0}\": error {1}", m_path, error);
        throw KXException("Failed to create temp file for zip write");
    }
    // The entries are copied from the archive read: only over that archive may the new one go.
    if (m_version)
        file.RequireVersion(*m_version);

    std::vector<TZipEntryRecord> written;
    uint64_t directoryOffset = 0;
    uint64_t directorySize = 0;
    try
    {
        WriteArchive(file, old.get(), written, directoryOffset, directorySize);
    }
    catch (const std::exception& e)
    {
        // The new file goes with the stream; the archive stays as it was.
        KX_LOG_ERROR("ZipFile: writing the new \"{0}\" failed: {1}", m_path, e.what());
        throw KXException(0, "");
    }
    // One rename: the old archive stays whole until the new one takes its place.
    try
    {
        file.Commit();
    }
    catch (const std::exception& e)
    {
        if (ChangedMeanwhile(e))
            RefuseStale();
        KX_LOG_ERROR("ZipFile: the new \"{0}\" could not take the old one's place: {1}", m_path, e.what());
        throw KXException(kErrorSaveFailed, "Failed to save zip file");
    }
    KeepVersion(file.CommittedVersion());

    if (!std::is_sorted(written.begin(), written.end(), &ZipFile::EntryLess))
        std::stable_sort(written.begin(), written.end(), &ZipFile::EntryLess);
    m_entries.swap(written);
    m_pending.clear();
    m_centralDirectoryOffset = directoryOffset;
    m_centralDirectorySize = directorySize;
    m_modified = false;
}

void ZipFile::CopyEntry(SeekableInputStream& old, BufferedOutputStream& out, TZipEntryRecord& record)
{
    LocalHeader header;
    if (old.Seek(static_cast<int64_t>(record.localHeaderOffset)) != static_cast<int64_t>(record.localHeaderOffset) ||
        !ReadRecord(old, header) || header.signature != kLocalHeaderSignature)
        throw KXException(kErrorBadArchive,
                          ("Entry \"" + CUtils::WstringToStringUTF8(record.FullName()) + "\" has no local header").c_str());
    std::string nameAndExtra(size_t{header.nameLength} + header.extraLength, '\0');
    if (!ReadFully(old, &nameAndExtra[0], nameAndExtra.size()))
        throw KXException(kErrorBadArchive, "");

    // The entry as its writer stored it, byte for byte (header, name, extra fields, data and
    // data descriptor): only its place changes.
    record.localHeaderOffset = static_cast<uint64_t>(out.GetWrittenBytes());
    WriteRecord(out, header);
    Write(out, nameAndExtra);
    Streams::Transfer(old, out, static_cast<int64_t>(record.compressedSize));
    if ((header.flags & kFlagDataDescriptor) == 0)
        return;
    ZipExtraBlock extra;
    extra.Assign(reinterpret_cast<const unsigned char*>(nameAndExtra.data()) + header.nameLength, header.extraLength);
    const bool wide = extra.Find(kZip64ExtraId) >= 0;
    unsigned char descriptor[kDataDescriptorMaxSize];
    const size_t available = ReadUpTo(old, descriptor, sizeof descriptor);
    const size_t length = MatchDataDescriptor(descriptor, available, record.crc, record.compressedSize,
                                              record.uncompressedSize, wide);
    // One that does not hold the directory's values is written anew from them.
    if (length > 0)
        Write(out, descriptor, length);
    else
        WriteDataDescriptor(out, record.crc, record.compressedSize, record.uncompressedSize, wide);
}

void ZipFile::WritePendingEntry(BufferedOutputStream& out, const TZipPendingEntry& pending,
                                std::vector<TZipEntryRecord>& written) const
{
    TZipEntryRecord record = pending;
    record.compressedSize = pending.data.size();
    record.localHeaderOffset = static_cast<uint64_t>(out.GetWrittenBytes());
    std::string nameBytes;
    ZipExtraBlock extra;
    AddUnicodePathExtra(record.FullName(), nameBytes, extra);
    LocalHeader header;
    header.versionNeeded = kVersionDefault;
    header.method = record.method;
    SetDosDateTime(record.dosDateTime, header.dosTime, header.dosDate);
    // Sizes past 32 bits are written as a streamed entry writes them: zero CRC and
    // sizes in the local header and a data descriptor with 64-bit sizes after the
    // data, which every reader takes.
    const bool descriptor = NeedsZip64Sizes(record);
    if (descriptor)
    {
        header.flags = kFlagDataDescriptor;
        record.flags |= kFlagDataDescriptor;
    }
    else
    {
        header.crc = record.crc;
        header.compressedSize = static_cast<uint32_t>(record.compressedSize);
        header.uncompressedSize = static_cast<uint32_t>(record.uncompressedSize);
    }
    header.flags |= NameFlags(nameBytes);
    header.nameLength = static_cast<uint16_t>(nameBytes.size());
    header.extraLength = static_cast<uint16_t>(extra.Length());
    WriteRecord(out, header);
    Write(out, nameBytes);
    Write(out, extra.Data(), extra.Length());
    Write(out, pending.data);
    if (descriptor)
        WriteDataDescriptor(out, record.crc, record.compressedSize, record.uncompressedSize);
    written.push_back(std::move(record));
}

void ZipFile::WriteEntries(SeekableInputStream* old, BufferedOutputStream& out, std::vector<TZipEntryRecord>& written,
                           uint64_t from, uint64_t to)
{
    written.reserve(m_entries.size() + m_pending.size());

    // What stands before the first entry stays there, so the entries' places (counted from
    // the file's start) stay as its writer had them.
    if (from == 0 && m_preambleLength > 0)
    {
        if (old->Seek(0) != 0)
            throw KXException(kErrorBadArchive, "");
        Streams::Transfer(*old, out, static_cast<int64_t>(m_preambleLength));
    }

    // The entries in the order they are stored, the ones added after them.
    struct Stored
    {
        uint64_t order;
        const TZipEntryRecord* committed;
        const TZipPendingEntry* pending;
    };
    std::vector<Stored> stored;
    stored.reserve(m_entries.size() + m_pending.size());
    for (const TZipEntryRecord& record : m_entries)
        stored.push_back({record.order, &record, nullptr});
    for (const TZipPendingEntry& pending : m_pending)
        stored.push_back({pending.order, nullptr, &pending});
    std::stable_sort(stored.begin(), stored.end(),
                     [](const Stored& a, const Stored& b) { return a.order < b.order; });

    for (const Stored& entry : stored)
    {
        if (entry.order < from || entry.order >= to)
            continue;
        if (entry.pending != nullptr)
        {
            WritePendingEntry(out, *entry.pending, written);
            continue;
        }
        TZipEntryRecord record = *entry.committed;
        CopyEntry(*old, out, record);
        written.push_back(std::move(record));
    }
}

void ZipFile::WriteArchive(OutputStream& file, SeekableInputStream* old, std::vector<TZipEntryRecord>& written,
                           uint64_t& directoryOffset, uint64_t& directorySize)
{
    BufferedOutputStream out(file, false, kCommitBufferSize);
    WriteEntries(old, out, written);
    WriteCentralDirectory(out, static_cast<uint64_t>(out.GetWrittenBytes()), written, directoryOffset,
                          directorySize);
    out.Flush();
}

// ---- Central directory -----------------------------------------------------------------------

namespace
{
// The ZIP64 field of a kept entry whose place no longer fits its 32-bit field: the values its
// header marks, then the place, packed as the format lays them out.
void MoveOffsetToZip64(CentralHeader& header, ZipExtraBlock& extra, const TZipEntryRecord& record)
{
    std::vector<uint64_t> values;
    if (header.uncompressedSize == kMax32)
        values.push_back(record.uncompressedSize);
    if (header.compressedSize == kMax32)
        values.push_back(record.compressedSize);
    values.push_back(record.localHeaderOffset);
    unsigned char* data = nullptr;
    const int result = extra.Add(kZip64ExtraId, static_cast<uint32_t>(8 * values.size()), data);
    if (result != 0)
        throw KXException(result, "");
    for (const uint64_t value : values)
    {
        CUtils::PutLittleEndian64(data, value);
        data += 8;
    }
    header.localHeaderOffset = kMax32;
    header.versionNeeded = std::max(header.versionNeeded, kVersionZip64);
}
} // namespace

void ZipFile::WriteKeptCentralHeader(OutputStream& target, const TZipEntryRecord& record)
{
    const auto* stored = reinterpret_cast<const unsigned char*>(record.central.data());
    CentralHeader header = DecodeRecord<CentralHeader>(stored);
    const size_t extraAt = kCentralHeaderSize + header.nameLength;
    const size_t commentAt = extraAt + header.extraLength;
    ZipExtraBlock extra;
    extra.Assign(stored + extraAt, header.extraLength);

    // Its new place, where the header keeps it; and its time, which a read may have updated.
    const int64_t zip64 = extra.Find(kZip64ExtraId);
    const int64_t offsetAt =
        zip64 >= 0 ? Zip64ValuePosition(header, extra.FieldSize(zip64), Zip64_LocalHeaderOffset) : -1;
    if (offsetAt >= 0)
        CUtils::PutLittleEndian64(extra.FieldData(zip64) + offsetAt, record.localHeaderOffset);
    else if (record.localHeaderOffset < kMax32)
        header.localHeaderOffset = static_cast<uint32_t>(record.localHeaderOffset);
    else
        MoveOffsetToZip64(header, extra, record);
    SetDosDateTime(record.dosDateTime, header.dosTime, header.dosDate);
    header.extraLength = static_cast<uint16_t>(extra.Length());

    WriteRecord(target, header);
    Write(target, stored + kCentralHeaderSize, header.nameLength);
    Write(target, extra.Data(), extra.Length());
    Write(target, stored + commentAt, record.central.size() - commentAt);
}

void ZipFile::WriteCentralHeader(OutputStream& target, const TZipEntryRecord& record)
{
    if (!record.central.empty())
    {
        WriteKeptCentralHeader(target, record);
        return;
    }
    std::string nameBytes;
    ZipExtraBlock extra;
    AddUnicodePathExtra(record.FullName(), nameBytes, extra);
    const int mode = record.Mode();
    if (mode >= ZipMode_Aes128 && mode <= ZipMode_Aes256)
        AddAesExtra(extra, record.aesMethod, kErrorBadArchive, "");

    CentralHeader header;
    header.versionMadeBy = kVersionMadeByCentral;
    header.uncompressedSize = Clamp32(record.uncompressedSize);
    header.compressedSize = Clamp32(record.compressedSize);
    header.localHeaderOffset = Clamp32(record.localHeaderOffset);
    const bool zip64 = NeedsZip64(record);
    if (zip64)
    {
        const bool offsetNeeds = record.localHeaderOffset >= kMax32;
        const bool compressedNeeds = record.compressedSize >= kMax32;
        // Earlier values are always written, so that the positions stay fixed.
        const uint32_t size = offsetNeeds ? 24 : (compressedNeeds ? 16 : 8);
        unsigned char* data = nullptr;
        const int result = extra.Add(kZip64ExtraId, size, data);
        if (result != 0)
            throw KXException(result, "");
        uint64_t values[3] = {record.uncompressedSize, record.compressedSize, record.localHeaderOffset};
        LittleEndianCursor cursor = LittleEndianCursor::Writing(data, size);
        for (uint64_t& value : values)
            cursor(value);
        header.uncompressedSize = kMax32;
        if (size >= 16)
            header.compressedSize = kMax32;
        if (size >= 24)
            header.localHeaderOffset = kMax32;
    }
    header.versionNeeded = zip64 ? kVersionZip64 : kVersionDefault;
    header.flags = static_cast<uint16_t>((record.flags & kFlagDataDescriptor) | (mode != 0 ? kFlagEncrypted : 0) |
                                         NameFlags(nameBytes));
    header.method = record.method;
    SetDosDateTime(record.dosDateTime, header.dosTime, header.dosDate);
    header.crc = record.crc;
    header.nameLength = static_cast<uint16_t>(nameBytes.size());
    header.extraLength = static_cast<uint16_t>(extra.Length());
    header.externalAttributes = record.attributes;
    WriteRecord(target, header);
    Write(target, nameBytes);
    Write(target, extra.Data(), extra.Length());
}

void ZipFile::WriteCentralDirectory(OutputStream& target, uint64_t position,
                                    const std::vector<TZipEntryRecord>& records, uint64_t& directoryOffset,
                                    uint64_t& directorySize)
{
    if (m_centralDirectoryAlgId != 0)
    {
        if (m_centralDirectoryAlgId != 0x660F && m_centralDirectoryAlgId != 0x6610)
            throw KXException(kErrorDirectoryAlgorithm, "");
        throw KXException("Unsupported encryption");
    }
    CountingOutputStream counter(target, false);
    directoryOffset = position;
    const uint64_t count = records.size();
    bool zip64 = directoryOffset > kMax32 || count >= kMax16;
    for (const TZipEntryRecord& record : records)
    {
        WriteCentralHeader(counter, record);
        zip64 = zip64 || NeedsZip64(record);
    }
    directorySize = static_cast<uint64_t>(counter.GetWrittenBytes());

    if (zip64)
    {
        m_versionNeeded = std::max(m_versionNeeded, kVersionZip64);
        Zip64EndRecord record;
        record.versionMadeBy = m_versionMadeBy;
        record.versionNeeded = m_versionNeeded;
        record.entriesOnDisk = count;
        record.totalEntries = count;
        record.directorySize = directorySize;
        record.directoryOffset = directoryOffset;
        WriteRecord(counter, record);
        Zip64Locator locator;
        locator.recordOffset = directoryOffset + directorySize;
        WriteRecord(counter, locator);
    }
    EndRecord end;
    end.entriesOnDisk = count > kMax16 ? kMax16 : static_cast<uint16_t>(count);
    end.totalEntries = end.entriesOnDisk;
    end.directorySize = directorySize > kMax32 ? kMax32 : static_cast<uint32_t>(directorySize);
    end.directoryOffset = directoryOffset > kMax32 ? kMax32 : static_cast<uint32_t>(directoryOffset);
    end.commentLength = static_cast<uint16_t>(m_comment.size());
    WriteRecord(counter, end);
    Write(counter, m_comment);
}

// ---- Streamed entries ------------------------------------------------------------------------

RefPtr<OutputStream> ZipFile::AddFile(const std::wstring& name, const int64_t* time,
                                      const unsigned* attributes)
{
    if (m_openMember != nullptr)
        throw KXException("Add file stream already exists");
    CheckName(WithoutArchivePath(name));
    int result = Close();
    if (result != 0)
        throw KXException(result, "");
    RefreshForChange();
    result = CheckWritable();
    if (result != 0)
        throw KXException(result, "");
    const std::wstring normalized = NormalizeName(name, true);
    TZipEntryRecord replaced;
    replaced.localHeaderOffset = kMax32;
    result = RemoveEntry(normalized, &replaced);
    if (result != 0 && result != -1)
        throw KXException(result, "Failed to remove previous file");
    const bool hasReplaced = result == 0 && replaced.localHeaderOffset != kMax32;
    try
    {
        return StartStreamedEntry(normalized, time, attributes, hasReplaced ? &replaced : nullptr);
    }
    catch (...)
    {
        // Nothing reached the archive: the entry it held under this name is listed again.
        if (hasReplaced)
            InsertEntry(replaced);
        m_modified = false;
        throw;
    }
}

RefPtr<OutputStream> ZipFile::StartStreamedEntry(const std::wstring& normalized, const int64_t* time,
                                                 const unsigned* attributes, const TZipEntryRecord* replaced)
{
    TZipEntryRecord record;
    SplitName(normalized, record.dir, record.name);
    record.order = replaced != nullptr ? replaced->order : m_nextOrder++;
    record.dosDateTime = TimeToDosTime(time != nullptr ? *time : std::time(nullptr));
    record.attributes =
        attributes != nullptr ? static_cast<uint16_t>(*attributes & 0xFFFF) : kAttributeArchive;
    record.method = kMethodDeflate;

    int mode = GetEncryptionMode(normalized);
    std::string nameBytes;
    ZipExtraBlock extra;
    AddUnicodePathExtra(normalized, nameBytes, extra);
    LocalHeader local;
    local.method = kMethodDeflate;
    if (mode >= ZipMode_Aes128 && mode <= ZipMode_Aes256)
    {
        // Every AES strength asked for is written as 256-bit: the local and central fields
        // and the data agree on it.
        mode = ZipMode_Aes256;
        AddAesExtra(extra, kMethodDeflate, 0, "Failed to add encrypted chunk");
        local.method = kMethodAes;
        record.method = kMethodAes;
        record.aesMethod = kMethodDeflate;
    }
    record.flags = static_cast<uint16_t>(mode & kModeMask);
    local.versionNeeded = mode == ZipMode_Strong ? kVersionStrong : kVersionDefault;
    local.flags = static_cast<uint16_t>(kFlagDataDescriptor | (mode != 0 ? kFlagEncrypted : 0) | NameFlags(nameBytes));
    SetDosDateTime(record.dosDateTime, local.dosTime, local.dosDate);
    local.nameLength = static_cast<uint16_t>(nameBytes.size());
    local.extraLength = static_cast<uint16_t>(extra.Length());
    unsigned char header[kLocalHeaderSize];
    EncodeRecord(local, header);
    if (mode < ZipMode_None || mode > ZipMode_Strong)
        throw KXException("Unsupported encryption");

    // The entry goes into a new archive file beside the old one (a link's target), after a
    // copy of the old entries; the old archive stays whole until the new one, with its
    // directory, takes its place. Dropped unfinished, the new file goes.
    auto file = std::make_unique<ReplacingFileOutputStream>();
    if (const int error = file->Open(m_path, FileSystem::NewFile::Document))
    {
        KX_LOG_ERROR("ZipFile: no new file can be made for \"{0}\": error {1}", m_path, error);
        throw KXException("Failed to create temp file for zip write");
    }
    if (m_version)
        file->RequireVersion(*m_version);
    ReplacingFileOutputStream* archiveFile = file.get();
    auto buffered = std::make_unique<BufferedOutputStream>(*file, true, kStreamBufferSize);
    file.release();
    BufferedOutputStream* target = buffered.get();
    int64_t position = static_cast<int64_t>(m_centralDirectoryOffset);
    std::unique_ptr<std::vector<TZipEntryRecord>> moved;
    std::unique_ptr<SharedFileInputStream> old;
    if (replaced == nullptr)
    {
        // Everything before the old directory as it is: the entries keep their places.
        archiveFile->CopyFrom(m_path, position);
    }
    else
    {
        // The entries without the one replaced, so that none of its bytes stay behind: those
        // stored before it now, the new entry in its place, those after it once it is whole.
        old.reset(new SharedFileInputStream());
        old->Open(m_path, false);
        if (m_version && old->OpenedVersion() != *m_version)
            throw KXException(kErrorSaveFailed, kChangedByAnotherText);
        moved.reset(new std::vector<TZipEntryRecord>());
        WriteEntries(old.get(), *target, *moved, 0, replaced->order);
        position = 0;
    }
    record.localHeaderOffset = static_cast<uint64_t>(position + target->GetWrittenBytes());

    const std::string extraBytes = extra.ToString();
    TZipMemberInfo info;
    info.provider = this;
    info.index = kArchiveLevelIndex;
    info.method = kMethodDeflate;
    info.localHeader = header;
    info.nameBytes = &nameBytes;
    info.extraBytes = &extraBytes;
    std::unique_ptr<ZipFileMemberDataOutputStream> data(
        new ZipFileMemberDataOutputStream(info, buffered.release(), mode));
    data->Initialize();
    auto* member = new ZipFileMemberOutputStream(data.get(), this, target, archiveFile, position, record,
                                                 m_centralDirectoryAlgId == 0, replaced);
    data.release();
    member->m_moved = std::move(moved);
    member->m_old = std::move(old);
    m_versionNeeded = std::max(m_versionNeeded, local.versionNeeded);
    m_openMember = member;
    return RefPtr<OutputStream>(member);
}

void ZipFile::MemberFinished(ZipFileMemberOutputStream& member)
{
    if (m_openMember != &member)
        throw KXException("Invalid stream write end");
    BufferedOutputStream& target = *member.m_target;
    // The entries stored after the one replaced follow the new one's data.
    // (A failure here drops the new file: the archive stays as it was.)
    if (member.m_moved)
        WriteEntries(member.m_old.get(), target, *member.m_moved, member.m_record.order + 1);
    // The directory lists the entries in the order they are stored, the new one in the place
    // of the one it replaces, else last.
    std::vector<TZipEntryRecord> updated = member.m_moved ? std::move(*member.m_moved) : m_entries;
    updated.push_back(member.m_record);
    std::stable_sort(updated.begin(), updated.end(), StoredBefore);
    uint64_t directoryOffset = 0;
    uint64_t directorySize = 0;
    // A directory that cannot be written (an encrypted one) fails with its own error.
    WriteCentralDirectory(target, static_cast<uint64_t>(member.Position()), updated, directoryOffset, directorySize);
    std::stable_sort(updated.begin(), updated.end(), &ZipFile::EntryLess);
    try
    {
        target.Flush();
        // On the disk, then in the archive's place in one rename.
        member.m_file->Commit();
    }
    catch (const std::exception& e)
    {
        if (ChangedMeanwhile(e))
        {
            // The new file goes; the entry it replaced is another writer's business now.
            member.ReleaseData();
            m_openMember = nullptr;
            RefuseStale();
        }
        KX_LOG_ERROR("ZipFile: the new \"{0}\" could not be completed: {1}", m_path, e.what());
        throw KXException(kErrorSaveFailed, "Failed to save zip file");
    }
    KeepVersion(member.m_file->CommittedVersion());
    m_madeEmpty.reset();
    member.ReleaseData();

    m_openMember = nullptr;
    m_entries.swap(updated);
    m_centralDirectoryOffset = directoryOffset;
    m_centralDirectorySize = directorySize;
    m_modified = false;
}

void ZipFile::MemberFailed(ZipFileMemberOutputStream& member)
{
    // Dropping the chain removes the new file: the archive is as it was before the entry.
    member.ReleaseData();
    if (m_openMember != &member)
        return;
    m_openMember = nullptr;
    if (member.m_hasReplaced)
        InsertEntry(member.m_replaced);
    m_modified = false;
}
