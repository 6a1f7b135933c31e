#pragma once
// The stream of a streamed ZIP entry: what the caller writes is encoded straight into the
// archive file. Finish completes the entry (data descriptor and a new central directory)
// and reports failures; an entry left unfinished is completed by the destructor, which
// can only log a failure. After a failure the archive's previous directory is restored.

#include "KXExport.h"
#include "CountingOutputStream.h"
#include "ZipFile.h"

class ZipFileMemberDataOutputStream;

class KX_EXPORT ZipFileMemberOutputStream : public CountingOutputStream
{
public:
    // Takes the data stream over; position is the archive file position of the target's
    // first byte. replaced is the committed entry this one replaces (or null).
    ZipFileMemberOutputStream(ZipFileMemberDataOutputStream* dataStream, ZipFile* archive,
                              BufferedOutputStream* target, int64_t position, const TZipEntryRecord& record,
                              bool writeDescriptor, const TZipEntryRecord* replaced);
    ~ZipFileMemberOutputStream() override;

    // Writing after the entry was completed fails with "Invalid stream write end".
    void Write(const char* data, size_t count) override;
    void Close() override {}
    void Flush() override {}
    // Completes the entry; throws when it could not be written whole.
    void Finish();
    bool IsFinished() const { return m_finished; }

private:
    friend class ZipFile;

    // The target's count as an archive file position.
    int64_t Position();
    void Complete();
    void ReleaseData();

    ZipFile* m_archive;
    BufferedOutputStream* m_target;
    ZipFileMemberDataOutputStream* m_dataStream;
    TZipEntryRecord m_record;
    bool m_writeDescriptor;
    int64_t m_basePosition;
    bool m_finished = false;
    bool m_hasReplaced = false;
    TZipEntryRecord m_replaced;
};
