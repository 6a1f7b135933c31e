#pragma once
// The stream of a streamed ZIP entry: what the caller writes is encoded into the new
// archive file, after the old entries. Finish completes the entry (data descriptor and a
// new central directory), puts the new file in the archive's place and reports failures;
// an entry left unfinished is completed by the destructor, which can only log a failure.
// An entry is never completed with less than its writer meant: one its writer gives up
// (Abandon: its source failed), one a write into it failed, and one whose stream goes while
// an exception unwinds that was not under way when the entry began (its writer broke off)
// are dropped. After a failure (or a kill) the archive is as it was before the entry.

#include "KXExport.h"
#include "streams/CountingOutputStream.h"
#include "zip/ZipFile.h"

#include <exception>
#include <memory>
#include <vector>

class ReplacingFileOutputStream;
class SharedFileInputStream;
class ZipFileMemberDataOutputStream;

class KX_EXPORT ZipFileMemberOutputStream : public CountingOutputStream
{
public:
    // Takes the data stream over (its chain ends in file, the new archive file); position
    // is the archive file position of the target's first byte. replaced is the committed
    // entry this one replaces (or null).
    ZipFileMemberOutputStream(ZipFileMemberDataOutputStream* dataStream, ZipFile* archive,
                              BufferedOutputStream* target, ReplacingFileOutputStream* file, int64_t position,
                              const TZipEntryRecord& record, bool writeDescriptor, const TZipEntryRecord* replaced);
    ~ZipFileMemberOutputStream() override;

    // Writing after the entry was completed or dropped fails with "Invalid stream write
    // end"; a write that fails leaves the entry broken, and it is dropped.
    void Write(const char* data, size_t count) override;
    void Close() override {}
    void Flush() override {}
    // Completes the entry; throws when it could not be written whole (a broken entry is
    // dropped first, "Failed to save zip file").
    void Finish();
    // The writer gives the entry up (its source failed): it is dropped and the archive stays
    // as it was before it, the entry it was to replace included. Nothing happens to an entry
    // already completed.
    void Abandon();
    bool IsFinished() const { return m_finished; }

private:
    friend class ZipFile;

    // The target's count as an archive file position.
    int64_t Position();
    void Complete();
    // Drops the unfinished entry, logging why: the archive stays as it was before it.
    void Drop(const char* reason);
    void ReleaseData();

    ZipFile* m_archive;
    BufferedOutputStream* m_target;
    ReplacingFileOutputStream* m_file; // the end of the data stream's chain
    ZipFileMemberDataOutputStream* m_dataStream;
    TZipEntryRecord m_record;
    bool m_writeDescriptor;
    int64_t m_basePosition;
    bool m_finished = false;
    // A write failed: what the entry holds is not what its writer wrote.
    bool m_broken = false;
    bool m_hasReplaced = false;
    TZipEntryRecord m_replaced;
    // The archive's other entries at their places in the new file, when they moved there
    // (the entry replaced left no bytes behind); else they keep their places.
    std::unique_ptr<std::vector<TZipEntryRecord>> m_moved;
    // When they moved: the archive read, whose entries stored after the one replaced follow
    // the new entry's data, so that each stands where it stood.
    std::unique_ptr<SharedFileInputStream> m_old;
    // Exceptions in flight when the entry began: more at the stream's end mean its writer
    // was broken off.
    int m_uncaughtAtStart = std::uncaught_exceptions();
};
