/*
 * Takes the plain data of one archive entry, counts it and passes it down the data stream. When
 * the entry ends, its record gets the sizes, CRC and flags, and the archive is told through
 * MemberFinished or MemberFailed. m_finished lets an entry end only once, and m_broken keeps one
 * with a failed write from being completed.
 */
#include "zip/ZipFileMemberOutputStream.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "streams/FileStreams.h"
#include "zip/ZipFileMemberData.h"
#include "zip/ZipRecords.h"

using namespace ZipRecords;

ZipFileMemberOutputStream::ZipFileMemberOutputStream(ZipFileMemberDataOutputStream* dataStream,
                                                     ZipFile* archive, BufferedOutputStream* target,
                                                     ReplacingFileOutputStream* file, int64_t position,
                                                     const TZipEntryRecord& record, bool writeDescriptor,
                                                     const TZipEntryRecord* replaced)
    : CountingOutputStream(*dataStream, false), m_archive(archive), m_target(target), m_file(file),
      m_dataStream(dataStream), m_record(record), m_writeDescriptor(writeDescriptor),
      m_basePosition(position), m_hasReplaced(replaced != nullptr)
{
    if (replaced != nullptr)
        m_replaced = *replaced;
}

ZipFileMemberOutputStream::~ZipFileMemberOutputStream()
{
    // Comparing with the count at the start tells an exception that arose during writing from one
    // already in flight when the stream was created.
    if (!m_finished && std::uncaught_exceptions() > m_uncaughtAtStart)
    {
        Drop("an exception broke off its writer");
    }
    else if (!m_finished)
    {
        // An exception must not leave a destructor, so a failure is logged instead.
        try
        {
            Finish();
        }
        catch (const std::exception& e)
        {
            KX_LOG_ERROR("ZipFileMemberOutputStream: the entry could not be completed: {0}", e.what());
        }
    }
    ReleaseData();
}

void ZipFileMemberOutputStream::Write(const char* data, size_t count)
{
    if (m_dataStream == nullptr)
        throw KXException("Invalid stream write end");
    if (m_broken)
        throw KXException(kErrorSaveFailed, "Failed to save zip file");
    try
    {
        CountingOutputStream::Write(data, count);
    }
    catch (...)
    {
        // Part of the bytes may have gone in: the entry can no longer be what its writer wrote.
        m_broken = true;
        throw;
    }
}

// Valid only until ReleaseData clears m_target. With a base of 1000 and 250 bytes written it
// returns 1250.
int64_t ZipFileMemberOutputStream::Position()
{
    return m_basePosition + m_target->GetWrittenBytes();
}

void ZipFileMemberOutputStream::ReleaseData()
{
    // Deleting the chain closes the new archive file (and removes it unless it took the
    // archive's place).
    delete m_dataStream;
    m_dataStream = nullptr;
    m_old.reset();
    m_target = nullptr;
    m_file = nullptr;
}

void ZipFileMemberOutputStream::Finish()
{
    if (m_finished)
        return;
    if (m_broken)
    {
        Drop("a write into it failed");
        throw KXException(kErrorSaveFailed, "Failed to save zip file");
    }
    // Set before Complete, so that neither a second Finish nor the destructor tries again after a
    // failure.
    m_finished = true;
    if (m_archive == nullptr)
    {
        ReleaseData();
        return;
    }
    try
    {
        Complete();
    }
    catch (...)
    {
        m_archive->MemberFailed(*this);
        throw;
    }
}

void ZipFileMemberOutputStream::Abandon()
{
    Drop("its writer gave it up");
}

void ZipFileMemberOutputStream::Drop(const char* reason)
{
    if (m_finished)
        return;
    m_finished = true;
    KX_LOG_ERROR("ZipFileMemberOutputStream: the entry \"{0}\" is dropped unfinished: {1}", m_record.FullName(),
                 reason);
    if (m_archive != nullptr)
        m_archive->MemberFailed(*this);
    else
        ReleaseData();
}

// The data stream is finished first, because its last bytes belong to the compressed size, while
// the descriptor written afterwards does not. With AES-256, a data start of 80 and 1108 bytes
// written give 1028: 1000 of cipher text plus 16 salt, 2 verifier and 10 code bytes.
void ZipFileMemberOutputStream::Complete()
{
    try
    {
        m_dataStream->Finish();
        m_record.compressedSize =
            static_cast<uint64_t>(m_target->GetWrittenBytes() - m_dataStream->GetDataStart());
        m_record.uncompressedSize = static_cast<uint64_t>(m_count);
        m_record.crc = m_dataStream->GetCrc();
        // Keeps only the kModeMask bits of the old flags and sets the descriptor bit anew.
        m_record.flags =
            static_cast<uint16_t>((m_record.flags & kModeMask) | (m_writeDescriptor ? kFlagDataDescriptor : 0));
        if (m_writeDescriptor)
            ZipRecords::WriteDataDescriptor(*m_target, m_record.crc, m_record.compressedSize,
                                            m_record.uncompressedSize);
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("ZipFileMemberOutputStream: the entry's end could not be written: {0}", e.what());
        throw KXException(kErrorSaveFailed, "Failed to save zip file");
    }
    // Outside the try block, so an exception from the archive reaches Finish unchanged.
    m_archive->MemberFinished(*this);
}
