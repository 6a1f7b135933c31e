// Opening, reading and looking up: the central directory, names, times and entry data.

#include "ZipFile.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Crc32.h"
#include "Exceptions.h"
#include "FileStreams.h"
#include "KXCrypt.h"
#include "PartialInputStream.h"
#include "TZipFileEntryIterator.h"
#include "ZipExtraBlock.h"
#include "ZipFileMemberData.h"
#include "ZipFileMemberOutputStream.h"
#include "ZipRecords.h"

#include <algorithm>
#include <climits>
#include <ctime>

using namespace ZipRecords;

namespace
{
// Reads up to count bytes; returns how many arrived.
size_t ReadUpTo(InputStream& source, unsigned char* buffer, size_t count)
{
    // Read may deliver less than asked, so the loop goes on until the count is met or a read gives
    // 0 or less. A short result is no error here: the caller compares it with what it needs.
    size_t done = 0;
    while (done < count)
    {
        const int64_t got = source.Read(buffer + done, count - done);
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

[[noreturn]] void ThrowBadArchive(const char* message = "")
{
    throw KXException(kErrorBadArchive, message);
}

void SkipExactly(InputStream& source, int64_t count)
{
    // A count of 0 touches nothing. Otherwise a skip that falls short means that a length in the
    // archive points past its end, which ends the whole opening.
    if (count > 0 && source.Skip(count) != count)
        ThrowBadArchive();
}

// Names that are not UTF-8 (old tools wrote their code page) keep their bytes as
// characters rather than vanishing.
std::wstring DecodeName(const std::string& bytes)
{
    std::wstring name = CUtils::StringUTF8ToWstring(bytes);
    // An empty result for a name that has bytes means the conversion failed. The byte 0x81 then
    // becomes the character U+0081, so the entry stays listed under a name that can be looked up.
    if (name.empty() && !bytes.empty())
    {
        for (unsigned char c : bytes)
            name += static_cast<wchar_t>(c);
    }
    return name;
}

// Compares by folder, then by name, exactly as EntryLess does before it turns to the time. The two
// must stay in step, or the binary search of FindByName misses entries that exist.
bool NameKeyLess(const TZipEntryRecord& record, const std::wstring& dir, const std::wstring& name)
{
    const int byDir = record.dir.compare(dir);
    return byDir < 0 || (byDir == 0 && record.name.compare(name) < 0);
}

// Binary search, so records must be sorted by folder and then name. The key sits in the lambda and
// the 0 passed as the value is a dummy. lower_bound gives the first record not less than the key,
// which may be another name or the end, so both parts are compared again before its index is
// returned.
template <typename Record>
int64_t FindByName(const std::vector<Record>& records, const std::wstring& dir, const std::wstring& name)
{
    auto found = std::lower_bound(records.begin(), records.end(), 0,
                                  [&](const Record& record, int) { return NameKeyLess(record, dir, name); });
    if (found == records.end() || found->dir != dir || found->name != name)
        return -1;
    return found - records.begin();
}

// The ZIP64 values of a central header. Each value the header marks with 0xFFFFFFFF is
// taken from the field: packed in order when the field holds exactly those values, else
// from its fixed position (uncompressed size 0, compressed size 8, offset 16).
void ApplyZip64(const ZipExtraBlock& extra, int64_t field, uint64_t* values[3], const bool wanted[3])
{
    const uint32_t size = extra.FieldSize(field);
    const unsigned char* data = extra.FieldData(field);
    const int count = static_cast<int>(wanted[0]) + static_cast<int>(wanted[1]) + static_cast<int>(wanted[2]);
    // With the uncompressed size and the offset wanted, count is 2: a field of 16 bytes is packed,
    // and the offset is read at 8. A field of 24 bytes holds the three values in their fixed
    // places, and the offset is read at 16.
    const bool packed = size == static_cast<uint32_t>(8 * count);
    uint32_t next = 0;
    for (int i = 0; i < 3; ++i)
    {
        if (!wanted[i])
            continue;
        const uint32_t position = packed ? next : static_cast<uint32_t>(8 * i);
        next += 8;
        // A field too short for a value leaves the 32-bit value of the header in place, here
        // 0xFFFFFFFF, rather than reading beyond the field.
        if (position + 8 <= size)
            *values[i] = CUtils::GetLittleEndian64(data + position);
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
    // An entry that no lookup has filled has no archive. A filled one keeps a bare pointer, so the
    // archive must outlive it.
    if (archive == nullptr)
        throw KXException("Not initialized");
    archive->EnsureOpen();
    // The index is kept in 64 bits but OpenMemberData takes an int, so the range is checked before
    // the cast. An index with the pending flag passes here and is refused there.
    if (index < 0 || index > INT_MAX)
        throw KXException(kErrorBadIndex, "");
    // The size is dropped, since the entry has its own copy. The stream is standalone, with a file
    // handle of its own, so reading it does not move the position of the archive's input. The
    // caller owns it.
    uint64_t size = 0;
    return archive->OpenMemberData(static_cast<int>(index), size, true);
}

// ---- Construction and opening ------------------------------------------------------------

ZipFile::ZipFile(SeekableInputStream& stream, MZipAuthentizationCache* cache)
    : m_path(kStreamPath), m_cache(cache), m_input(&stream)
{
    // kStreamPath as the path tells EnsureOpen to read the caller's stream instead of opening a
    // file. A stream without a readable directory makes the constructor throw.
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
    if (ZipFileMemberOutputStream* member = m_openMember)
    {
        // The caller still holds the stream: complete the entry now, then cut the stream
        // loose from this archive.
        try
        {
            // Finish may throw, and an exception must not leave a destructor, so a failure is
            // logged and the stream is cut loose all the same.
            member->Finish();
        }
        catch (const std::exception& e)
        {
            KX_LOG_ERROR("ZipFile: streamed entry could not be completed: {0}", e.what());
        }
        // Both links go before Close runs: with m_openMember still set, Close would return early
        // and leave the commit to the streamed entry.
        member->m_archive = nullptr;
        m_openMember = nullptr;
    }
    Close();
}

void ZipFile::Init()
{
    // The offset of local time from UTC in seconds, as it stands now, with summer time if that is
    // in force: 3600 for one hour east.
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    m_timeZoneOffset = static_cast<int>(local.tm_gmtoff);
}

std::string ZipFile::PathUtf8() const
{
    return CUtils::WstringToStringUTF8(m_path);
}

void ZipFile::EnsureOpen()
{
    // Cheap to call when the archive is open, so the methods that need the input call it first.
    // After a Close it opens the archive anew and reads the directory again.
    if (m_opened)
        return;
    if (m_openMember != nullptr)
        throw KXException("Add file stream already exists");
    // Changes still waiting are committed before the directory is read, because
    // ReadCentralDirectory clears m_entries and fills it from the file.
    Commit();
    int code = 0;
    std::string message;
    try
    {
        if (m_path != kStreamPath)
        {
            // m_ownInput owns the file while m_input is what the other methods read from. For a
            // stream archive m_input keeps pointing at the caller's stream and m_ownInput stays
            // out of use.
            m_ownInput.reset(new FileInputStream());
            m_ownInput->Open(m_path, false);
            m_input = m_ownInput.get();
        }
        ReadCentralDirectory();
        m_opened = true;
    }
    catch (const KXException& e)
    {
        // The error is noted, not thrown on, since creating a new archive below may still make the
        // opening succeed. Exceptions of other types are given the code kErrorOpen.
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
    // Runs after the input is closed and before a new file is made. A failure that carries the
    // code 0 deletes nothing, and without createIfMissing it ends in kErrorNotOpen below.
    if (m_deleteOnOpenError && code != 0 && !CUtils::DeleteFileKX(m_path))
        throw KXException(kErrorDeleteOnOpen, "Failed to delete zip file on open error");
    if (m_createIfMissing)
    {
        // Only folders: a bare file name must not become a folder of that name.
        if (m_path.find_first_of(L"/\\") != std::wstring::npos)
            CUtils::CreateDirectories(m_path, true);
        try
        {
            m_ownInput.reset(new FileInputStream());
            m_ownInput->Open(m_path, true);
            m_input = m_ownInput.get();
            // The new file holds no directory yet, so the archive counts as changed from the
            // start, even if no entry is added.
            m_modified = true;
            m_opened = true;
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

// Closes the input first, then commits. A failed commit is reported by the return value and the
// log instead of an exception, which lets the destructor call this method. A second call finds
// m_opened false and goes straight to the commit.
int ZipFile::Close()
{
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
    // Starts from nothing, since the same object may be opened again and old entries would mix
    // with the new ones.
    m_entries.clear();
    m_centralDirectoryOffset = 0;
    m_centralDirectorySize = 0;

    m_input->Seek(0);
    // Available counts from the current position, so it gives the length of the whole archive only
    // after the seek to 0. An archive shorter than the search length is read from its start.
    const int64_t length = m_input->Available();
    const int64_t tailStart = std::max<int64_t>(0, length - kEndRecordSearchLength);
    m_input->Seek(tailStart);
    std::vector<unsigned char> tail(static_cast<size_t>(std::min<int64_t>(length, kEndRecordSearchLength)));
    tail.resize(ReadUpTo(*m_input, tail.data(), tail.size()));

    // The end record: the last signature in the tail.
    if (tail.size() < kEndRecordSize)
        ThrowBadArchive();
    int64_t endAt = static_cast<int64_t>(tail.size() - kEndRecordSize);
    // Goes backward from the last place where a whole end record fits, because a comment of
    // unknown length may follow the record.
    while (endAt >= 0 && CUtils::GetLittleEndian32(&tail[static_cast<size_t>(endAt)]) != kEndRecordSignature)
        --endAt;
    if (endAt < 0)
        ThrowBadArchive();
    const unsigned char* end = &tail[static_cast<size_t>(endAt)];
    // Stays zero when there is no room for a locator before the end record. The signature test
    // below then fails and the archive is read as one without ZIP64.
    unsigned char locator[kZip64LocatorSize] = {};
    if (endAt >= static_cast<int64_t>(kZip64LocatorSize))
        std::copy(end - kZip64LocatorSize, end, locator);
    const size_t commentStart = static_cast<size_t>(endAt) + kEndRecordSize;
    // The length given in the record is cut to the bytes that really follow it, so a comment that
    // claims 500 bytes where 20 are left yields 20.
    const size_t commentLength =
        std::min<size_t>(CUtils::GetLittleEndian16(end + 20), tail.size() - commentStart);
    m_comment.assign(reinterpret_cast<const char*>(&tail[commentStart]), commentLength);

    uint64_t count = 0;
    std::unique_ptr<InputStream> directory;
    if (CUtils::GetLittleEndian32(locator) == kZip64LocatorSignature)
    {
        const uint64_t recordOffset = CUtils::GetLittleEndian64(locator + 8);
        // Compared as unsigned before the cast: a value above INT64_MAX would turn negative as a
        // signed offset.
        if (recordOffset > static_cast<uint64_t>(length) ||
            m_input->Seek(static_cast<int64_t>(recordOffset)) != static_cast<int64_t>(recordOffset))
            ThrowBadArchive();
        unsigned char record[kZip64EndRecordReadSize] = {};
        // Asks for more than the fixed part because the fields of an encrypted directory follow
        // it. A shorter read is accepted as long as the fixed part is whole, and bytes that did
        // not arrive stay zero.
        const size_t got = ReadUpTo(*m_input, record, sizeof record);
        if (got < kZip64EndRecordSize || CUtils::GetLittleEndian32(record) != kZip64EndRecordSignature)
            ThrowBadArchive();
        count = CUtils::GetLittleEndian64(record + 32);
        m_centralDirectorySize = CUtils::GetLittleEndian64(record + 40);
        m_centralDirectoryOffset = CUtils::GetLittleEndian64(record + 48);
        if (m_centralDirectoryOffset > static_cast<uint64_t>(length) ||
            m_input->Seek(static_cast<int64_t>(m_centralDirectoryOffset)) !=
                static_cast<int64_t>(m_centralDirectoryOffset))
            ThrowBadArchive();
        // Three signs must agree: a needed version of 62 (6.2) or later in the ZIP64 record, a
        // total count of 0xFFFF in the end record, and a count of 0 for this disk.
        const bool encryptedDirectory = CUtils::GetLittleEndian16(record + 14) >= 62 &&
                                        CUtils::GetLittleEndian16(end + 10) == kMax16 &&
                                        CUtils::GetLittleEndian16(end + 8) == 0;
        if (encryptedDirectory)
        {
            int64_t headerLength = 0;
            if ((CUtils::GetLittleEndian16(record + 78) & 3) != 0)
            {
                unsigned char header[kMaxDecryptionHeaderLength];
                unsigned char ivSize[2];
                if (!ReadFully(*m_input, ivSize, 2))
                    throw KXException("IV size read failed");
                const unsigned n = CUtils::GetLittleEndian16(ivSize);
                // The header is a 2-byte size, n bytes of IV, a 4-byte length and the rest. With n
                // = 16 that makes 22 bytes before the rest. The check comes before the read
                // because the buffer has a fixed size.
                if (n + 6u > kMaxDecryptionHeaderLength)
                    throw KXException(kErrorDecryptionHeader, "");
                if (!ReadFully(*m_input, header, n + 4u))
                    throw KXException("Enc header remaining read failed");
                const uint32_t rest = CUtils::GetLittleEndian32(header + n);
                // The sum is made in 64 bits so that a large length cannot wrap. The rest needs 4
                // bytes at least, because the algorithm id is read from its third and fourth byte,
                // at n + 6 in the buffer.
                if (uint64_t{n} + 6u + rest > kMaxDecryptionHeaderLength || rest < 4)
                    throw KXException(kErrorDecryptionHeader, "");
                if (!ReadFully(*m_input, header + n + 4, rest))
                    throw KXException("Rest of enc header read failed");
                m_centralDirectoryAlgId = CUtils::GetLittleEndian16(header + n + 6);
                m_newEntryMode = ZipMode_Strong;
                headerLength = static_cast<int64_t>(n) + 6 + rest;
            }
            uint32_t expectedCrc = 0;
            const bool withCrc = CUtils::GetLittleEndian16(record + 80) == 1;
            if (withCrc)
                expectedCrc = CUtils::GetLittleEndian32(record + 84);
            // The size in the record counts the decryption header too. With n = 16 and a rest of
            // 100, the 122 bytes already read are taken off.
            const int64_t directoryLength =
                static_cast<int64_t>(CUtils::GetLittleEndian64(record + 58)) - headerLength;
            directory.reset(new PartialInputStream(*m_input, directoryLength, 0));
            if (m_centralDirectoryAlgId != 0)
            {
                // The archive is its own password provider here. kCentralDirectoryIndex stands in
                // for an entry index, and EntryNameOfIndex answers it with an empty name.
                TZipMemberInfo info;
                info.provider = this;
                info.index = kCentralDirectoryIndex;
                info.compressedSize = directoryLength;
                info.uncompressedSize = static_cast<int64_t>(CUtils::GetLittleEndian64(record + 66));
                info.method = CUtils::GetLittleEndian16(record + 56);
                auto decoder = std::make_unique<ZipFileMemberDataInputStream>(
                    info, directory.release(), ZipMode_Strong, withCrc ? &expectedCrc : nullptr);
                decoder->Initialize(nullptr);
                directory = std::move(decoder);
            }
            ReadArchiveExtraData(*directory);
        }
    }
    else
    {
        // Without ZIP64 the end record itself gives the count in 16 bits and the size and offset
        // in 32 bits.
        count = CUtils::GetLittleEndian16(end + 10);
        m_centralDirectorySize = CUtils::GetLittleEndian32(end + 12);
        m_centralDirectoryOffset = CUtils::GetLittleEndian32(end + 16);
        if (m_input->Seek(static_cast<int64_t>(m_centralDirectoryOffset)) !=
            static_cast<int64_t>(m_centralDirectoryOffset))
            ThrowBadArchive();
    }

    // Reads from the decoded directory if there is one, else directly from the input, which now
    // stands at the first central header.
    ReadDirectoryEntries(directory ? *directory : *m_input, count);
    // The directory stream reads through m_input, so it is dropped before ReadDigitalSignature
    // moves that input elsewhere.
    directory.reset();
    ReadDigitalSignature();
    // Must come before any lookup, as FindByName relies on the order made here.
    SortAndThin();
}

void ZipFile::ReadArchiveExtraData(InputStream& directory)
{
    unsigned char head[8];
    if (!ReadFully(directory, head, 4))
        ThrowBadArchive();
    if (CUtils::GetLittleEndian32(head) != kArchiveExtraDataSignature)
    {
        // The four bytes belong to the first central header. They are given back because
        // ReadDirectoryEntry expects to start at the signature.
        directory.Skip(-4);
        return;
    }
    if (!ReadFully(directory, head + 4, 4))
        ThrowBadArchive();
    // Its fields are of no use here; longer records than an extra block holds are
    // skipped the same way.
    SkipExactly(directory, CUtils::GetLittleEndian32(head + 4));
}

void ZipFile::ReadDirectoryEntries(InputStream& directory, uint64_t count)
{
    // The count comes from the file: reserve no more than the directory can hold.
    m_entries.reserve(
        static_cast<size_t>(std::min<uint64_t>(count, m_centralDirectorySize / kCentralHeaderSize)));
    for (uint64_t i = 0; i < count; ++i)
    {
        TZipEntryRecord record;
        // False means an entry that is left out but whose bytes were consumed, so it still counts
        // against count and the next header is read from the right place.
        if (ReadDirectoryEntry(directory, record))
            m_entries.push_back(std::move(record));
    }
}

bool ZipFile::ReadDirectoryEntry(InputStream& directory, TZipEntryRecord& record)
{
    unsigned char header[kCentralHeaderSize];
    if (!ReadFully(directory, header, sizeof header) ||
        CUtils::GetLittleEndian32(header) != kCentralHeaderSignature)
        ThrowBadArchive();
    const uint16_t nameLength = CUtils::GetLittleEndian16(header + 28);
    const uint16_t extraLength = CUtils::GetLittleEndian16(header + 30);
    const uint16_t commentLength = CUtils::GetLittleEndian16(header + 32);
    // Name, extra block and comment follow the fixed header in this order. They are skipped
    // together, so one overlong name costs one entry and not the archive.
    if (nameLength > kMaxNameLength)
    {
        SkipExactly(directory, static_cast<int64_t>(nameLength) + extraLength + commentLength);
        return false;
    }
    std::string nameBytes(nameLength, '\0');
    ZipExtraBlock extra;
    if (!ReadFully(directory, &nameBytes[0], nameLength) || !extra.ReadFrom(directory, extraLength))
        ThrowBadArchive();

    const uint16_t purpose = CUtils::GetLittleEndian16(header + 8);
    record.method = CUtils::GetLittleEndian16(header + 10);
    // With the date in the high half and the time in the low half, two values compare as numbers
    // in order of time, which EntryLess uses.
    record.dosDateTime = static_cast<int64_t>(CUtils::GetLittleEndian16(header + 14)) << 16 |
                         CUtils::GetLittleEndian16(header + 12);
    record.crc = CUtils::GetLittleEndian32(header + 16);
    record.compressedSize = CUtils::GetLittleEndian32(header + 20);
    record.uncompressedSize = CUtils::GetLittleEndian32(header + 24);
    record.localHeaderOffset = CUtils::GetLittleEndian32(header + 42);
    // The byte at 5 names the system that made the entry, and 0 is DOS. Other systems may give the
    // low attribute bits another meaning, so theirs are dropped and a folder is then known by its
    // trailing slash alone.
    record.attributes =
        header[5] == 0 ? static_cast<uint16_t>(CUtils::GetLittleEndian32(header + 38) & 0x1FF) : 0;
    if (!nameBytes.empty() && nameBytes.back() == '/')
        record.attributes |= kAttributeDirectory;

    std::wstring fullName;
    bool haveUnicodeName = false;
    for (int64_t field = extra.Next(-1); field >= 0; field = extra.Next(field))
    {
        const uint16_t id = extra.FieldId(field);
        const uint32_t size = extra.FieldSize(field);
        const unsigned char* data = extra.FieldData(field);
        // The field starts with a version byte and the CRC-32 of the plain name, hence the 5. A
        // CRC that does not match shows that the entry was renamed without updating the field, and
        // the plain name is used.
        if (id == kUnicodePathExtraId && size >= 5 && data[0] == 1 &&
            CUtils::GetLittleEndian32(data + 1) == KXCrypt::Crc32(nameBytes))
        {
            fullName =
                CUtils::StringUTF8ToWstring(std::string(reinterpret_cast<const char*>(data + 5), size - 5));
            haveUnicodeName = true;
        }
        else if (id == kZip64ExtraId)
        {
            // The order must be that of the fixed positions in ApplyZip64. The values still hold
            // the header's 32-bit numbers, and those marked with 0xFFFFFFFF are overwritten.
            uint64_t* values[3] = {&record.uncompressedSize, &record.compressedSize,
                                   &record.localHeaderOffset};
            const bool wanted[3] = {CUtils::GetLittleEndian32(header + 24) == kMax32,
                                    CUtils::GetLittleEndian32(header + 20) == kMax32,
                                    CUtils::GetLittleEndian32(header + 42) == kMax32};
            ApplyZip64(extra, field, values, wanted);
        }
    }

    // The encryption bit itself serves as the mode unless AES or strong encryption replaces it
    // below.
    int mode = purpose & kFlagEncrypted;
    if (record.method == kMethodAes)
    {
        const int64_t aes = extra.Find(kAesExtraId);
        if (aes < 0 || extra.FieldSize(aes) < kAesExtraSize)
            ThrowBadArchive("AES chunk not found");
        const unsigned char strength = extra.FieldData(aes)[4];
        // Strengths 1 to 3 map onto consecutive modes, so 2 gives ZipMode_Aes128 + 1. Another
        // strength does not stop the archive from opening.
        mode = strength >= 1 && strength <= 3 ? ZipMode_Aes128 + strength - 1 : ZipMode_None;
        // For AES the method in the header says only that the entry is AES; the real compression
        // method stands in the extra field.
        record.aesMethod = CUtils::GetLittleEndian16(extra.FieldData(aes) + 5);
    }
    else if ((purpose & kFlagStrongEncryption) != 0)
    {
        mode = ZipMode_Strong;
    }
    record.flags = static_cast<uint16_t>((purpose & kFlagDataDescriptor) | mode);
    SkipExactly(directory, commentLength);

    if (!haveUnicodeName)
        fullName = DecodeName(nameBytes);
    // An entry may be marked as a folder by its attribute alone. Its name "a/b" becomes "a/b/",
    // which splits into the folder "a/b/" and an empty name, as for folders written with the
    // slash.
    if ((record.attributes & kAttributeDirectory) != 0 && (fullName.empty() || fullName.back() != L'/'))
        fullName += L'/';
    SplitName(fullName, record.dir, record.name);
    return true;
}

void ZipFile::ReadDigitalSignature()
{
    // The signature is optional and stands right after the directory. A position that cannot be
    // reached or another record there ends the method without an error.
    const uint64_t position = m_centralDirectoryOffset + m_centralDirectorySize;
    if (position > static_cast<uint64_t>(INT64_MAX) ||
        m_input->Seek(static_cast<int64_t>(position)) != static_cast<int64_t>(position))
        return;
    unsigned char head[8];
    if (!ReadFully(*m_input, head, sizeof head) ||
        CUtils::GetLittleEndian32(head) != kDigitalSignatureSignature)
        return;
    const uint16_t size = CUtils::GetLittleEndian16(head + 4);
    // Two of the size bytes were already read as the end of head, so size - 2 are left. Here a
    // short record is an error, because its signature was found.
    if (size > 2 && m_input->Skip(size - 2) != size - 2)
        throw KXException(kErrorShortRecord, "");
}

void ZipFile::SortAndThin()
{
    // Stable, so entries with equal name and time keep their order in the directory and the later
    // one wins.
    std::stable_sort(m_entries.begin(), m_entries.end(), &ZipFile::EntryLess);
    // Of entries with the same name, the newest (the last in this order) stays.
    std::vector<TZipEntryRecord> kept;
    kept.reserve(m_entries.size());
    for (size_t i = 0; i < m_entries.size(); ++i)
    {
        // Looking one ahead is enough, as equal names are neighbours: of three, the first two each
        // see a successor and go. The comparison reads the next record before it is moved, so no
        // emptied record is ever compared.
        const bool hasSuccessorOfSameName = i + 1 < m_entries.size() &&
                                            m_entries[i].dir == m_entries[i + 1].dir &&
                                            m_entries[i].name == m_entries[i + 1].name;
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
    // The folder counts before the name, so "b.txt" in the root, with an empty folder, comes
    // before "a/x.txt". Entries of one folder thus lie together.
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
    // The slash stays with the folder: "a/b/c.txt" gives "a/b/" and "c.txt", and "a/b/" gives
    // "a/b/" and an empty name. dir must not be the same string as fullName, because it is written
    // before fullName is read again.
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

// The result refers to m_scratchName and holds until the next call, so a caller that needs it
// longer must copy it. For the archive "/d/a.zip", "/d/a.zip/x/y.txt" becomes "x/y.txt", and the
// archive path alone becomes empty. "/d/a.zipx" is no match and loses just its first slash.
const std::wstring& ZipFile::NormalizeName(const std::wstring& name, bool convertBackslashes) const
{
    m_scratchName = name;
    const size_t pathLength = m_path.size();
    // A name given as "<archive path><separator><entry>" names the entry.
    if (pathLength > 0 && m_scratchName.compare(0, pathLength, m_path) == 0 &&
        (m_scratchName.size() == pathLength || m_scratchName[pathLength] == L'/' ||
         m_scratchName[pathLength] == L'\\'))
        m_scratchName.erase(0, std::min(m_scratchName.size(), pathLength + 1));
    // Comes before the test for a leading slash, so that a leading backslash is removed as well.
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
    // Pending entries are searched first, so one that waits for the commit hides a stored entry of
    // the same name. Its index carries kPendingIndexFlag and must be masked before use; a miss in
    // both lists gives -1.
    const int64_t pending = FindByName(m_pending, dir, name);
    if (pending >= 0)
        return static_cast<int>(pending) | kPendingIndexFlag;
    return static_cast<int>(FindByName(m_entries, dir, name));
}

// Counts through both lists without a flag, unlike the index of LocateEntry: with 3 stored and 2
// pending entries, position 3 is the first pending one and 5 gives null. The pointer lasts until
// its list changes.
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
    // The date 0x5821 splits into 44, 1 and 1, which is 1 January 2024; the time 0x63C5 splits
    // into 12, 30 and 5, which is 12:30:10, as seconds are stored halved.
    const unsigned date = static_cast<unsigned>((dosDateTime >> 16) & 0xFFFF);
    const unsigned time = static_cast<unsigned>(dosDateTime & 0xFFFF);
    std::tm local = {};
    local.tm_year = 80 + static_cast<int>(date >> 9);
    local.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
    local.tm_mday = static_cast<int>(date & 31);
    local.tm_hour = static_cast<int>(time >> 11);
    local.tm_min = static_cast<int>((time >> 5) & 63);
    local.tm_sec = static_cast<int>(2 * (time & 31));
    // Lets mktime find out whether summer time held on that date, as the DOS time is local and
    // does not say.
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local));
}

int64_t ZipFile::TimeToDosTime(int64_t time)
{
    const std::time_t value = static_cast<std::time_t>(time);
    std::tm local = {};
    localtime_r(&value, &local);
    // DOS times begin in 1980.
    if (local.tm_year < 80)
        return static_cast<int64_t>((1u << 5) | 1u) << 16;
    // The reverse of DosTimeToTime, except that an odd second is lost: 12:30:11 is stored with 5
    // and comes back as 12:30:10.
    const unsigned dosTime =
        static_cast<unsigned>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    const unsigned dosDate =
        static_cast<unsigned>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    return static_cast<int64_t>(dosDate) << 16 | dosTime;
}

void ZipFile::FillEntry(const TZipEntryRecord& record, int64_t index, TZipFileEntry& entry) const
{
    // Lookups are const, but reading the entry later may reopen the archive and change it, so the
    // entry needs a pointer that is not const.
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
    // On a miss the entry keeps what it held before, so callers must go by the return value: 0 for
    // found, -1 for not.
    const int index = LocateEntry(NormalizeName(name, convertBackslashes));
    if (index < 0)
        return -1;
    // The flag chooses the list. The cast gives both branches one type, so the reference binds to
    // the stored record and not to a copy.
    const TZipEntryRecord& record = (index & kPendingIndexFlag) != 0
                                        ? static_cast<const TZipEntryRecord&>(m_pending[index & kIndexMask])
                                        : m_entries[static_cast<size_t>(index)];
    FillEntry(record, index, entry);
    return 0;
}

TZipFileEntryIterator* ZipFile::IterateEntries(const std::wstring& prefix, unsigned flags) const
{
    // The caller owns the iterator.
    return new TZipFileEntryIterator(*this, prefix, flags);
}

int ZipFile::GetEntriesCount() const
{
    return static_cast<int>(TotalEntries());
}

int ZipFile::GetArchiveComment(std::wstring& comment) const
{
    // The comment is kept as the bytes of the archive and decoded as UTF-8 here; the other
    // overload hands out the bytes themselves.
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
    // The two special indexes are tested before the flag is masked off, so they cannot be taken
    // for a position in a list. An index outside its list gives an empty name as well.
    if (index == kArchiveLevelIndex || index == kCentralDirectoryIndex || index < 0)
        return std::wstring();
    const size_t position = static_cast<size_t>(index & kIndexMask);
    if ((index & kPendingIndexFlag) != 0)
        return position < m_pending.size() ? m_pending[position].FullName() : std::wstring();
    return position < m_entries.size() ? m_entries[position].FullName() : std::wstring();
}

int ZipFile::GetPassword(int index, std::wstring& password)
{
    // With a cache, the decision lies with it alone. The setting and the built-in default below
    // serve archives opened without one.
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
        // A setting that cannot be read counts as not set, so the default is used and the opening
        // goes on.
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

InputStream* ZipFile::OpenMemberData(int index, uint64_t& uncompressedSize, bool standalone)
{
    // Finds the local header, works out where the data lies, and stacks a decoding stream on a
    // view of just that range. Opening comes first because it may reload m_entries, which the
    // index refers to.
    EnsureOpen();
    if (index < 0)
        throw KXException(kErrorBadIndex, "");
    // A standalone stream opens the archive a second time by its path, and an archive read from a
    // caller's stream has none.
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
        // Compared in DOS form, so two reads within the same two seconds change nothing. Lookups
        // compare folder and name, so a new time does not disturb the search.
        const int64_t now = TimeToDosTime(std::time(nullptr));
        if (now != record.dosDateTime)
        {
            record.dosDateTime = now;
            m_modified = true;
        }
    }

    std::unique_ptr<FileInputStream> ownSource;
    InputStream* source = m_input;
    int64_t archiveLength = 0;
    if (standalone)
    {
        ownSource.reset(new FileInputStream(m_path));
        archiveLength = ownSource->Available();
        source = ownSource.get();
    }
    else
    {
        // The shared input may stand anywhere after earlier reads, and Available gives the full
        // length only from the start.
        m_input->Seek(0);
        archiveLength = m_input->Available();
    }
    SeekableInputStream& seekable = standalone ? static_cast<SeekableInputStream&>(*ownSource) : *m_input;
    if (record.localHeaderOffset > static_cast<uint64_t>(archiveLength) ||
        seekable.Seek(static_cast<int64_t>(record.localHeaderOffset)) !=
            static_cast<int64_t>(record.localHeaderOffset))
        throw KXException(kErrorBadArchive, "");

    unsigned char header[kLocalHeaderSize];
    if (!ReadFully(*source, header, sizeof header) ||
        CUtils::GetLittleEndian32(header) != kLocalHeaderSignature)
        throw KXException("Local file signature doesn't match");
    // The lengths come from the local header, since its extra block may differ in size from that
    // in the directory, and the start of the data depends on them.
    const uint16_t nameLength = CUtils::GetLittleEndian16(header + 26);
    const uint16_t extraLength = CUtils::GetLittleEndian16(header + 28);
    ZipExtraBlock extra;
    if (source->Skip(nameLength) != nameLength || !extra.ReadFrom(*source, extraLength))
        throw KXException(kErrorBadArchive, "");
    // A local header at 100 with a name of 5 bytes and no extra block puts the data at 135, as the
    // fixed part takes 30.
    int64_t dataStart =
        static_cast<int64_t>(record.localHeaderOffset) + kLocalHeaderSize + nameLength + extraLength;
    // Taken from the directory, because a local header may leave the size at 0 when a data
    // descriptor follows the data. The limit keeps the cast from turning negative.
    int64_t dataLength = static_cast<int64_t>(std::min<uint64_t>(record.compressedSize, INT64_MAX));

    const int entryMode = record.Mode();
    uint16_t flags = CUtils::GetLittleEndian16(header + 6);
    // The directory can add encryption flags to those of the local header but does not remove any,
    // so either place is enough to mark the entry as encrypted.
    if (entryMode != ZipMode_None)
        flags |= kFlagEncrypted;
    if (entryMode == ZipMode_Strong)
        flags |= kFlagStrongEncryption;
    std::string decryptionHeader;
    const bool strong = (flags & kFlagEncrypted) != 0 && (flags & kFlagStrongEncryption) != 0;
    if (strong)
    {
        unsigned char ivSize[2];
        if (!ReadFully(*source, ivSize, 2))
            throw KXException("IV size read failed");
        const unsigned n = CUtils::GetLittleEndian16(ivSize);
        if (n + 6u > kMaxDecryptionHeaderLength)
            throw KXException(kErrorDecryptionHeader, "");
        // The header is collected whole, its size prefix included, because Initialize receives it
        // below. With n = 16 and 100 remaining bytes it grows to 2 + 20 + 100 = 122.
        decryptionHeader.assign(reinterpret_cast<const char*>(ivSize), 2);
        std::string rest(n + 4u, '\0');
        if (!ReadFully(*source, &rest[0], rest.size()))
            throw KXException("Enc header remaining read failed");
        const uint32_t remaining =
            CUtils::GetLittleEndian32(reinterpret_cast<const unsigned char*>(&rest[n]));
        // Summed in 64 bits: a forged length must not wrap around the check.
        if (uint64_t{n} + 6u + remaining > kMaxDecryptionHeaderLength)
            throw KXException(kErrorDecryptionHeader, "");
        decryptionHeader += rest;
        rest.assign(remaining, '\0');
        if (!ReadFully(*source, &rest[0], rest.size()))
            throw KXException("Rest of enc header read failed");
        decryptionHeader += rest;
        // The header stands before the data and is counted in the compressed size, so the start
        // moves forward and the length shrinks by the same amount.
        dataStart += static_cast<int64_t>(decryptionHeader.size());
        dataLength -= static_cast<int64_t>(decryptionHeader.size());
    }
    // Entries whose data would run past the end of the archive are refused.
    if (dataLength < 0 || dataStart > archiveLength || dataLength > archiveLength - dataStart)
        throw KXException(kErrorBadArchive, "");

    source->Reset();
    // dataStart counts from the beginning of the archive. The standalone view takes over its file;
    // the other reads through m_input, so the archive must stay open while that stream is in use.
    InputStream* partial = standalone ? new PartialInputStream(ownSource.release(), dataLength, dataStart)
                                      : new PartialInputStream(*source, dataLength, dataStart);
    std::unique_ptr<InputStream> partialOwner(partial);

    TZipMemberInfo info;
    info.provider = this;
    info.index = index & kIndexMask;
    info.compressedSize = dataLength;
    info.uncompressedSize = static_cast<int64_t>(std::min<uint64_t>(record.uncompressedSize, INT64_MAX));
    info.method = CUtils::GetLittleEndian16(header + 8);

    int mode = ZipMode_None;
    // Unencrypted entries are always checked against the directory's CRC-32; encrypted
    // ones when they carry one (AES entries of the second version do not).
    const uint32_t expectedCrc = record.crc;
    const uint32_t* crcCheck = &expectedCrc;
    if ((flags & kFlagEncrypted) != 0)
    {
        // An encrypted entry without a CRC shows it as 0, and comparing against that would reject
        // good data.
        if (record.crc == 0)
            crcCheck = nullptr;
        if ((flags & kFlagStrongEncryption) != 0)
        {
            mode = ZipMode_Strong;
        }
        else if (info.method == kMethodAes)
        {
            const int64_t aes = extra.Find(kAesExtraId);
            if (aes < 0 || extra.FieldSize(aes) < kAesExtraSize)
                throw KXException(kErrorBadArchive, "Missing AES encryption header");
            // Replaces the AES marker by the real compression method, which the decoder needs once
            // the data is decrypted.
            info.method = CUtils::GetLittleEndian16(extra.FieldData(aes) + 5);
            const unsigned char strength = extra.FieldData(aes)[4];
            if (strength < 1 || strength > 3)
                throw KXException("Not supported AES bits");
            mode = ZipMode_Aes128 + strength - 1;
        }
        else
        {
            mode = ZipMode_Pkware;
        }
    }

    auto stream =
        std::make_unique<ZipFileMemberDataInputStream>(info, partialOwner.release(), mode, crcCheck);
    if (mode == ZipMode_Pkware)
    {
        // The password check compares one byte, and -1 marks the source that does not apply. A CRC
        // of 0xA1B2C3D4 gives 0xA1; with a descriptor, the local time 0x63C5 gives 0x63. The bytes
        // are set before Initialize runs.
        const unsigned localTime = CUtils::GetLittleEndian16(header + 10);
        const bool descriptor = (flags & kFlagDataDescriptor) != 0;
        // With a data descriptor the writer could not know the CRC and used the time.
        stream->SetPkwareCheckBytes(descriptor ? -1 : static_cast<int>(record.crc >> 24),
                                    descriptor ? static_cast<int>((localTime >> 8) & 0xFF) : -1);
    }
    stream->Initialize(strong ? &decryptionHeader : nullptr);
    // Set once nothing more can throw, so a failed call leaves the caller's value alone. It is the
    // full size from the directory, not the limited one in info. The caller owns the returned
    // stream.
    uncompressedSize = record.uncompressedSize;
    return stream.release();
}
