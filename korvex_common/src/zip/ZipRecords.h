#pragma once
// Signatures, sizes, codes and limits of the ZIP format as the archive classes use them,
// the records of the format as named structs, and the one little-endian cursor through
// which every record is read and written.

#include "streams/InputStream.h"
#include "streams/OutputStream.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZipRecords
{
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndRecordSignature = 0x06054b50;
constexpr uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint32_t kArchiveExtraDataSignature = 0x08064b50;
constexpr uint32_t kDigitalSignatureSignature = 0x05054b50;

constexpr unsigned kLocalHeaderSize = 30;
constexpr unsigned kCentralHeaderSize = 46;
constexpr unsigned kEndRecordSize = 22;
constexpr unsigned kZip64LocatorSize = 20;
constexpr unsigned kZip64EndRecordSize = 56;
// What is read at the ZIP64 end record's offset (its fixed part plus the version 2 fields).
constexpr unsigned kZip64EndRecordReadSize = 341;
// The end record is searched in this tail: the longest comment, the end record, the
// ZIP64 locator and one byte.
constexpr int64_t kEndRecordSearchLength = 65578;
// The longest stored name a header's 16-bit length can give.
constexpr size_t kMaxNameLength = 0xFFFF;
// An extra field's header: its id and its size.
constexpr size_t kExtraFieldHeaderSize = 4;
// The Unicode path field's data before the name: its version and the stored name's CRC-32.
constexpr size_t kUnicodePathPrefixSize = 5;
// The largest ZIP64 field of a central header (three 64-bit values).
constexpr size_t kZip64ExtraMaxSize = 24;
// The largest decryption header of strong encryption that is accepted.
constexpr unsigned kMaxDecryptionHeaderLength = 4098;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFFu;

// Extra field ids.
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kUnicodePathExtraId = 0x7075;
constexpr uint16_t kAesExtraId = 0x9901;
constexpr unsigned kAesExtraSize = 7;

// Compression methods.
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodAes = 99;

// General purpose flags.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagUtf8Names = 0x0800;

// Encryption modes (bits 0-2 of an entry's flags).
enum TZipEncryptionMode
{
    ZipMode_None = 0,
    ZipMode_Pkware = 1,
    ZipMode_Aes128 = 2,
    ZipMode_Aes192 = 3,
    ZipMode_Aes256 = 4,
    ZipMode_Strong = 5,
    ZipMode_Undecided = 6,
};
constexpr uint16_t kModeMask = 0x0007;

// Entry indices: pending entries carry bit 30; two values name password requests that
// belong to no entry.
constexpr int kPendingIndexFlag = 0x40000000;
constexpr int kIndexMask = 0x3FFFFFFF;
constexpr int kArchiveLevelIndex = 0x7FFFFFFF;
constexpr int kCentralDirectoryIndex = static_cast<int>(0x80000000u);

// DOS attributes.
constexpr uint16_t kAttributeDirectory = 0x10;
constexpr uint16_t kAttributeArchive = 0x20;
constexpr uint32_t kAttributeEncrypted = 0x4000;

// Error codes of the archive classes.
constexpr int kErrorInvalidPassword = -1380001;
constexpr int kErrorAuthentication = -1380003;
constexpr int kErrorVerification = -1380004;
constexpr int kErrorCompression = -1380005;
constexpr int kErrorNoPassword = -1380007;
constexpr int kErrorBadArchive = -18;
constexpr int kErrorShortRecord = -16;
constexpr int kErrorBadIndex = -6;
constexpr int kErrorExtraTooLong = -3;
constexpr int kErrorDecryptionHeader = -8;
constexpr int kErrorDirectoryAlgorithm = -12;
constexpr int kErrorOpen = -999;
constexpr int kErrorNotOpen = 4864;
constexpr int kErrorDeleteOnOpen = 5;
constexpr int kErrorCommitFailed = 14;
constexpr int kErrorSaveFailed = 15;
constexpr int kErrorNotWritableFirst = -5;
constexpr int kErrorNotWritableSecond = -6;

// Reads up to count bytes; returns how many arrived.
inline size_t ReadUpTo(InputStream& source, unsigned char* buffer, size_t count)
{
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

// Reads exactly count bytes; false when the stream ends (or fails) first.
inline bool ReadFully(InputStream& source, void* buffer, size_t count)
{
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count)
    {
        const int64_t got = source.Read(bytes + done, count - done);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Walks a byte range field by field, reading each field into a variable or writing it
// from one (little-endian), so that a record's layout is written down once, in its
// Fields(), for both directions. Fields past the end of the range read as 0 and are not
// written; Overrun() tells.
class LittleEndianCursor
{
public:
    static LittleEndianCursor Reading(const unsigned char* bytes, size_t size)
    {
        return LittleEndianCursor(bytes, nullptr, size);
    }
    static LittleEndianCursor Writing(unsigned char* bytes, size_t size)
    {
        return LittleEndianCursor(bytes, bytes, size);
    }

    void operator()(uint8_t& value);
    void operator()(uint16_t& value);
    void operator()(uint32_t& value);
    void operator()(uint64_t& value);
    // Raw bytes (identifiers and the like).
    void Bytes(unsigned char* data, size_t count);

    size_t Position() const { return m_position; }
    size_t Left() const { return m_size - m_position; }
    bool Overrun() const { return m_overrun; }
    const unsigned char* Here() const { return m_in + m_position; }
    void Skip(size_t count);

private:
    LittleEndianCursor(const unsigned char* in, unsigned char* out, size_t size)
        : m_in(in), m_out(out), m_size(size)
    {
    }
    // Where a field of count bytes lies, or null when it does not fit.
    size_t Take(size_t count);

    const unsigned char* m_in;
    unsigned char* m_out; // null when reading
    size_t m_size;
    size_t m_position = 0;
    bool m_overrun = false;
};

template <typename Record>
Record DecodeRecord(const unsigned char* bytes, size_t size = Record::kSize)
{
    Record record;
    LittleEndianCursor cursor = LittleEndianCursor::Reading(bytes, size);
    record.Fields(cursor);
    return record;
}

template <typename Record>
void EncodeRecord(Record record, unsigned char* bytes, size_t size = Record::kSize)
{
    LittleEndianCursor cursor = LittleEndianCursor::Writing(bytes, size);
    record.Fields(cursor);
}

// Reads a fixed-size record; false when the stream ends first.
template <typename Record>
bool ReadRecord(InputStream& source, Record& record)
{
    unsigned char bytes[Record::kSize];
    if (!ReadFully(source, bytes, sizeof bytes))
        return false;
    record = DecodeRecord<Record>(bytes);
    return true;
}

template <typename Record>
void WriteRecord(OutputStream& target, const Record& record)
{
    unsigned char bytes[Record::kSize];
    EncodeRecord(record, bytes);
    target.Write(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Local file header; name and extra field follow.
struct LocalHeader
{
    static constexpr size_t kSize = kLocalHeaderSize;
    uint32_t signature = kLocalHeaderSignature;
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;

    template <typename Cursor>
    void Fields(Cursor& c)
    {
        c(signature), c(versionNeeded), c(flags), c(method), c(dosTime), c(dosDate), c(crc),
            c(compressedSize), c(uncompressedSize), c(nameLength), c(extraLength);
    }
};

// Central file header; name, extra field and comment follow.
struct CentralHeader
{
    static constexpr size_t kSize = kCentralHeaderSize;
    uint32_t signature = kCentralHeaderSignature;
    uint8_t versionMadeBy = 0;
    uint8_t hostSystem = 0; // 0: MS-DOS, whose attributes are the external ones
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
    uint16_t commentLength = 0;
    uint16_t diskStart = 0;
    uint16_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
    uint32_t localHeaderOffset = 0;

    template <typename Cursor>
    void Fields(Cursor& c)
    {
        c(signature), c(versionMadeBy), c(hostSystem), c(versionNeeded), c(flags), c(method),
            c(dosTime), c(dosDate), c(crc), c(compressedSize), c(uncompressedSize), c(nameLength),
            c(extraLength), c(commentLength), c(diskStart), c(internalAttributes), c(externalAttributes),
            c(localHeaderOffset);
    }
};

// End of central directory record; the comment follows.
struct EndRecord
{
    static constexpr size_t kSize = kEndRecordSize;
    uint32_t signature = kEndRecordSignature;
    uint16_t disk = 0;
    uint16_t directoryDisk = 0;
    uint16_t entriesOnDisk = 0;
    uint16_t totalEntries = 0;
    uint32_t directorySize = 0;
    uint32_t directoryOffset = 0;
    uint16_t commentLength = 0;

    template <typename Cursor>
    void Fields(Cursor& c)
    {
        c(signature), c(disk), c(directoryDisk), c(entriesOnDisk), c(totalEntries), c(directorySize),
            c(directoryOffset), c(commentLength);
    }
};

// ZIP64 end of central directory locator, right before the end record.
struct Zip64Locator
{
    static constexpr size_t kSize = kZip64LocatorSize;
    uint32_t signature = kZip64LocatorSignature;
    uint32_t recordDisk = 0;
    uint64_t recordOffset = 0;
    uint32_t totalDisks = 1; // one archive file; Info-ZIP refuses 0

    template <typename Cursor>
    void Fields(Cursor& c)
    {
        c(signature), c(recordDisk), c(recordOffset), c(totalDisks);
    }
};

// ZIP64 end of central directory record (the fixed part).
struct Zip64EndRecord
{
    static constexpr size_t kSize = kZip64EndRecordSize;
    static constexpr uint64_t kRemainingSize = kSize - 12; // the record after its size field
    uint32_t signature = kZip64EndRecordSignature;
    uint64_t recordSize = kRemainingSize;
    uint16_t versionMadeBy = 0;
    uint16_t versionNeeded = 0;
    uint32_t disk = 0;
    uint32_t directoryDisk = 0;
    uint64_t entriesOnDisk = 0;
    uint64_t totalEntries = 0;
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0;

    template <typename Cursor>
    void Fields(Cursor& c)
    {
        c(signature), c(recordSize), c(versionMadeBy), c(versionNeeded), c(disk), c(directoryDisk),
            c(entriesOnDisk), c(totalEntries), c(directorySize), c(directoryOffset);
    }
};

// The values a central header may keep in its ZIP64 field, in their order there.
enum TZip64Value
{
    Zip64_UncompressedSize = 0,
    Zip64_CompressedSize = 1,
    Zip64_LocalHeaderOffset = 2,
};
constexpr int kZip64Values = 3;

// Where the ZIP64 field (of fieldSize bytes) of a central header holds one of its values, or
// -1 when the header does not mark that value (0xFFFFFFFF) or the field lacks it. The marked
// values lie packed in order when the field holds exactly those; else at the fixed places
// 0, 8 and 16, as earlier versions of this library wrote them.
int64_t Zip64ValuePosition(const CentralHeader& header, uint32_t fieldSize, int which);

// The fields a version 2 ZIP64 end record adds for an encrypted central directory.
struct Zip64DirectoryEncryption
{
    static constexpr size_t kSize = 32;
    uint16_t method = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint16_t algorithmId = 0;
    uint16_t bitLength = 0;
    uint16_t flags = 0; // bits 0-1: a decryption header precedes the directory data
    uint16_t hashId = 0; // 1: the CRC-32 follows
    uint16_t hashLength = 0;
    uint32_t crc = 0;

    template <typename Cursor>
    void Fields(Cursor& c)
    {
        c(method), c(compressedSize), c(uncompressedSize), c(algorithmId), c(bitLength), c(flags), c(hashId),
            c(hashLength), c(crc);
    }
};

// The data of the WinZip AES extra field (0x9901).
struct AesExtra
{
    static constexpr size_t kSize = kAesExtraSize;
    static constexpr uint16_t kVendorVersion = 2; // AE-2: readers check the code, not the CRC
    uint16_t vendorVersion = kVendorVersion;
    unsigned char vendorId[2] = {'A', 'E'};
    uint8_t strength = 3; // 1: 128-bit keys, 2: 192, 3: 256
    uint16_t method = kMethodDeflate;

    template <typename Cursor>
    void Fields(Cursor& c)
    {
        c(vendorVersion), c.Bytes(vendorId, 2), c(strength), c(method);
    }
};

// The head of a strong-encryption decryption header: the IV, then the size of the rest,
// which starts with these fields.
struct DecryptionHeader
{
    uint16_t ivSize = 0;
    uint32_t restSize = 0;
    uint16_t format = 0;
    uint16_t algorithmId = 0;
    std::string bytes; // the whole header as read
};

// Reads a decryption header whole (at most kMaxDecryptionHeaderLength bytes).
DecryptionHeader ReadDecryptionHeader(InputStream& source);

// The data descriptor after a streamed entry's data: 64-bit sizes when either needs them (or
// when wide, as for an entry whose local header has a ZIP64 field).
void WriteDataDescriptor(OutputStream& target, uint32_t crc, uint64_t compressedSize, uint64_t uncompressedSize,
                         bool wide = false);
// The longest data descriptor: signature, CRC-32 and two 64-bit sizes.
constexpr size_t kDataDescriptorMaxSize = 24;
// The length of the data descriptor at bytes that holds these values, in any of its forms
// (with or without its signature; 32- or 64-bit sizes, the 64-bit ones tried first when
// wideFirst); 0 when none of them holds them.
size_t MatchDataDescriptor(const unsigned char* bytes, size_t available, uint32_t crc, uint64_t compressedSize,
                           uint64_t uncompressedSize, bool wideFirst);
} // namespace ZipRecords
