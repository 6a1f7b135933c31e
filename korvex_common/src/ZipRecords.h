#pragma once
// Signatures, sizes, codes and limits of the ZIP format as the archive classes use them,
// and the exact-length read their record parsers share.

#include "InputStream.h"

#include <cstddef>
#include <cstdint>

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
// Names longer than this are not listed.
constexpr unsigned kMaxNameLength = 256;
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
} // namespace ZipRecords
